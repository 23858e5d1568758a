# CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS): writes
# THIRD-PARTY-NOTICES.txt into the staged package, beside the programs, and
# licenses/, the full texts of the licences that the notices name.
#
# The notices are made from what the build really used, not from a list
# kept by hand:
#
# - the libraries and start-up files linked into the programs, read from
#   the linker's map of each program (-Map, set in packaging.cmake): every
#   archive that gave at least one member, and every object and shared
#   library loaded;
# - the headers compiled into them (CLI11 and utfcpp are header-only),
#   read from the compiler's dependency files of the programs' objects.
#
# Each of those files is looked up in the Debian package database, and the
# copyright file that its package installs, /usr/share/doc/<package>/copyright,
# goes into the notices once (packages that share one copyright file, such
# as GCC's, share a section). A file that belongs to no package stops the
# packaging: its notice cannot be found. Files of this project (in the source
# or the build folder) need none; LICENSE.txt covers them.
#
# The copyright files name the full texts of common licences by where
# Debian keeps them, /usr/share/common-licenses/<name>. Each text so named
# is copied from there into the package as licenses/<name>.txt, and the
# references name the copies; a reference to any other file of /usr/share
# stops the packaging, as does a licence file of a library's source
# (COPYING3, ...) that has no rule here. Licences named by their name alone
# (GFDL 1.3 in GCC's file) are carried as well, and files named in passing
# that hold no licence (changelog.Debian.gz, a source's COPYING) are said
# what they are. For programs that hold the C
# library (CPACK_VFS_STATIC_LIBC), the notices say how to relink them: the
# source archive, the commands that build it, glibc's source package.
#
# Each section begins with a block of three lines, which
# scripts/test_packages.sh reads to match the libraries it finds in the
# binaries against the notices:
#
#   Library: <name>
#   From:    Debian package <package> <version> (<copyright file>), of source
#            package <source> <version>        (one line per package)
#   Linked:  <file names>  (or "headers only")
#
# Settings, from CPackConfig.cmake (packaging.cmake sets them):
#   CPACK_VFS_LINK_MAPS         the programs' link maps
#   CPACK_VFS_DEPFILE_DIRS      the programs' object folders, searched for *.d
#   CPACK_VFS_SOURCE_DIR, CPACK_VFS_BINARY_DIR
#   CPACK_VFS_STATIC_LIBC       ON: the programs hold the C library (adds the
#                               paragraph on relinking)
#   CPACK_VFS_SOURCE_ARCHIVE    the name of the source archive released beside
#                               the packages
#   CPACK_VFS_CRLF              ON: CRLF line ends (the Windows package), in
#                               the notices and the licence texts
#   CPACK_PACKAGE_NAME, CPACK_PACKAGE_VERSION  (the version of the build)

cmake_policy(VERSION 3.20)

# --- What was used -----------------------------------------------------------
set(linked_paths "")
foreach(map IN LISTS CPACK_VFS_LINK_MAPS)
  if(NOT EXISTS "${map}")
    message(FATAL_ERROR "third-party notices: no link map ${map}; build the programs first")
  endif()
  file(STRINGS "${map}" map_lines)
  set(in_members FALSE)
  foreach(line IN LISTS map_lines)
    if(line STREQUAL "Archive member included to satisfy reference by file (symbol)")
      set(in_members TRUE)
    elseif(in_members AND line MATCHES "^(Discarded input sections|Allocating common symbols|Memory Configuration)")
      set(in_members FALSE)
    endif()
    # "archive(member)" at the start of a line: a member the link took.
    if(in_members AND line MATCHES "^([^ (][^(]*)\\(")
      list(APPEND linked_paths "${CMAKE_MATCH_1}")
    # "LOAD file": every input; archives count only through their members.
    elseif(line MATCHES "^LOAD (.*)$")
      set(loaded "${CMAKE_MATCH_1}")
      if(NOT loaded MATCHES "\\.a$")
        list(APPEND linked_paths "${loaded}")
      endif()
    endif()
  endforeach()
