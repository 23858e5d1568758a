#!/usr/bin/env bash
# Checks the release packages as a user gets them, not the build tree:
#
# - Reproducible: two clones of HEAD, in two different temporary folders,
#   build the packages with scripts/package.sh; every file of dist/ must be
#   the same, byte for byte.
# - The .zip (of the first clone), unpacked into an empty folder with the
#   bundled sample copied beside the programs: insert_into_vfs.exe runs under
#   Wine as a double-click starts it (no argument, no input) and the unpacked
#   list_vfs.exe checks the rebuilt archive. The .exe files import only DLLs
#   that Windows has and carry the version in their file properties; the
#   guide has CRLF line ends.
# - The .tar.gz, unpacked into an otherwise empty root folder (the two
#   programs, the guide, the sample and a mounted /proc): both programs run
#   there under chroot, with no loader and no shared library to be had, and
#   give the same archive and listing as the Windows programs.
# - Both packages hold the licence and the third-party notices, and every
#   library whose mark (a message or type name of its code) is found in a
#   program has a section in the notices; the notices of the static Linux
#   programs point to the source archive in dist/, which holds the commit.
# - A version that CHANGELOG.md does not list is not packaged.
#
# It tests the committed HEAD. Needs root (chroot, mount).
# Usage: scripts/test_packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
scripts/install_deps.sh g++-mingw-w64-x86-64-posix wine wine64 fakeroot unzip file binutils
if [ "$(id -u)" -ne 0 ]; then
  echo "test_packages.sh runs the Linux programs under chroot: run it as root." >&2
  exit 1
fi

