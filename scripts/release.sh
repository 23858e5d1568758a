#!/usr/bin/env bash
# Cuts the release VERSION: makes its commit and tags it, in this clone only.
#
# - CHANGELOG.md: the lines under "## [Unreleased]" become the section
#   "## [VERSION] - <today, UTC>", and "## [Unreleased]" stays, empty, above it;
# - CMakeLists.txt: project(insert_into_vfs VERSION VERSION ...);
# - commits the two files as "Release VERSION" and tags that commit vVERSION
#   (an annotated tag).
#
# That commit is a release for cmake/version.cmake, so scripts/package.sh
# then makes the packages insert_into_vfs-VERSION-*. Nothing is pushed.
# Refused, before anything is changed: a VERSION that is not X.Y.Z or not
# newer than CHANGELOG.md's newest release, an existing tag vVERSION, an
# empty Unreleased section, uncommitted changes.
#
# Usage: scripts/release.sh VERSION
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "release.sh: $*; nothing was changed" >&2
  exit 1
}
[ $# = 1 ] || { echo "usage: scripts/release.sh VERSION   (such as 1.1.0)" >&2; exit 2; }
version=$1
[[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] || fail "$version is no version X.Y.Z"

newest=$(sed -n 's/^## \[\([0-9]*\.[0-9]*\.[0-9]*\)\] - [0-9-]*$/\1/p' CHANGELOG.md | head -1)
if [ -n "$newest" ] && [ "$(printf '%s\n' "$newest" "$version" | sort -V | tail -1)" != "$version" ] ||
   [ "$newest" = "$version" ]; then
  fail "$version is not newer than $newest, CHANGELOG.md's newest release"
fi
if git rev-parse -q --verify "refs/tags/v$version" >/dev/null; then
  fail "the tag v$version exists already"
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  fail "the working tree has changes that are not committed"
fi
grep -qx '## \[Unreleased\]' CHANGELOG.md || fail "CHANGELOG.md has no line \"## [Unreleased]\""
# The lines between "## [Unreleased]" and the next section.
unreleased=$(awk '/^## / {inside = ($0 == "## [Unreleased]"); next} inside && NF' CHANGELOG.md)
[ -n "$unreleased" ] || fail "CHANGELOG.md's Unreleased section is empty: say there what the release holds"
grep -qE '^project\(insert_into_vfs VERSION [0-9.]+[ )]' CMakeLists.txt ||
  fail "CMakeLists.txt has no line project(insert_into_vfs VERSION ...)"

date=$(date -u +%F)
awk -v section="## [$version] - $date" \
  '!done && $0 == "## [Unreleased]" {print; print ""; print section; done = 1; next} {print}' \
  CHANGELOG.md >CHANGELOG.md.new
mv CHANGELOG.md.new CHANGELOG.md
sed -i -E "s/^project\(insert_into_vfs VERSION [0-9.]+/project(insert_into_vfs VERSION $version/" CMakeLists.txt
git commit -q -m "Release $version" -- CHANGELOG.md CMakeLists.txt
git tag -a "v$version" -m "insert_into_vfs $version"
echo "Commit $(git rev-parse --short=12 HEAD), \"Release $version\", tagged v$version. Next:"
printf '  %-30s # %s\n' "bash scripts/package.sh" "dist/: insert_into_vfs-$version-*, SHA256SUMS" \
  "git push origin HEAD v$version" "publishes the commit and the tag; then upload dist/ to the release"
