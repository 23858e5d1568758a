#!/usr/bin/env bash
# Cross-builds the tool and the tests for 64-bit Windows with mingw-w64 into
# build-windows/, checks the programs' imports and manifest, and runs the
# tests there under Wine through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh g++-mingw-w64-x86-64-posix wine wine64

build=$PWD/build-windows
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
root=$build/cross-root

# GoogleTest for the target, built once from Debian's sources and installed
# into the build tree's target root.
if [ ! -f "$root/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVFS_CROSS_ROOT="$root" -DCMAKE_INSTALL_PREFIX="$root" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build/googletest" -j"$(nproc)" >/dev/null
  cmake --install "$build/googletest" >/dev/null
  echo "GoogleTest for Windows built after ${SECONDS} s"
fi

# Wine, in a prefix of its own in the build tree; its server is stopped on
# the way out, whatever happens.
source scripts/wine.sh
trap stop_wine EXIT
start_wine "$build/wine-prefix"
echo "Wine prefix ready after ${SECONDS} s"

cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)"
echo "Windows build done after ${SECONDS} s"
# The programs import only Windows' own DLLs and carry their manifest.
scripts/check_windows_imports.sh "$build/insert_into_vfs.exe" "$build/list_vfs.exe"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
echo "Windows stage done after ${SECONDS} s"
