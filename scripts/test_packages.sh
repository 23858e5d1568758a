#!/usr/bin/env bash
# Checks the release packages as a user gets them, not the build tree:
#
# - Reproducible: two clones of HEAD (with its tags), in two different
#   temporary folders, build the packages with scripts/package.sh; every file
#   of dist/ must be the same, byte for byte.
# - One version: the names in dist/, both programs' --version and --help in
#   both packages, the .exe files' properties, the guide, the notices and the
#   source archive's version.txt name the same version, and it is the one
#   that CHANGELOG.md, project() and git give (a release only on the tagged
#   commit of a release, else <next>-dev+g<commit>).
# - The .zip (of the first clone), unpacked into an empty folder with the
#   bundled sample copied beside the programs: insert_into_vfs.exe runs under
#   Wine as a double-click starts it (no argument, no input) and the unpacked
#   list_vfs.exe checks the rebuilt archive. The .exe files import only DLLs
#   that Windows has and carry the version in their file properties; the
#   texts have CRLF line ends.
# - The .tar.gz, unpacked into an otherwise empty root folder (the two
#   programs, the texts, the sample and a mounted /proc): both programs run
#   there under chroot, with no loader and no shared library to be had, and
#   give the same archive and listing as the Windows programs.
# - Both packages hold the licence and the third-party notices, every
#   library whose mark (a message or type name of its code) is found in a
#   program has a section in the notices, and no notice refers to a file
#   that the package does not carry: every licence text named is in
#   licenses/ (and is the text Debian installs), none of Debian's own paths
#   is left, every licence file of a library's source that is named is
#   accounted for. The notices of the static Linux programs point to the
#   source archive in dist/, which holds the commit; the commands that they
#   give build the very programs of the package from it, outside git.
# - Cutting a release with scripts/release.sh (in the second clone) gives
#   that release's version; without its tag, with changes, with an older
#   project() version or a tag of another version it gives a pre-release
#   or is refused.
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
relink_pid=
cleanup() {
  if [ -n "$relink_pid" ]; then kill "$relink_pid" 2>/dev/null || true; fi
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

# library_gpl_is_lgpl_2 TEXT: every reference of the text to the text of
# the GNU Library General Public License names licenses/LGPL-2.txt.
library_gpl_is_lgpl_2() {
  ! grep -oE 'Library General Public License\. [^/]*licenses/[A-Za-z0-9.-]+\.txt' <<<"$1" |
    grep -v 'licenses/LGPL-2\.txt$' >&2
}

# check_licenses FOLDER: the notices in FOLDER refer to no file that the
# package lacks. Every licence text that they name (licenses/<name>.txt) is
# in FOLDER/licenses, and is the text that Debian installs as
# /usr/share/common-licenses/<name>; every file there is named; no path of
# Debian's is left outside the From lines (which say where a section was
# taken from); every licence file of a library's source that a section
# names (COPYING3, ...) is named in the introduction with its text.
check_licenses() {
  local dir=$1 notices=$work/notices.txt named name intro
  tr -d '\r' <"$dir/THIRD-PARTY-NOTICES.txt" >"$notices"
  named=$(grep -oE 'licenses/[A-Za-z0-9.+_-]+\.txt' "$notices" | sort -u)
  check "$(basename "$dir"): the notices name licence texts" test -n "$named"
  check "$(basename "$dir"): every licence text in licenses/ is named in the notices" \
    test "$(cd "$dir" && find licenses -type f | LC_ALL=C sort)" = "$(LC_ALL=C sort <<<"$named")"
  for name in $named; do
    check "$(basename "$dir"): $name is Debian's /usr/share/common-licenses/$(basename "$name" .txt)" \
      same_text "$dir/$name" "$(cat "/usr/share/common-licenses/$(basename "$name" .txt)")"
  done
  check "$(basename "$dir"): the notices name no file of /usr/share but in their From lines" \
    sh -c "! grep -v '^From: ' '$notices' | grep -nE '/usr/share/[A-Za-z]' >&2"
  # The introduction, what comes before the first section, as one line.
  intro=$(awk '/^====/ {exit} {print}' "$notices" | tr -s '\n ' '  ')
  # Where a section means a licence version that a link of Debian's does not
  # lead to, or names a licence by its name alone, the text named is that
  # version's; files named in passing are said what they are.
  local joined
  joined=$(tr -s '\n ' '  ' <"$notices")
  check "$(basename "$dir"): the Library GPL is named as licenses/LGPL-2.txt" library_gpl_is_lgpl_2 "$joined"
  if grep -qF 'General Public License (v1)' <<<"$joined"; then
    check "$(basename "$dir"): the GPL version 1 is named as licenses/GPL-1.txt" \
      grep -qE "General Public License \(v1\)\.[^\`]*\`licenses/GPL-1\.txt'" <<<"$joined"
  fi
  if grep -qE 'Free Documentation License, Version 1\.3' <<<"$joined"; then
    check "$(basename "$dir"): the GFDL 1.3, named by its name, is carried" \
      grep -qF "version 1.3 (licenses/GFDL-1.3.txt)" <<<"$intro"
  fi
  for name in changelog.Debian.gz "a file named COPYING"; do
    if grep -v '^From: ' "$notices" | tr -s '\n ' '  ' | grep -qF -e "$name"; then
      check "$(basename "$dir"): \"$name\", named in a section, is said what it is in the introduction" \
        grep -qF -e "$name" <<<"$intro"
    fi
  done
  for name in $(grep -oE 'COPYING([0-9]+|\.[A-Z]+)+' "$notices" | sort -u); do
    check "$(basename "$dir"): $name, named in a section, is accounted for in the introduction" grep -qE \
      "$name \((licenses/[^)]*\.txt|the GCC Runtime Library Exception, in the section of the GCC runtime libraries)\)" \
      <<<"$intro"
  done
}

# check_guide README: the plain-text guide keeps every command and message
# set off: no backquote is left, each code span of README.md's guide is
# there between quotes, and each line of its indented blocks is there as it
# stands.
check_guide() {
  local guide=$1 text joined span line
  text=$(awk '/<!-- user guide begins -->/ {on = 1; next} /<!-- user guide ends -->/ {on = 0} on' "$first/README.md" |
         sed "s/<version>/$version/g")
  joined=$(tr -d '\r' <"$guide" | tr -s '\n ' '  ')
  check "README.txt: no backquote is left" sh -c "! grep -n '\`' '$guide' >&2"
  while IFS= read -r span; do
    [ -n "$span" ] || continue
    check "README.txt: the code span $span stands between quotes" \
      grep -qF -e "\"$span\"" -e "'$span'" <<<"$joined"
  done < <(tr -s '\n ' '  ' <<<"$text" | grep -oE '`[^`]*`' | tr -d '`')
  while IFS= read -r line; do
    check "README.txt: the indented line \"$line\" is there as it stands" grep -qxF -e "$line" <(tr -d '\r' <"$guide")
  done < <(grep -E '^    [^ -]' <<<"$text")
}

# expected_version CLONE: the version that a build of the clone should
# have, worked out here from CHANGELOG.md, project() and git, apart from
# cmake/version.cmake: the release when the newest section (after an empty
# Unreleased) is project()'s version with a date and the commit has its
# tag, else a pre-release of project()'s version if that is newer than the
# newest release, or of the newest release with its minor number raised.
expected_version() {
  local dir=$1 project newest section commit next major minor
  project=$(sed -n 's/^project(insert_into_vfs VERSION \([0-9.]*\)[ )].*/\1/p' "$dir/CMakeLists.txt")
  newest=$(sed -n 's/^## \[\([0-9]*\.[0-9]*\.[0-9]*\)\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p' "$dir/CHANGELOG.md" | head -1)
  section=$(awk '/^## / {if (h != "" && (h != "## [Unreleased]" || body)) {print h; found = 1; exit}
                         h = $0; body = 0; next}
                 NF {body = 1}
                 END {if (!found) print h}' "$dir/CHANGELOG.md")
  commit=$(git -C "$dir" rev-parse HEAD)
  if [[ $section =~ ^"## ["$project"] - "[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] &&
     [ "$(git -C "$dir" rev-parse -q --verify "refs/tags/v$project^{commit}")" = "$commit" ] &&
     [ -z "$(git -C "$dir" status --porcelain --untracked-files=no)" ]; then
    echo "$project"
    return
  fi
  if [ -z "$newest" ] || [ "$(printf '%s\n' "$newest" "$project" | sort -V | tail -1)" != "$newest" ]; then
    next=$project
  else
    IFS=. read -r major minor _ <<<"$newest"
    next=$major.$((minor + 1)).0
  fi
  echo "$next-dev+g${commit:0:12}"
}
# configured_version CLONE: the version that CMake gives the clone's
# package-linux build (configure only).
configured_version() {
  (cd "$1" && cmake --preset package-linux >/dev/null 2>&1) || return 1
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/build-package-linux/CPackConfig.cmake"
}
# configured_exe_flags CLONE: the flags of the .exe files' VERSIONINFO that
# CMake writes for the clone's package-windows build (configure only).
configured_exe_flags() {
  (cd "$1" && cmake --preset package-windows >/dev/null 2>&1) || return 1
  sed -n 's/^FILEFLAGS  *//p' "$1/build-package-windows/generated/insert_into_vfs.rc"
}

head=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: testing the packages of commit ${head:0:7}; changes not committed are not in them"
fi

# --- Two clones, two builds, the same bytes ---------------------------------
first=$work/first/insert_into_vfs
second=$work/second/other-name
head_tags=$(git tag --points-at "$head")
for clone in "$first" "$second"; do
  git -c init.defaultBranch=main init -q "$clone"
  git -C "$clone" fetch -q "$repo" "$head"
  for tag in $head_tags; do git -C "$clone" fetch -q "$repo" "refs/tags/$tag:refs/tags/$tag"; done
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

# --- One version everywhere -------------------------------------------------
# The version as the source archive's name has it; every other name and
# text must agree (the dist/ listing below, the programs, the texts).
version=$(cd "$first/dist" && ls -- *-source.tar.gz | sed -n 's/^insert_into_vfs-\(.*\)-source\.tar\.gz$/\1/p')
expected=$(expected_version "$first")
echo "Version of the packages: $version"
check "the version is the one that CHANGELOG.md, project() and git give ($expected)" test "$version" = "$expected"
epoch=$(git -C "$first" log -1 --format=%ct)
win_name=insert_into_vfs-$version-windows-x86_64
linux_name=insert_into_vfs-$version-linux-x86_64
source_name=insert_into_vfs-$version-source.tar.gz
zip=$first/dist/$win_name.zip
tgz=$first/dist/$linux_name.tar.gz
# glibc's source package: the .dsc of the version that the notices name,
# and the files that it names, with the checksums that it gives.
glibc_version=$(dpkg-query -W -f='${source:Version}' libc6-dev)
glibc_dsc=glibc_${glibc_version#*:}.dsc
glibc_files=$(awk '/^Checksums-Sha256:/ {on = 1; next} on && /^ / {print $3} on && !/^ / {on = 0}' \
              "$first/dist/$glibc_dsc" 2>/dev/null || true)
check "dist/ holds the two packages, the source archive, glibc's source package and SHA256SUMS" \
  test "$(names_in "$first/dist")" = "$(printf '%s\n' SHA256SUMS "$glibc_dsc" $glibc_files "$linux_name.tar.gz" \
                                         "$source_name" "$win_name.zip" | LC_ALL=C sort)"
check "glibc's source files have the checksums that $glibc_dsc gives" \
  sh -c "cd '$first/dist' && awk '/^Checksums-Sha256:/ {on = 1; next} on && /^ / {print \$1 \"  \" \$3} on && !/^ / {on = 0}' \
         '$glibc_dsc' | sha256sum --quiet -c"
check "SHA256SUMS matches" sh -c "cd '$first/dist' && sha256sum --quiet -c SHA256SUMS"
cat "$first/dist/SHA256SUMS"
check "the source archive's version.txt holds the version" \
  same_text <(tar xzOf "$first/dist/$source_name" "insert_into_vfs-$version/version.txt") "$version"
# The numbers of the version, and the .exe files' flags as windres prints
# them: VS_FF_PRERELEASE (0x2) for a pre-release, none (no line) for a release.
numbers=${version%%[-+]*}
if [ "$numbers" = "$version" ]; then flags=; else flags=0x2; fi

# --- The source archive builds the Linux programs, outside git --------------
# With the commands that the notices give for relinking, in the background
# while the packages are checked: stripped, the programs are the package's.
mkdir "$work/relink"
cp "$first/dist/$source_name" "$work/relink/"
tar xzOf "$tgz" "$linux_name/THIRD-PARTY-NOTICES.txt" >"$work/relink/notices.txt"
awk '/^  tar xzf / {on = 1} on && /^$/ {exit} on {print}' "$work/relink/notices.txt" >"$work/relink/commands.sh"
(cd "$work/relink" && CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) bash -e commands.sh) >"$work/relink.log" 2>&1 &
relink_pid=$!

sample_run="Rebuilding binary blob while replacing files, this takes some time...
Replacing /text/greeting.txt
Rebuilding file tables...
Rebuilding data.vfs..."

# --- Windows: the .zip under Wine -------------------------------------------
check "zip entries: the programs, the guide, the licence, the notices and licence texts, in name order" \
  same_text <(unzip -Z1 "$zip") "$({ printf "$win_name/%s\n" LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt \
    insert_into_vfs.exe list_vfs.exe; unzip -Z1 "$zip" | grep -E "^[^/]+/licenses/[^/]+\.txt$"; } | LC_ALL=C sort)"
check "zip entries carry the commit's time" test "$(TZ=UTC unzip -Z -T "$zip" | awk '/^-/ {print $7}' |
  sort -u)" = "$(date -u -d "@$epoch" +%Y%m%d.%H%M%S)"
win=$work/windows/$win_name
unzip -q "$zip" -d "$work/windows"
check "the .exe files need no DLL beyond Windows' own" \
  scripts/check_windows_imports.sh "$win/insert_into_vfs.exe" "$win/list_vfs.exe"
for program in insert_into_vfs list_vfs; do
  # The VERSIONINFO resource, as the resource compiler reads it back.
  x86_64-w64-mingw32-windres -i "$win/$program.exe" -O rc >"$work/$program.rc"
  for line in "FILEVERSION ${numbers//./, }, 0" "PRODUCTVERSION ${numbers//./, }, 0" \
              "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
              "VALUE \"OriginalFilename\", \"$program.exe\"" \
              "VALUE \"LegalCopyright\", \"$(grep -m1 '^Copyright ' LICENSE), under the MIT licence\""; do
    check "$program.exe: $line in its file properties" grep -qF -e "$line" "$work/$program.rc"
  done
  check "$program.exe: its flags are ${flags:-none}" \
    test "$(sed -n 's/^ FILEFLAGS //p' "$work/$program.rc")" = "$flags"
done
for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt $(cd "$win" && echo licenses/*); do
  check "$text: every line ends in CRLF" crlf_text "$win/$text"
done
check_licenses "$win"
check "THIRD-PARTY-NOTICES.txt names the version" grep -qF "insert_into_vfs $version is free software" "$win/THIRD-PARTY-NOTICES.txt"
check "README.txt: names the version" same_text <(head -1 "$win/README.txt") "insert_into_vfs $version"
check_guide "$win/README.txt"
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
  check "$program.exe --version" same_text <(cd "$win" && wine "./$program.exe" --version </dev/null) "$program $version"
done
stop_wine
echo "Windows package checked after ${SECONDS} s"

# --- Linux: the .tar.gz under chroot ----------------------------------------
check "tar entries: the programs, the guide, the licence, the notices and licence texts, in name order" \
  same_text <(tar tzf "$tgz") "$({ printf "$linux_name/%s\n" LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt \
    insert_into_vfs list_vfs; tar tzf "$tgz" | grep -E "^[^/]+/licenses/[^/]+\.txt$"; } | LC_ALL=C sort)"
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
check_licenses "$linux"
check "THIRD-PARTY-NOTICES.txt names the version" grep -qF "insert_into_vfs $version is free software" "$linux/THIRD-PARTY-NOTICES.txt"
check "THIRD-PARTY-NOTICES.txt names the source archive, for relinking" grep -qF "$source_name" "$linux/THIRD-PARTY-NOTICES.txt"
check "THIRD-PARTY-NOTICES.txt names glibc's source package beside it, for relinking" \
  grep -qF "$glibc_dsc" <(tr -d '\r' <"$linux/THIRD-PARTY-NOTICES.txt" | tr -s '\n ' '  ')
check "THIRD-PARTY-NOTICES.txt: glibc's licence, LGPL-2.1, is there in full" test -f "$linux/licenses/LGPL-2.1.txt"
check "the source archive holds the commit's files and version.txt" \
  same_text <(tar tzf "$first/dist/$source_name" | grep -v '/$') \
  "$({ git ls-tree -r --name-only "$head"; echo version.txt; } | sed "s|^|insert_into_vfs-$version/|")"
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
  check "$program --version" same_text <(chroot "$root" "/$linux_name/$program" --version </dev/null) "$program $version"
done
umount "$root/proc"
echo "Linux package checked after ${SECONDS} s"

status=0
wait "$relink_pid" || status=$?
relink_pid=
check "the notices' commands build the programs from the source archive" test "$status" = 0
[ "$status" = 0 ] || cat "$work/relink.log"
for program in insert_into_vfs list_vfs; do
  built=$work/relink/insert_into_vfs-$version/build/$program
  check "$program from the source archive, stripped, is the package's" \
    sh -c "strip -o '$work/relink/$program' '$built' && cmp '$work/relink/$program' '$linux/$program'"
done
check "the source archive's build has the version, from version.txt" \
  grep -qF -- "-- Version $version: the version of this source, from version.txt" "$work/relink.log"
echo "Source archive built after ${SECONDS} s"

# --- Cutting a release, and builds that are none ----------------------------
# In the second clone, whose packages were only compared: scripts/release.sh
# cuts the release that the packages are a pre-release of, and CMake (only
# configuring) must give that release's version, and a pre-release again
# without the tag or with changes; package.sh refuses a tagged commit that is
# no release, and CMake a project() version older than the newest release.
git -C "$second" config user.name test_packages.sh
git -C "$second" config user.email test_packages.sh@localhost
if [ "$numbers" = "$version" ]; then
  # HEAD is a release: the next release needs something under Unreleased.
  IFS=. read -r major minor _ <<<"$version"
  next=$major.$((minor + 1)).0
  sed -i 's/^## \[Unreleased\]$/&\n\n### Added\n\n- Something new./' "$second/CHANGELOG.md"
  git -C "$second" commit -q -am "Something new"
else
  next=$numbers
fi
unreleased() {  # unreleased CHANGELOG SECTION: the lines of the section
  awk -v heading="$2" '/^## / {inside = ($0 == heading); next} inside' "$1"
}
to_be_released=$(unreleased "$second/CHANGELOG.md" "## [Unreleased]")
status=0
(cd "$second" && bash scripts/release.sh "$next") >"$work/release.log" 2>&1 || status=$?
check "release.sh $next: status 0" test "$status" = 0
[ "$status" = 0 ] || cat "$work/release.log"
today=$(date -u +%F)
check "release.sh: the lines under Unreleased are the section [$next] - $today" \
  test "$(unreleased "$second/CHANGELOG.md" "## [$next] - $today")" = "$to_be_released"
check "release.sh: Unreleased stays, empty" \
  test "$(grep -m2 '^## ' "$second/CHANGELOG.md")" = "$(printf '## [Unreleased]\n## [%s] - %s' "$next" "$today")"
check "release.sh: project() says $next" grep -qx "project(insert_into_vfs VERSION $next LANGUAGES CXX)" "$second/CMakeLists.txt"
check "release.sh: the commit is tagged v$next" test "$(git -C "$second" describe --exact-match HEAD)" = "v$next"
check "release.sh: the commit changes CHANGELOG.md and CMakeLists.txt, and nothing is left uncommitted" \
  test "$(git -C "$second" diff --name-only HEAD~1 HEAD; git -C "$second" status --porcelain)" = \
  "$(printf 'CHANGELOG.md\nCMakeLists.txt')"
check "the release commit configures as the release $next" test "$(configured_version "$second")" = "$next"
check "the release's .exe files are not flagged as a pre-release" test "$(configured_exe_flags "$second")" = 0
check "the release commit is $next for this script too" test "$(expected_version "$second")" = "$next"
status=0
(cd "$second" && bash scripts/release.sh "$next") >"$work/again.log" 2>&1 || status=$?
check "release.sh $next again: refused" sh -c "test $status = 1 && grep -q 'nothing was changed' '$work/again.log'"

IFS=. read -r major minor _ <<<"$next"
after=$major.$((minor + 1)).0-dev+g$(git -C "$second" rev-parse HEAD | cut -c1-12)
git -C "$second" tag -d "v$next" >/dev/null
check "without its tag, the release commit is the pre-release $after" test "$(configured_version "$second")" = "$after"
check "... for this script too" test "$(expected_version "$second")" = "$after"
check "... whose .exe files are flagged as a pre-release" test "$(configured_exe_flags "$second")" = VS_FF_PRERELEASE
git -C "$second" tag "v$next"
echo >>"$second/README.md"
check "with changes, the tagged commit is the pre-release $after.dirty" \
  test "$(configured_version "$second")" = "$after.dirty"
status=0
(cd "$second" && bash scripts/package.sh) >"$work/dirty.log" 2>&1 || status=$?
check "package.sh refuses the tagged commit with changes" \
  sh -c "test $status != 0 && grep -q 'the commit is tagged v$next, but the build would be $after.dirty' '$work/dirty.log'"
git -C "$second" checkout -q README.md
git -C "$second" tag -d "v$next" >/dev/null
git -C "$second" tag v99.0.0
status=0
(cd "$second" && bash scripts/package.sh) >"$work/tagged.log" 2>&1 || status=$?
check "package.sh refuses a commit tagged v99.0.0 that is no release" \
  sh -c "test $status != 0 && grep -q 'the commit is tagged v99.0.0, but the build would be $after' '$work/tagged.log'"
git -C "$second" tag -d v99.0.0 >/dev/null
sed -i 's/^project(insert_into_vfs VERSION [^ )]*/project(insert_into_vfs VERSION 0.0.99/' "$second/CMakeLists.txt"
status=0
(cd "$second" && bash scripts/package.sh) >"$work/older.log" 2>&1 || status=$?
check "package.sh refuses project() version 0.0.99, older than the newest release" \
  sh -c "test $status != 0 && tr -s ' \n' '  ' <'$work/older.log' | grep -q 'CMakeLists.txt, 0.0.99, is older than the newest release'"
check "package.sh left dist/ alone when it refused" test -f "$second/dist/$source_name"

echo "packages: $passed passed, $failed failed"
[ "$failed" = 0 ]
