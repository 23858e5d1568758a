#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says: runs
# clang-format --dry-run --Werror over src/, tests/, bench/ and fuzz/ and
# fails on the first file that it would change, naming the lines.
# To format them: clang-format -i $(git ls-files 'src/*' 'tests/*' 'bench/*' 'fuzz/*' | grep -E '\.(cpp|h)$')
# Usage: scripts/check_format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  scripts/install_deps.sh clang-format
fi
mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h')
clang-format --version
clang-format --dry-run --Werror "${sources[@]}"
echo "format: ${#sources[@]} files as .clang-format says"