endforeach()

set(header_paths "")
foreach(dir IN LISTS CPACK_VFS_DEPFILE_DIRS)
  file(GLOB_RECURSE depfiles "${dir}/*.d")
  if(NOT depfiles)
    message(FATAL_ERROR "third-party notices: no dependency files in ${dir}")
  endif()
  foreach(depfile IN LISTS depfiles)
    file(READ "${depfile}" deps)
    string(REPLACE "\\\n" " " deps "${deps}")
    string(REGEX MATCHALL "/[^ \t\r\n]+" paths "${deps}")
    foreach(path IN LISTS paths)
      if(NOT path MATCHES ":$")
        list(APPEND header_paths "${path}")
      endif()
    endforeach()
  endforeach()
endforeach()

# real_paths OUT PATH...: each path with its links and ".." resolved, minus
# the project's own files.
function(real_paths out)
  set(result "")
  foreach(path IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${CPACK_VFS_BINARY_DIR}/${path}")
    endif()
    file(REAL_PATH "${path}" real)
    string(FIND "${real}/" "${CPACK_VFS_SOURCE_DIR}/" in_source)
    string(FIND "${real}/" "${CPACK_VFS_BINARY_DIR}/" in_build)
    if(NOT in_source EQUAL 0 AND NOT in_build EQUAL 0)
      list(APPEND result "${real}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  list(SORT result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
real_paths(linked_paths ${linked_paths})
real_paths(header_paths ${header_paths})
if(NOT linked_paths)
  message(FATAL_ERROR "third-party notices: the link maps name no library")
endif()

# --- Their Debian packages ---------------------------------------------------
set(all_paths ${linked_paths} ${header_paths})
list(REMOVE_DUPLICATES all_paths)
execute_process(COMMAND dpkg-query -S ${all_paths}
                OUTPUT_VARIABLE owners ERROR_VARIABLE owner_errors RESULT_VARIABLE status)
string(REPLACE "\n" ";" owners "${owners}")
set(packages "")
foreach(line IN LISTS owners)
  # "package[:arch][, package...]: path"; diversions are reported apart.
  if(line MATCHES "^diversion " OR NOT line MATCHES "^([^ ]+(, [^ ]+)*): (/.*)$")
    continue()
  endif()
  set(path "${CMAKE_MATCH_3}")
  string(REGEX REPLACE ":[a-z0-9]+(,|$)" "\\1" owner "${CMAKE_MATCH_1}")
  string(REGEX REPLACE ",.*" "" owner "${owner}")
  set(owner_of_${path} "${owner}")
endforeach()
set(unowned "")
foreach(path IN LISTS all_paths)
  if(NOT DEFINED owner_of_${path})
    list(APPEND unowned "${path}")
    continue()
  endif()
  set(package "${owner_of_${path}}")
  list(APPEND packages "${package}")
  if(path IN_LIST linked_paths)
    get_filename_component(name "${path}" NAME)
    list(APPEND linked_of_${package} "${name}")
  endif()
endforeach()
if(unowned)
  string(REPLACE ";" "\n  " unowned "${unowned}")
  message(FATAL_ERROR "third-party notices: these files of the build belong to no Debian package, so their "
                      "copyright notices cannot be found:\n  ${unowned}\n${owner_errors}")
endif()
list(REMOVE_DUPLICATES packages)
list(SORT packages)

# library_name OUT PACKAGE: what the package gives the programs, in words.
function(library_name out package)
  if(package MATCHES "^libc6(-dev)?$")
    set(name "GNU C Library (glibc)")
  elseif(package MATCHES "^(libstdc\\+\\+-[0-9]+-dev|libgcc-[0-9]+-dev|gcc-[0-9]+(-base)?|g\\+\\+-[0-9]+|cpp-[0-9]+)$"
         OR package MATCHES "^(gcc|g\\+\\+)-mingw-w64")
    set(name "GCC runtime libraries (libstdc++, libgcc)")
  elseif(package MATCHES "^mingw-w64-(common|x86-64-dev|i686-dev)$")
    set(name "mingw-w64 runtime and winpthreads")
  elseif(package STREQUAL "libcli11-dev")
    set(name "CLI11")
  elseif(package STREQUAL "libutfcpp-dev")
    set(name "utfcpp (UTF8-CPP)")
  elseif(package STREQUAL "libexpected-dev")
    set(name "tl::expected")
  elseif(package STREQUAL "linux-libc-dev")
    set(name "Linux kernel headers")
  else()
    execute_process(COMMAND dpkg-query -W "-f=\${binary:Summary}" "${package}" OUTPUT_VARIABLE name)
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# --- One section per copyright file ------------------------------------------
set(sections "")
foreach(package IN LISTS packages)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "third-party notices: ${copyright} is missing; the package ${package} installs it "
                        "unless the system leaves out /usr/share/doc (a dpkg path-exclude): reinstall it with that "
                        "folder included")
  endif()
  file(SHA256 "${copyright}" key)
  if(NOT key IN_LIST sections)
    list(APPEND sections "${key}")
    set(copyright_of_${key} "${copyright}")
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${Version}\n\${source:Package}\n\${source:Version}" "${package}"
                  OUTPUT_VARIABLE fields)
  string(REPLACE "\n" ";" fields "${fields}")
  list(GET fields 0 version)
  list(GET fields 1 source_package)
  list(GET fields 2 source_version)
  if(package STREQUAL "libc6-dev")
    set(libc_source "${source_package}")
    set(libc_source_version "${source_version}")
  endif()
  library_name(name "${package}")
  list(APPEND names_of_${key} "${name}")
  list(APPEND from_of_${key}
       "Debian package ${package} ${version} (${copyright}), of source package ${source_package} ${source_version}")
  list(APPEND linked_of_${key} ${linked_of_${package}})
