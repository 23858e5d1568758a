# CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS): writes
# THIRD-PARTY-NOTICES.txt into the staged package, beside the programs.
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
# Each section begins with a block of three lines, which
# scripts/test_packages.sh reads to match the libraries it finds in the
# binaries against the notices:
#
#   Library: <name>
#   From:    Debian package <package> <version> (<copyright file>)
#   Linked:  <file names>  (or "headers only")
#
# Settings, from CPackConfig.cmake (packaging.cmake sets them):
#   CPACK_VFS_LINK_MAPS         the programs' link maps
#   CPACK_VFS_DEPFILE_DIRS      the programs' object folders, searched for *.d
#   CPACK_VFS_SOURCE_DIR, CPACK_VFS_BINARY_DIR
#   CPACK_VFS_STATIC_LIBC       ON: the programs hold the C library (adds the
#                               paragraph on where the source is)
#   CPACK_VFS_SOURCE_ARCHIVE    the name of the source archive released beside
#                               the packages
#   CPACK_VFS_CRLF              ON: CRLF line ends (the Windows package)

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
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${package}" OUTPUT_VARIABLE version)
  library_name(name "${package}")
  list(APPEND names_of_${key} "${name}")
  list(APPEND from_of_${key} "Debian package ${package} ${version} (${copyright})")
  list(APPEND linked_of_${key} ${linked_of_${package}})
endforeach()

set(rule "================================================================================")
string(CONCAT text
  "Third-party notices\n"
  "\n"
  "${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} is free software under the MIT licence (LICENSE.txt).\n"
  "Its programs also hold code of the libraries below, as built by the Debian\n"
  "packages named with each. Each section is the copyright file that its package\n"
  "installs, unchanged: the copyright notices and licence terms of that code.\n")
if(CPACK_VFS_STATIC_LIBC)
  string(CONCAT text "${text}"
    "\n"
    "The programs are linked statically, with the GNU C Library among others, which\n"
    "is licensed under the GNU Lesser General Public License. The complete source of\n"
    "this project is released beside this package, as ${CPACK_VFS_SOURCE_ARCHIVE}\n"
    "(listed in the release's SHA256SUMS), under the MIT licence. With it you can\n"
    "rebuild the programs and relink them with another or a modified version of the\n"
    "C library or of any other library listed here (cmake -DVFS_STATIC=ON; the\n"
    "source's README.md and docs/developing.md say how). The libraries' own sources\n"
    "are those of the Debian packages named below (apt-get source <package>).\n")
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
  string(APPEND text "Linked:  ${linked}\n${rule}\n\n")
  file(READ "${copyright_of_${key}}" copyright_text)
  string(APPEND text "${copyright_text}")
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
endforeach()
if(CPACK_VFS_CRLF)
  string(REPLACE "\n" "\r\n" text "${text}")
endif()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/THIRD-PARTY-NOTICES.txt" "${text}")
