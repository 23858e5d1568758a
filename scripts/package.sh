#!/usr/bin/env bash
# Builds the release packages of the checked-out commit into dist/:
#   insert_into_vfs-<version>-windows-x86_64.zip    insert_into_vfs.exe, list_vfs.exe, README.txt
#   insert_into_vfs-<version>-linux-x86_64.tar.gz   insert_into_vfs, list_vfs (fully static), README.txt
#   insert_into_vfs-<version>-source.tar.gz        the source of the commit (git archive)
#   SHA256SUMS
# Each package also holds LICENSE.txt and THIRD-PARTY-NOTICES.txt, the
# notices of the libraries linked in (cmake/third_party_notices.cmake); the
# source archive is what those notices point to for relinking the static
# Linux programs.
# The version is the one of project() in CMakeLists.txt, as CMake reads it;
# CHANGELOG.md must have its section ("## [<version>] - <date>"), or nothing
# is packaged. The packages are reproducible: the same commit gives the same
# bytes, in whatever folder and at whatever time it is built
# (scripts/test_packages.sh checks that).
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
       "but carry the time of commit $(git rev-parse --short HEAD), and the source archive holds that commit" >&2
fi

# The version as CMake has it; a release says in CHANGELOG.md what it holds.
cmake --preset package-linux >/dev/null
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build-package-linux/CPackConfig.cmake)
if [ -z "$version" ]; then
  echo "error: cannot read the version from build-package-linux/CPackConfig.cmake" >&2
  exit 1
fi
if ! grep -qE "^## \[${version//./\\.}\] - [0-9]{4}-[0-9]{2}-[0-9]{2}" CHANGELOG.md; then
  echo "error: CHANGELOG.md has no section for version $version (\"## [$version] - <date>\");" \
       "say there what the release holds, then package it" >&2
  exit 1
fi

rm -rf dist
mkdir dist

# package PRESET: configures and builds the two programs in build-PRESET
# (CMakePresets.json), lets CPack pack them (cmake/packaging.cmake) and
# copies the package into dist/. CPack runs under fakeroot, so that the
# entries are owned by root (0/0) whoever builds: CPack 3.25 writes the
# builder's own user and group into every entry.
package() {
  local preset=$1 build=build-$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  rm -rf "$build/cpack"
  fakeroot cpack --preset "$preset" >/dev/null
  cp "$build"/cpack/insert_into_vfs-* dist/
}
package package-windows
package package-linux

# The source of the commit, for whoever wants to rebuild or relink the
# programs: git writes the entries with the commit's time, in a fixed order.
git archive --format=tar.gz --prefix="insert_into_vfs-$version/" -o "dist/insert_into_vfs-$version-source.tar.gz" HEAD

(cd dist && sha256sum -- *.zip *.tar.gz >SHA256SUMS)
echo "== dist/ (commit $(git rev-parse --short HEAD), time stamp $(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)):"
(cd dist && ls -l && cat SHA256SUMS)