endforeach()

# --- The licence texts that the copyright files refer to ---------------------
# Debian's copyright files name the full texts of common licences by their
# place on a Debian system, /usr/share/common-licenses/<name>, which other
# systems lack. Each text so named is copied into the package as
# licenses/<name>.txt (a name that is a link, such as GPL, as the file it
# leads to, GPL-3), and each reference names that copy instead.
set(common "/usr/share/common-licenses/")
set(licenses "")
foreach(key IN LISTS sections)
  file(READ "${copyright_of_${key}}" copyright_text)
  # Two references in GCC's file name a licence by a link that leads to
  # another version than the one meant: the GNU Library General Public
  # License (the LGPL 2) as LGPL, which leads to the LGPL 3, and the GNU
  # General Public License version 1 as GPL, which leads to the GPL 3. They
  # name the text of the version meant instead.
  string(REGEX REPLACE "(Library[ \n]+General[ \n]+Public[ \n]+License\\.[^/`']*)${common}LGPL(\\.?[^-A-Za-z0-9.])"
                       "\\1${common}LGPL-2\\2" copyright_text "${copyright_text}")
  string(REGEX REPLACE "(General[ \n]+Public[ \n]+License[ \n]+\\(v1\\)[^`]*`)${common}GPL'"
                       "\\1${common}GPL-1'" copyright_text "${copyright_text}")
  # Longest names first, so that GPL does not take the place of GPL-3.
  string(REGEX MATCHALL "${common}[A-Za-z0-9+_-]+(\\.[0-9]+)*" references "${copyright_text}")
  list(REMOVE_DUPLICATES references)
  set(by_length "")
  foreach(reference IN LISTS references)
    string(LENGTH "${reference}" length)
    math(EXPR length "1000 + ${length}")
    list(APPEND by_length "${length}:${reference}")
  endforeach()
  list(SORT by_length ORDER DESCENDING)
  foreach(entry IN LISTS by_length)
    string(REGEX REPLACE "^[0-9]+:" "" reference "${entry}")
    if(NOT EXISTS "${reference}")
      message(FATAL_ERROR "third-party notices: ${copyright_of_${key}} refers to ${reference}, which this system "
                          "lacks (Debian's package base-files installs the licences there)")
    endif()
    file(REAL_PATH "${reference}" real)
    get_filename_component(license "${real}" NAME)
    list(APPEND licenses "${license}")
    string(REPLACE "${reference}" "licenses/${license}.txt" copyright_text "${copyright_text}")
  endforeach()
  if(copyright_text MATCHES "(/usr/share/[^ \t\n'`\"]*)")
    message(FATAL_ERROR "third-party notices: ${copyright_of_${key}} refers to ${CMAKE_MATCH_1}, which the package "
                        "cannot carry: give the notices a rule for it")
  endif()
  if(NOT copyright_text MATCHES "\n$")
    string(APPEND copyright_text "\n")
  endif()
  set(text_of_${key} "${copyright_text}")
