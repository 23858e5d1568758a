# Release packages: the two programs, a user guide (README.txt), the licence
# (LICENSE.txt) and the third-party notices (THIRD-PARTY-NOTICES.txt), as a
# .zip for Windows and a .tar.gz for Linux, made by CPack from the install
# rules below. scripts/package.sh builds both into dist/; by hand:
#
#   cmake --preset package-linux          (or package-windows)
#   cmake --build --preset package-linux
#   cpack --config build-package-linux/CPackConfig.cmake -B build-package-linux/cpack
#
# Packages are reproducible when SOURCE_DATE_EPOCH is set (package.sh takes
# the time of the commit): CPack then stamps every entry with that time and
# leaves the time out of the gzip header. Two things CPack 3.25 does not fix
# are left to cmake/sort_package_entries.cmake (the order of the entries)
# and to package.sh (their owner: it runs CPack under fakeroot).

install(TARGETS insert_into_vfs list_vfs RUNTIME DESTINATION .)

# The guide is the README's "Download and use" section, between the marks
# below, as plain text: without Markdown's heading marks and bold marks,
# every command, name and message that Markdown sets off as code put between
# double quotes (single ones where it holds a double quote), so that it does
# not run into the sentence around it; the indented blocks stay as they are.
# With this version in the package names, and with CRLF line ends in the
# Windows package, for Windows' editors.
set(vfs_guide_begin "<!-- user guide begins -->\n")
set(vfs_guide_end "<!-- user guide ends -->")
file(READ "${PROJECT_SOURCE_DIR}/README.md" vfs_readme)
string(FIND "${vfs_readme}" "${vfs_guide_begin}" vfs_guide_from)
string(FIND "${vfs_readme}" "${vfs_guide_end}" vfs_guide_to)
if(vfs_guide_from EQUAL -1 OR vfs_guide_to LESS vfs_guide_from)
  message(FATAL_ERROR "README.md lacks the marks of the user guide: ${vfs_guide_begin} ... ${vfs_guide_end}")
endif()
string(LENGTH "${vfs_guide_begin}" vfs_length)
math(EXPR vfs_guide_from "${vfs_guide_from} + ${vfs_length}")
math(EXPR vfs_length "${vfs_guide_to} - ${vfs_guide_from}")
string(SUBSTRING "${vfs_readme}" ${vfs_guide_from} ${vfs_length} vfs_guide)
string(REGEX REPLACE "(^|\n)#+ " "\\1" vfs_guide "${vfs_guide}")
string(REGEX REPLACE "`([^`\"]*)`" "\"\\1\"" vfs_guide "${vfs_guide}")
string(REGEX REPLACE "`([^`]*)`" "'\\1'" vfs_guide "${vfs_guide}")
if(vfs_guide MATCHES "`")
  message(FATAL_ERROR "README.md: the user guide has a backquote that opens no code span")
endif()
string(REPLACE "**" "" vfs_guide "${vfs_guide}")
string(REPLACE "<version>" "${VFS_VERSION}" vfs_guide "${vfs_guide}")
string(PREPEND vfs_guide "${PROJECT_NAME} ${VFS_VERSION}\n\n")
if(WIN32)
  string(REPLACE "\n" "\r\n" vfs_guide "${vfs_guide}")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/generated/README.txt" "${vfs_guide}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/README.md")
install(FILES "${PROJECT_BINARY_DIR}/generated/README.txt" DESTINATION .)

# The licence, as LICENSE.txt so that Windows opens it on a double-click,
# with CRLF line ends in the Windows package like the guide.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" vfs_license)
if(WIN32)
  string(REPLACE "\n" "\r\n" vfs_license "${vfs_license}")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/generated/LICENSE.txt" "${vfs_license}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
install(FILES "${PROJECT_BINARY_DIR}/generated/LICENSE.txt" DESTINATION .)

# The third-party notices are written at package time from what the build
# really used (cmake/third_party_notices.cmake): the linker's map of each
# program names the libraries linked in, the compiler's dependency files
# the headers compiled in (the Makefile generator keeps them).
foreach(program insert_into_vfs list_vfs)
  target_link_options(${program} PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/${program}.map")
  list(APPEND CPACK_VFS_LINK_MAPS "${PROJECT_BINARY_DIR}/${program}.map")
  list(APPEND CPACK_VFS_DEPFILE_DIRS "${PROJECT_BINARY_DIR}/CMakeFiles/${program}.dir")
endforeach()
list(APPEND CPACK_VFS_DEPFILE_DIRS "${PROJECT_BINARY_DIR}/CMakeFiles/vfs_lib.dir")
set(CPACK_VFS_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_VFS_BINARY_DIR "${PROJECT_BINARY_DIR}")
set(CPACK_VFS_CRLF ${WIN32})
# A program linked fully statically on Linux holds the C library; its notices
# say where the source is, for relinking (scripts/package.sh releases the
# source archive beside the packages).
if(VFS_STATIC AND NOT WIN32)
  set(CPACK_VFS_STATIC_LIBC ON)
else()
  set(CPACK_VFS_STATIC_LIBC OFF)
endif()
set(CPACK_VFS_SOURCE_ARCHIVE "${PROJECT_NAME}-${VFS_VERSION}-source.tar.gz")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/third_party_notices.cmake")

# The version of the build (cmake/version.cmake), a release's or a
# pre-release's; scripts/package.sh reads these two lines of CPackConfig.cmake.
set(CPACK_PACKAGE_VERSION "${VFS_VERSION}")
set(CPACK_PACKAGE_VERSION_MAJOR "${VFS_VERSION_MAJOR}")
set(CPACK_PACKAGE_VERSION_MINOR "${VFS_VERSION_MINOR}")
set(CPACK_PACKAGE_VERSION_PATCH "${VFS_VERSION_PATCH}")
# (CPack writes the value between quotes as it is.)
string(REPLACE "\"" "'" CPACK_VFS_VERSION_ORIGIN "${VFS_VERSION_ORIGIN}")
string(TOLOWER "${CMAKE_SYSTEM_NAME}" vfs_system)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${VFS_VERSION}-${vfs_system}-${CMAKE_SYSTEM_PROCESSOR}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/sort_package_entries.cmake")
include(CPack)
