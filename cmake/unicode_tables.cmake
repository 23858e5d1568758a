# Writes the Unicode tables that the comparison of names needs, as C++
# arrays, from the Unicode Character Database that Debian's package
# unicode-data installs (/usr/share/unicode):
#   - the simple case folding of CaseFolding.txt (its C and S lines): the
#     one-to-one folding that file systems which ignore letter case use;
#   - the canonical decompositions and combining classes of UnicodeData.txt,
#     for telling two names apart that differ only in Unicode form (a
#     precomposed letter against a letter and a combining mark).
# Run as a script at build time:
#   cmake -DCASE_FOLDING=<file> -DUNICODE_DATA=<file> -DOUTPUT=<file> -P unicode_tables.cmake
foreach(input CASE_FOLDING UNICODE_DATA OUTPUT)
  if(NOT ${input})
    message(FATAL_ERROR "unicode_tables.cmake: ${input} is not set")
  endif()
endforeach()

set(text "// Made by cmake/unicode_tables.cmake from the Unicode Character Database; do not edit.\n")

file(STRINGS "${CASE_FOLDING}" fold_lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
list(LENGTH fold_lines fold_count)
if(fold_count LESS 1000)
  message(FATAL_ERROR "unicode_tables.cmake: ${CASE_FOLDING} holds only ${fold_count} simple foldings")
endif()
string(APPEND text "inline constexpr code_point_pair simple_case_folds[] = {\n")
foreach(line IN LISTS fold_lines)
  string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" _ "${line}")
  string(APPEND text "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
endforeach()
string(APPEND text "};\n")

# Lines with a canonical decomposition (field 6 without a <tag>) or a
# combining class other than 0 (field 4).
file(STRINGS "${UNICODE_DATA}" data_lines
     REGEX "^[0-9A-F]+;[^;]*;[^;]*;([1-9][0-9]*;[^;]*;[^;]*|[0-9]+;[^;]*;[0-9A-F][^;]*);")
set(decompositions "")
set(classes "")
foreach(line IN LISTS data_lines)
  string(REGEX MATCH "^([0-9A-F]+);[^;]*;[^;]*;([0-9]+);[^;]*;([^;]*);" _ "${line}")
  set(code ${CMAKE_MATCH_1})
  set(class ${CMAKE_MATCH_2})
  set(mapping "${CMAKE_MATCH_3}")
  if(NOT class STREQUAL "0")
    string(APPEND classes "    {0x${code}, ${class}},\n")
  endif()
  if(mapping MATCHES "^([0-9A-F]+)( ([0-9A-F]+))?$")
    if(CMAKE_MATCH_3)
      string(APPEND decompositions "    {0x${code}, 0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_3}},\n")
    else()
      string(APPEND decompositions "    {0x${code}, 0x${CMAKE_MATCH_1}, 0},\n")
    endif()
  elseif(NOT mapping STREQUAL "" AND NOT mapping MATCHES "^<")
    message(FATAL_ERROR "unicode_tables.cmake: a canonical decomposition of more than two code points: ${line}")
  endif()
endforeach()
string(APPEND text "inline constexpr canonical_decomposition canonical_decompositions[] = {\n${decompositions}};\n")
string(APPEND text "inline constexpr code_point_pair combining_classes[] = {\n${classes}};\n")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