endforeach()
# Headers of source files that some sections quote name the licence files
# of their library's own source; those that are known here are named in the
# notices with the text that this package carries for them.
set(all_copyright_text "")
foreach(key IN LISTS sections)
  string(APPEND all_copyright_text "${text_of_${key}}")
endforeach()
set(source_license_notes "")
# "name, as a regular expression, its licence (a name in /usr/share/common-licenses)"
foreach(rule "COPYING.LIB COPYING\\.LIB([^A-Za-z0-9]|$) LGPL-2.1"
             "COPYING3 COPYING3([^.A-Za-z0-9]|\\.([^A-Za-z]|$)) GPL-3")
  string(REPLACE " " ";" rule "${rule}")
  list(GET rule 0 name)
  list(GET rule 1 pattern)
  list(GET rule 2 license)
  if(all_copyright_text MATCHES "${pattern}")
    list(APPEND licenses "${license}")
    list(APPEND source_license_notes "${name} (licenses/${license}.txt)")
  endif()
endforeach()
if(all_copyright_text MATCHES "COPYING\\.RUNTIME([^A-Za-z0-9]|$)")
  if(NOT all_copyright_text MATCHES "GCC RUNTIME LIBRARY EXCEPTION")
    message(FATAL_ERROR "third-party notices: a section names COPYING.RUNTIME, but none holds the GCC Runtime "
                        "Library Exception")
  endif()
  list(APPEND source_license_notes
       "COPYING.RUNTIME (the GCC Runtime Library Exception, in the section of the GCC runtime libraries)")
endif()
# Licences that a section names by their name alone, without a path: the
# package carries their texts too.
set(named_license_notes "")
# "what, as a regular expression | its licence (a name in /usr/share/common-licenses) | in words"
foreach(rule "Free[ \n]+Documentation[ \n]+License,[ \n]+Version[ \n]+1\\.3|GFDL-1.3|the GNU Free Documentation License, version 1.3")
  string(REPLACE "|" ";" rule "${rule}")
  list(GET rule 0 pattern)
  list(GET rule 1 license)
  list(GET rule 2 words)
  if(all_copyright_text MATCHES "${pattern}")
    list(APPEND licenses "${license}")
    list(APPEND named_license_notes "${words} (licenses/${license}.txt)")
  endif()
endforeach()
list(JOIN named_license_notes ", " named_license_notes)
# Files that a section names in passing and that are no licence: said what
# they are, since the package does not carry them.
set(passing_notes "")
if(all_copyright_text MATCHES "changelog\\.Debian\\.gz")
  string(APPEND passing_notes "Where a section says \"Changes: See changelog.Debian.gz\", it means the record of "
         "Debian's changes to that package, which Debian installs beside the copyright file; it holds no licence "
         "terms, and this package does not carry it. ")
