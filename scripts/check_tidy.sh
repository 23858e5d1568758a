#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of src/ that the native build
# compiles (the Windows-only files need the Windows headers, which the native build does not have), and
# fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh clang-tidy
# A build folder of its own: building only some targets in build/ would leave
# its tests older than its programs (after a commit, the version differs).
build=build-tidy
cmake --preset release -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The generated headers (the version, the Unicode tables) are part of the
# sources clang-tidy reads.
cmake --build "$build" --target insert_into_vfs list_vfs -j"$(nproc)" >/dev/null
files=()
for f in src/*.cpp; do
  # Only the files that this build compiles: compile_commands.json names each by its full path.
  grep -qF "\"file\": \"$PWD/$f\"" "$build"/compile_commands.json && files+=("$PWD/$f")
done
((${#files[@]})) || { echo "check_tidy.sh: no source file of src/ in $build/compile_commands.json" >&2; exit 1; }
printf '%s\n' "${files[@]}" | xargs -P"$(nproc)" -n1 clang-tidy -p "$build" --quiet
echo "clang-tidy: ${#files[@]} files clean"
