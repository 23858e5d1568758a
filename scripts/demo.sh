#!/usr/bin/env bash
# Builds the tool and runs it on the bundled sample, the way a user does:
# the executable is put beside the archive and started without arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target insert_into_vfs list_vfs >/dev/null
demo=build/demo
rm -rf "$demo"
cp -r sample "$demo"
cp build/insert_into_vfs "$demo/"
echo "== $demo: data.vfs and the replacement file data/text/greeting.txt"
echo "== running ./insert_into_vfs in $demo"
(cd "$demo" && ./insert_into_vfs)
echo "== done: data.vfs is rebuilt, the untouched original is kept as data.vfs.original"
ls -l "$demo"
echo "== the new data.vfs carries the replacement text:"
grep -a -o "Hello from a replacement file!" "$demo/data.vfs"
echo "== list_vfs shows where replacement files go, and checks the rebuilt archive:"
(cd "$demo" && ../list_vfs data.vfs)