endif()
if(all_copyright_text MATCHES "file[ \n]+named[ \n]+COPYING([^.A-Z0-9]|\\.[^A-Z0-9])")
  string(APPEND passing_notes "Where a quoted header expects its licence in \"a file named COPYING\" (in GCC's "
         "section, the header of an Emacs mode for editing Modula-2, a file of GCC's source, with the GNU Emacs "
         "General Public License), that file is part of the source it came with; the programs hold no code of that "
         "file, and this package does not carry it. ")
endif()
# Any other such name needs a rule here (a bare COPYING names no licence by
# itself: the header around it says which).
string(REGEX MATCHALL "COPYING[0-9A-Z.]*[0-9A-Z]" source_license_names "${all_copyright_text}")
list(REMOVE_DUPLICATES source_license_names)
list(REMOVE_ITEM source_license_names COPYING COPYING.LIB COPYING3 COPYING.RUNTIME)
if(source_license_names)
  message(FATAL_ERROR "third-party notices: a section names the licence file ${source_license_names} of a library's "
                      "source: give the notices a rule for it")
endif()
list(JOIN source_license_notes ", " source_license_notes)
list(REMOVE_DUPLICATES licenses)
list(SORT licenses)
set(license_owners "")
foreach(license IN LISTS licenses)
  execute_process(COMMAND dpkg-query -S "${common}${license}" OUTPUT_VARIABLE owner RESULT_VARIABLE status
                  ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)")
    message(FATAL_ERROR "third-party notices: ${common}${license} belongs to no Debian package")
  endif()
  set(owner "${CMAKE_MATCH_1}")
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${owner}" OUTPUT_VARIABLE owner_version)
  list(APPEND license_owners "${owner} ${owner_version}")
endforeach()
list(REMOVE_DUPLICATES license_owners)
list(JOIN license_owners ", " license_owners)

