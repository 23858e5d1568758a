# CPack post-build script (CPACK_POST_BUILD_SCRIPTS): writes each package
# again with its entries in name order.
#
# CPack 3.25's archive generators add the staged files in the order in
# which the file system lists the staging folder. That order differs
# between file systems (name hashes on ext4, creation order on others), so
# the same files could give different package bytes on two machines. This
# script runs after CPack has written a package into its working folder and
# before CPack copies it out, and replaces it with an archive of the same
# staged files, in the same format, added one by one in sorted order (files
# only: unpacking makes their folders). CMake's archive writer stamps every
# entry with SOURCE_DATE_EPOCH as CPack does, when it is set; TZ=UTC keeps
# the zip format's local-time stamps from depending on the machine's zone.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    set(mode cf)
    set(format zip)
  elseif(package MATCHES "\\.tar\\.gz$")
    # CPack's TGZ: restricted pax, gzip-compressed.
    set(mode czf)
    set(format paxr)
  else()
    message(FATAL_ERROR "sort_package_entries: no rule for ${package}")
  endif()
  file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
       "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(SORT entries)
  file(REMOVE "${package}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${CMAKE_COMMAND}" -E tar ${mode} "${package}" --format=${format} -- ${entries}
    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sort_package_entries: writing ${package} failed")
  endif()
endforeach()