source scripts/wine.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/vfs-packages.XXXXXX")
root=$work/root
cleanup() {
  stop_wine
  if mountpoint -q "$root/proc"; then umount "$root/proc"; fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

passed=0
failed=0
# check DESCRIPTION COMMAND...: runs the command and counts it.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
# names_in FOLDER: the names in a folder, one a line, in code-point order.
names_in() {
  (cd "$1" && LC_ALL=C ls -A)
}
# same_text FILE EXPECTED: the file's text, without CR, is EXPECTED.
same_text() {
  local actual
  actual=$(tr -d '\r' <"$1")
  [ "$actual" = "$2" ] || { printf 'got:\n%s\nexpected:\n%s\n' "$actual" "$2" >&2; return 1; }
}
# crlf_text FILE: every line of the file ends in CRLF.
crlf_text() {
  test "$(grep -c $'\r$' "$1")" = "$(wc -l <"$1")"
}

# Marks that a library leaves in a program (its messages, the names of its
# exception types), each with the name that the "Library:" line of its
# section in THIRD-PARTY-NOTICES.txt holds.
library_marks=(
  'glibc'                     'GNU C Library'
  'Mingw-w64 runtime failure' 'mingw-w64'
  'winpthreads'               'winpthreads'
  'basic_string::'            'libstdc++'
  'GCC: \('                   'libgcc'
  'N3CLI[0-9]+[A-Za-z]'       'CLI11'
  'N4utf8[0-9]+[a-z]'         'utfcpp'
)
# libraries_in PROGRAM: the names of the libraries whose marks are in it.
libraries_in() {
  strings -a "$1" >"$work/strings.txt"
  local i
  for ((i = 0; i < ${#library_marks[@]}; i += 2)); do
    if grep -qE -e "${library_marks[i]}" "$work/strings.txt"; then echo "${library_marks[i + 1]}"; fi
  done
}
# notice_sections NOTICES: the "Library:" line of each section, which
# follows a line of 80 "=".
notice_sections() {
  tr -d '\r' <"$1" | awk -v rule="$(printf '%080d' 0 | tr 0 =)" 'prev == rule && /^Library: / {print} {prev = $0}'
}
# check_notices PROGRAM NOTICES EXPECTED...: the libraries found in the
# program include EXPECTED (so the marks still work), and each library
# found has its section.
check_notices() {
  local program=$1 notices=$2 name found sections
  shift 2
  found=$(libraries_in "$program")
  sections=$(notice_sections "$notices")
  echo "$(basename "$program") holds: $(echo $found)"
  for name in "$@"; do
    check "$(basename "$program"): the marks of $name are found" grep -qxF -e "$name" <<<"$found"
  done
  while read -r name; do
    [ -n "$name" ] || continue
    check "$(basename "$program") holds $name: THIRD-PARTY-NOTICES.txt has its section" grep -qF -e "$name" <<<"$sections"
  done <<<"$found"
}

head=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: testing the packages of commit ${head:0:7}; changes not committed are not in them"
fi

# --- Two clones, two builds, the same bytes ---------------------------------
first=$work/first/insert_into_vfs
second=$work/second/other-name
for clone in "$first" "$second"; do
  git -c init.defaultBranch=main init -q "$clone"
  git -C "$clone" fetch -q "$repo" "$head"
  git -C "$clone" checkout -q --detach FETCH_HEAD
  if ! (cd "$clone" && bash scripts/package.sh) >"$clone.log" 2>&1; then
    cat "$clone.log"
    echo "FAIL: scripts/package.sh in a fresh clone" >&2
    exit 1
  fi
done
echo "Packages built twice after ${SECONDS} s"
check "both builds give the same files" test "$(names_in "$first/dist")" = "$(names_in "$second/dist")"
for f in "$first"/dist/*; do
  check "$(basename "$f") is the same in both builds" cmp "$f" "$second/dist/$(basename "$f")"
done

version=$(sed -n 's/^project(insert_into_vfs VERSION \([^ )]*\).*/\1/p' "$first/CMakeLists.txt")
epoch=$(git -C "$first" log -1 --format=%ct)
win_name=insert_into_vfs-$version-windows-x86_64
linux_name=insert_into_vfs-$version-linux-x86_64
source_name=insert_into_vfs-$version-source.tar.gz
zip=$first/dist/$win_name.zip
tgz=$first/dist/$linux_name.tar.gz
check "dist/ holds the two packages, the source archive and SHA256SUMS" \
  test "$(names_in "$first/dist")" = "$(printf '%s\n' SHA256SUMS "$linux_name.tar.gz" "$source_name" "$win_name.zip")"
check "SHA256SUMS matches" sh -c "cd '$first/dist' && sha256sum --quiet -c SHA256SUMS"
cat "$first/dist/SHA256SUMS"

sample_run="Rebuilding binary blob while replacing files, this takes some time...
Replacing /text/greeting.txt
Rebuilding file tables...
Rebuilding data.vfs..."

# --- Windows: the .zip under Wine -------------------------------------------
check "zip entries: the programs, the guide, the licence and the notices, in name order" same_text <(unzip -Z1 "$zip") \
  "$(printf "$win_name/%s\n" LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt insert_into_vfs.exe list_vfs.exe)"
check "zip entries carry the commit's time" test "$(TZ=UTC unzip -Z -T "$zip" | awk '/^-/ {print $7}' |
  sort -u)" = "$(date -u -d "@$epoch" +%Y%m%d.%H%M%S)"
win=$work/windows/$win_name
unzip -q "$zip" -d "$work/windows"
check "the .exe files need no DLL beyond Windows' own" \
  scripts/check_windows_imports.sh "$win/insert_into_vfs.exe" "$win/list_vfs.exe"
for program in insert_into_vfs list_vfs; do
  # The VERSIONINFO resource, as the resource compiler reads it back.
  x86_64-w64-mingw32-windres -i "$win/$program.exe" -O rc >"$work/$program.rc"
  for line in "FILEVERSION ${version//./, }, 0" "VALUE \"FileVersion\", \"$version\"" \
              "VALUE \"ProductVersion\", \"$version\"" "VALUE \"OriginalFilename\", \"$program.exe\""; do
    check "$program.exe: $line in its file properties" grep -qF -e "$line" "$work/$program.rc"
  done
done
for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  check "$text: every line ends in CRLF" crlf_text "$win/$text"
done
check "README.txt: names the version" same_text <(head -1 "$win/README.txt") "insert_into_vfs $version"
check "LICENSE.txt is the project's LICENSE" same_text "$win/LICENSE.txt" "$(cat LICENSE)"
for program in insert_into_vfs list_vfs; do
  check_notices "$win/$program.exe" "$win/THIRD-PARTY-NOTICES.txt" mingw-w64 winpthreads libstdc++ CLI11 utfcpp
done

cp -r sample/. "$win/"
start_wine "$repo/build-windows/wine-prefix"
status=0
(cd "$win" && wine ./insert_into_vfs.exe </dev/null >"$work/win-run.out" 2>"$work/win-run.err") || status=$?
check "insert_into_vfs.exe without argument: status 0" test "$status" = 0
check "insert_into_vfs.exe: its progress lines" same_text "$work/win-run.out" "$sample_run"
check "insert_into_vfs.exe: nothing on stderr" test ! -s "$work/win-run.err"
check "insert_into_vfs.exe: the backup is the sample archive" cmp "$win/data.vfs.original" sample/data.vfs
status=0
(cd "$win" && wine ./list_vfs.exe data.vfs </dev/null >"$work/win-list.out") || status=$?
check "list_vfs.exe data.vfs: status 0" test "$status" = 0
# On Windows replacement paths are printed with backslashes, as users type them.
check "list_vfs.exe: the replaced file is stored as is" \
  grep -qE '^ +31 +31 +as is +data\\text\\greeting.txt' "$work/win-list.out"
for program in insert_into_vfs list_vfs; do
  check "$program.exe --help names the version" \
    same_text <(cd "$win" && wine "./$program.exe" --help </dev/null | head -1) "$program $version"
done
stop_wine
echo "Windows package checked after ${SECONDS} s"

# --- Linux: the .tar.gz under chroot ----------------------------------------
check "tar entries: the programs, the guide, the licence and the notices, in name order" same_text <(tar tzf "$tgz") \
  "$(printf "$linux_name/%s\n" LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt insert_into_vfs list_vfs)"
check "tar entries: owned by 0/0, with the commit's time" test "$(TZ=UTC tar tvzf "$tgz" --numeric-owner --full-time |
  awk '{print $2, $4, $5}' | sort -u)" = "0/0 $(date -u -d "@$epoch" '+%F %T')"
mkdir -p "$root"
tar xzf "$tgz" -C "$root"
linux=$root/$linux_name
for program in insert_into_vfs list_vfs; do
  check "$program: statically linked" sh -c "file '$linux/$program' | grep -q 'statically linked'"
  check "$program: no program interpreter" sh -c "! readelf -lW '$linux/$program' | grep -q INTERP"
  check "$program: no shared library needed" sh -c "! readelf -dW '$linux/$program' | grep -q NEEDED"
  check_notices "$linux/$program" "$linux/THIRD-PARTY-NOTICES.txt" "GNU C Library" libstdc++ CLI11 utfcpp
done
check "LICENSE.txt is the project's LICENSE" cmp "$linux/LICENSE.txt" LICENSE
check "THIRD-PARTY-NOTICES.txt names the source archive, for relinking" grep -qF "$source_name" "$linux/THIRD-PARTY-NOTICES.txt"
check "the source archive holds the commit's files" same_text <(tar tzf "$first/dist/$source_name" | grep -v '/$') \
  "$(git ls-tree -r --name-only "$head" | sed "s|^|insert_into_vfs-$version/|")"
cp -r sample/. "$linux/"
mkdir "$root/proc"
mount -t proc proc "$root/proc"
check "the root holds nothing but the package and /proc" test "$(names_in "$root")" = "$(printf '%s\n' "$linux_name" proc)"
status=0
chroot "$root" "/$linux_name/insert_into_vfs" </dev/null >"$work/linux-run.out" 2>"$work/linux-run.err" || status=$?
check "insert_into_vfs without argument: status 0" test "$status" = 0
check "insert_into_vfs: its progress lines" same_text "$work/linux-run.out" "$sample_run"
check "insert_into_vfs: nothing on stderr" test ! -s "$work/linux-run.err"
status=0
chroot "$root" "/$linux_name/list_vfs" "/$linux_name/data.vfs" </dev/null >"$work/linux-list.out" || status=$?
check "list_vfs data.vfs: status 0" test "$status" = 0
check "list_vfs and list_vfs.exe: the same listing, but for the paths' separators" \
  same_text "$work/linux-list.out" "$(tr -d '\r' <"$work/win-list.out" | tr '\\' '/')"
check "insert_into_vfs and insert_into_vfs.exe: the same archive" cmp "$linux/data.vfs" "$win/data.vfs"
for program in insert_into_vfs list_vfs; do
  check "$program --help names the version" \
    same_text <(chroot "$root" "/$linux_name/$program" --help </dev/null | head -1) "$program $version"
done
umount "$root/proc"
echo "Linux package checked after ${SECONDS} s"

# --- A version without its changelog section is refused ---------------------
sed -i 's/^project(insert_into_vfs VERSION [^ )]*/project(insert_into_vfs VERSION 0.0.99/' "$first/CMakeLists.txt"
status=0
(cd "$first" && bash scripts/package.sh) >"$work/unlisted.log" 2>&1 || status=$?
check "package.sh refuses version 0.0.99, which CHANGELOG.md does not list" \
  sh -c "test $status != 0 && grep -q 'CHANGELOG.md has no section for version 0.0.99' '$work/unlisted.log'"
check "package.sh left dist/ alone when it refused" test -f "$first/dist/$source_name"

echo "packages: $passed passed, $failed failed"
[ "$failed" = 0 ]