# --- The text ------------------------------------------------------------------
# wrap OUT TEXT...: the TEXTs joined, as words separated by blanks, in lines
# of at most 80 characters. (The words are kept apart as a list, so the
# semicolons of the text stand in for something else while it is one.)
function(wrap out)
  set(words "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    string(APPEND words "${ARGV${i}}")
  endforeach()
  string(ASCII 31 unit_separator)
  string(REPLACE ";" "${unit_separator}" words "${words}")
  string(REGEX REPLACE "[ \n]+" ";" words "${words}")
  set(result "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 80)
      string(APPEND result "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(REPLACE "${unit_separator}" ";" result "${result}${line}\n")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

list(TRANSFORM licenses PREPEND "licenses/" OUTPUT_VARIABLE license_files)
list(TRANSFORM license_files APPEND ".txt")
list(JOIN license_files ", " license_files)

set(rule "================================================================================")
wrap(intro
  "${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} is free software under the MIT licence (LICENSE.txt). Its "
  "programs also hold code of the libraries below, as built by the Debian packages named with each. Each section "
  "is the copyright file that its package installs (named in its From line): the copyright notices and licence "
  "terms of that code, unchanged but for one thing: where Debian's file names the full text of a licence by the "
  "place where Debian systems keep it, the section names instead the copy of that text that this package carries "
  "in its folder licenses (where that place is a link to another version than the one the text around it means, "
  "as GCC's names the Library GPL and the GPL version 1, the copy of the version meant): ${license_files}. These copies are the texts that Debian installs (package "
  "${license_owners}), unchanged.")
set(quoted "")
if(source_license_notes)
  wrap(quoted
    "Some sections quote the headers of source files that name a licence file of their library's own source; "
    "that file is the licence the header names, and this package carries its text: ${source_license_notes}.")
  string(PREPEND quoted "\n")
endif()
if(named_license_notes)
  wrap(named
    "Some sections name a licence by its name alone; this package carries its text as well: "
    "${named_license_notes}.")
  string(APPEND quoted "\n${named}")
endif()
if(passing_notes)
  string(STRIP "${passing_notes}" passing_notes)
  wrap(passing "${passing_notes}")
  string(APPEND quoted "\n${passing}")
endif()
string(CONCAT text "Third-party notices\n\n${intro}${quoted}")
if(CPACK_VFS_STATIC_LIBC)
  if(NOT DEFINED libc_source)
    message(FATAL_ERROR "third-party notices: the programs are linked statically, but libc6-dev gave no file")
  endif()
  string(REPLACE "+" "%2B" libc_source_url "${libc_source_version}")
  string(REGEX REPLACE "^[0-9]+:" "" libc_dsc_version "${libc_source_version}")
  wrap(relink_1
    "Relinking. The programs are linked statically: they hold the GNU C Library (glibc), which is free software "
    "under the GNU Lesser General Public License, version 2.1 or later (licenses/LGPL-2.1.txt). You may relink "
    "them with a modified or another version of glibc. For that you need the complete source of these programs, "
    "${CPACK_VFS_SOURCE_ARCHIVE}, which is released beside this package (and listed in the release's "
    "SHA256SUMS), under the MIT licence; the source of the glibc linked in here, which is Debian's source package "
    "${libc_source} ${libc_source_version}, released beside this package too (${libc_source}_${libc_dsc_version}.dsc "
    "and the files it names, listed in SHA256SUMS; also apt-get source ${libc_source}=${libc_source_version}, or "
    "https://snapshot.debian.org/package/${libc_source}/${libc_source_url}/); and GCC 12 or later, CMake 3.20 "
    "or later, make, CLI11, utfcpp, tl::expected and the Unicode Character Database (on Debian 12: apt-get install "
    "g++ cmake make libcli11-dev libutfcpp-dev libexpected-dev unicode-data). These commands build the programs as "
    "this package has them:")
  wrap(relink_2
    "They write build/insert_into_vfs and build/list_vfs, linked with the system's static glibc (libc.a and its "
    "start files); built with the compiler and the libraries of the versions named below, they are the programs "
    "of this package, byte for byte, once stripped (strip build/insert_into_vfs build/list_vfs). To link another "
    "glibc instead, build it and install it into a folder of its own, say /opt/glibc, and add its library folder "
    "to the first cmake command, for the start files (-B: crt1.o, crti.o, crtn.o) and the libraries (-L: libc.a, "
    "libm.a):")
  string(CONCAT text "${text}\n${relink_1}\n"
    "  tar xzf ${CPACK_VFS_SOURCE_ARCHIVE}\n"
    "  cd ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}\n"
    "  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVFS_STATIC=ON \\\n"
    "        -DVFS_BUILD_TESTS=OFF -DVFS_BUILD_BENCH=OFF\n"
    "  cmake --build build --target insert_into_vfs list_vfs\n"
    "\n${relink_2}\n"
    "  -DCMAKE_EXE_LINKER_FLAGS=\"-B/opt/glibc/lib -L/opt/glibc/lib\"\n")
endif()
foreach(key IN LISTS sections)
  list(REMOVE_DUPLICATES names_of_${key})
  list(JOIN names_of_${key} "; " names)
  list(REMOVE_DUPLICATES linked_of_${key})
  list(SORT linked_of_${key})
  list(JOIN linked_of_${key} ", " linked)
  if(linked STREQUAL "")
    set(linked "headers only")
  endif()
  string(CONCAT text "${text}\n${rule}\nLibrary: ${names}\n")
  foreach(from IN LISTS from_of_${key})
    string(APPEND text "From:    ${from}\n")
  endforeach()
  string(APPEND text "Linked:  ${linked}\n${rule}\n\n${text_of_${key}}")
endforeach()

# write_text NAME TEXT: a text file of the package, readable by all.
function(write_text name text)
  if(CPACK_VFS_CRLF)
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/${name}" "${text}")
  file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}/${name}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
write_text(THIRD-PARTY-NOTICES.txt "${text}")
foreach(license IN LISTS licenses)
  file(READ "${common}${license}" license_text)
  write_text("licenses/${license}.txt" "${license_text}")
endforeach()
