#!/usr/bin/env bash
# Builds the release packages of the checked-out commit into dist/:
#   insert_into_vfs-<version>-windows-x86_64.zip    insert_into_vfs.exe, list_vfs.exe, README.txt
#   insert_into_vfs-<version>-linux-x86_64.tar.gz   insert_into_vfs, list_vfs (fully static), README.txt
#   insert_into_vfs-<version>-source.tar.gz        the source of the commit (git archive) and version.txt
#   glibc_<version>.dsc and the files it names     the source of the C library in the Linux programs
#   SHA256SUMS
# Each package also holds LICENSE.txt, THIRD-PARTY-NOTICES.txt, the notices
# of the libraries linked in, and licenses/, the full texts of the licences
# that the notices name (cmake/third_party_notices.cmake); the source
# archive is what those notices point to for relinking the static Linux
# programs.
# The version is the build's, as cmake/version.cmake decides it: the release
# <version> only on a commit that scripts/release.sh made and tagged
# (CHANGELOG.md's newest section "## [<version>] - <date>", the tag
# v<version>, no uncommitted changes), otherwise a pre-release such as
# 1.1.0-dev+g<commit>. A commit tagged v<something> that is no release is
# refused before anything is built. The packages are reproducible: the same
# commit gives the same bytes, in whatever folder and at whatever time it is
# built (scripts/test_packages.sh checks that).
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh g++-mingw-w64-x86-64-posix fakeroot

# Every time stamp in the packages is the time of the commit; CPack and
# CMake's archive writer take it from SOURCE_DATE_EPOCH.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: the working tree has changes that are not committed; the packages and the source archive hold" \
       "them and carry the time of commit $(git rev-parse --short HEAD); their version ends in .dirty" >&2
fi

# The version as CMake decides it (cmake/version.cmake), from the changelog,
# the project() line, the commit and its tag.
cmake --preset package-linux >/dev/null
config=build-package-linux/CPackConfig.cmake
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$config")
origin=$(sed -n 's/^set(CPACK_VFS_VERSION_ORIGIN "\(.*\)")$/\1/p' "$config")
if [ -z "$version" ]; then
  echo "error: cannot read the version from $config" >&2
  exit 1
fi
echo "== version $version: $origin"
# A commit tagged for a release is packaged as that release or not at all.
tags=$(git tag --points-at HEAD --list 'v[0-9]*')
if [ -n "$tags" ] && ! grep -qxF "v$version" <<<"$tags"; then
  echo "error: the commit is tagged $(echo $tags), but the build would be $version: $origin." \
       "A release needs its section in CHANGELOG.md, the version in project() and no uncommitted changes" \
       "(scripts/release.sh makes such a commit)" >&2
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
# version.txt holds the version, for a build outside git (cmake/version.cmake).
# Uncommitted changes, which the packages hold, go in too: git stash create
# makes a commit of them without touching the work tree or the stash.
source=HEAD
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  source=$(git -c user.name=package.sh -c user.email=package.sh@localhost stash create)
fi
version_file=$(mktemp -d)/version.txt
printf '%s\n' "$version" >"$version_file"
git archive --format=tar.gz --prefix="insert_into_vfs-$version/" --add-file="$version_file" \
  -o "dist/insert_into_vfs-$version-source.tar.gz" "$source"
rm -r "$(dirname "$version_file")"

# The source of the GNU C Library that the static Linux programs hold:
# Debian's source package of the libc6-dev that they were linked with,
# fetched with apt-get source from the Debian archive that this system
# installs from (its deb entries, read as deb-src ones, in a list and cache
# of their own), and released beside the packages, as glibc's licence asks.
glibc=$(dpkg-query -W -f='${source:Package}=${source:Version}' libc6-dev)
apt_dir=$(mktemp -d)
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
for list in /etc/apt/sources.list.d/*.sources; do
  [ -f "$list" ] && sed 's/^Types: deb$/Types: deb-src/' "$list" >"$apt_dir/parts/$(basename "$list")"
done
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] && sed -n 's/^deb \(.*\)$/deb-src \1/p' "$list" >"$apt_dir/parts/$(basename "$list").list"
done
apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/parts"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=true"
             -o "APT::Sandbox::User=$(id -un)" -o "Acquire::Languages=none")
if ! apt-get "${apt_options[@]}" -qq update >"$apt_dir/log" 2>&1 ||
   ! (cd dist && apt-get "${apt_options[@]}" -qq source --download-only "$glibc") >>"$apt_dir/log" 2>&1; then
  cat "$apt_dir/log" >&2
  echo "error: cannot fetch Debian's source package $glibc, which the release carries beside the static Linux" \
       "programs (glibc's licence asks for it): the archive's deb-src entries cannot be reached from here." \
       "Package on a machine that reaches the Debian archive (nothing in dist/ is a release until then)" >&2
  rm -rf "$apt_dir"
  exit 1
fi
rm -rf "$apt_dir"

(cd dist && sha256sum -- *.zip *.tar.gz glibc_* >SHA256SUMS)
echo "== dist/ (commit $(git rev-parse --short HEAD), time stamp $(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)):"
(cd dist && ls -l && cat SHA256SUMS)
