#!/usr/bin/env bash
# Builds the Windows programs, each one statically linked .exe, with Debian's
# mingw-w64 cross compiler, and checks that they need no DLL beyond those
# that come with Windows.
# Usage: scripts/build_windows.sh
#   -> build-windows-release/insert_into_vfs.exe (and list_vfs.exe)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh g++-mingw-w64-x86-64-posix

build=build-windows-release
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j"$(nproc)"

x86_64-w64-mingw32-strip "$build/insert_into_vfs.exe" "$build/list_vfs.exe"
scripts/check_windows_imports.sh "$build/insert_into_vfs.exe" "$build/list_vfs.exe"
ls -l "$build"/*.exe
