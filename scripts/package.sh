#!/usr/bin/env bash
# Builds the release packages of the checked-out commit into dist/:
#   insert_into_vfs-<version>-windows-x86_64.zip    insert_into_vfs.exe, list_vfs.exe, README.txt
#   insert_into_vfs-<version>-linux-x86_64.tar.gz   insert_into_vfs, list_vfs (fully static), README.txt
#   SHA256SUMS
# The version is the one of project() in CMakeLists.txt. The packages are
# reproducible: the same commit gives the same bytes, in whatever folder and
# at whatever time it is built (scripts/test_packages.sh checks that).
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh g++-mingw-w64-x86-64-posix fakeroot

# Every time stamp in the packages is the time of the commit; CPack and
# CMake's archive writer take it from SOURCE_DATE_EPOCH.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: the working tree has changes that are not committed; the packages hold them," \
       "but carry the time of commit $(git rev-parse --short HEAD)" >&2
fi

rm -rf dist
mkdir dist

# package BUILD_FOLDER CMAKE_OPTION...: configures and builds the two
# programs, lets CPack pack them (cmake/packaging.cmake) and copies the
# package into dist/. CPack runs under fakeroot, so that the entries are
# owned by root (0/0) whoever builds: CPack 3.25 writes the builder's own
# user and group into every entry.
package() {
  local build=$1
  shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVFS_BUILD_TESTS=OFF -DVFS_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$build" -j"$(nproc)"
  rm -rf "$build/cpack"
  fakeroot cpack --config "$build/CPackConfig.cmake" -B "$PWD/$build/cpack" >/dev/null
  cp "$build"/cpack/insert_into_vfs-* dist/
}
package build-package-windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
package build-package-linux -DVFS_STATIC=ON

(cd dist && sha256sum -- *.zip *.tar.gz >SHA256SUMS)
echo "== dist/ (commit $(git rev-parse --short HEAD), time stamp $(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)):"
(cd dist && ls -l && cat SHA256SUMS)
