# The version of this build, decided when CMake configures it. Everything
# that names the build takes it from here: the programs' --version and
# --help (src/version.h.in), the .exe files' properties (src/version.rc.in),
# the package names, the guide and the notices (cmake/packaging.cmake).
#
# The VERSION of project() in CMakeLists.txt is the version of the newest
# release, or a newer one that the next release is to have. A build is
#
# - the release X.Y.Z when all of these hold: CHANGELOG.md's newest section
#   (after an empty "## [Unreleased]") is "## [X.Y.Z] - YYYY-MM-DD", X.Y.Z
#   is project()'s version, the commit is tagged vX.Y.Z, and no tracked
#   file differs from the commit (scripts/release.sh makes such a commit);
# - otherwise a pre-release of the next version: N-dev+g<the first 12 digits
#   of the commit's hash>, with ".dirty" after the hash when tracked files
#   differ from the commit. N is project()'s version when that is newer than
#   CHANGELOG.md's newest release; else that release with its minor number
#   raised (1.0.0 gives 1.1.0-dev+g...). A project() version older than the
#   newest release stops CMake.
#
# Nothing here depends on the time or on the machine: two clones of one
# commit get the same version. The commit and the tags are read from git
# at configure time; a commit or a checkout configures again (the files of
# HEAD and its branch are configure dependencies), a new tag or an edit of a
# tracked file does not (scripts/package.sh always configures).
#
# Outside a git work tree of its own, as in the source archive that
# scripts/package.sh releases, the file version.txt (which package.sh adds
# to that archive) holds the version of the source; without that file the
# build is N-dev.
#
# Sets VFS_VERSION, VFS_VERSION_MAJOR, _MINOR, _PATCH (the numbers of X.Y.Z
# or N), VFS_VERSION_IS_RELEASE (ON or OFF) and VFS_VERSION_ORIGIN (one
# sentence: how the version was decided).

function(vfs_decide_version)
  set(source "${PROJECT_SOURCE_DIR}")
  set(project_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  set(semver "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")

  # --- The changelog: its newest section and its newest release -------------
  set(changelog "${source}/CHANGELOG.md")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
  file(READ "${changelog}" text)
  string(REPLACE "\r" "" text "\n${text}\n")
  set(date "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
  string(REGEX MATCH "\n## ([^\n]*)" unused "${text}")
  set(newest_section "${CMAKE_MATCH_1}")
  # An empty Unreleased section, as a release leaves it, does not count.
  if(newest_section STREQUAL "[Unreleased]" AND text MATCHES "\n## \\[Unreleased\\][ \t\n]*\n## ([^\n]*)")
    set(newest_section "${CMAKE_MATCH_1}")
  endif()
  set(newest_release "")
  if(text MATCHES "\n## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - ${date}\n")
    set(newest_release "${CMAKE_MATCH_1}")
  endif()

  # The version that a pre-release leads to.
  if(newest_release STREQUAL "" OR project_version VERSION_GREATER newest_release)
    set(next "${project_version}")
  elseif(project_version VERSION_EQUAL newest_release)
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\." unused "${newest_release}")
    math(EXPR minor "${CMAKE_MATCH_2} + 1")
    set(next "${CMAKE_MATCH_1}.${minor}.0")
  else()
    message(FATAL_ERROR "The VERSION of project() in CMakeLists.txt, ${project_version}, is older than the newest "
                        "release in CHANGELOG.md, ${newest_release}: set it to ${newest_release} or newer")
  endif()

  # --- git: the commit, its tag, changes ------------------------------------
  set(commit "")
  find_package(Git QUIET)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source}" rev-parse --show-toplevel HEAD
                    OUTPUT_VARIABLE out RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND out MATCHES "^([^\n]+)\n([0-9a-f]+)$")
      set(top "${CMAKE_MATCH_1}")
      set(head "${CMAKE_MATCH_2}")
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source}" real_source)
      # The work tree must be this source's own, not one that holds it (a
      # source archive unpacked inside another repository).
      if(top STREQUAL real_source)
        set(commit "${head}")
      endif()
    endif()
  endif()

  if(commit)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source}" rev-parse -q --verify "refs/tags/v${project_version}^{commit}"
                    OUTPUT_VARIABLE tagged OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(changes "(git status failed)")
    endif()
    # Configure again after a commit or a checkout.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source}" symbolic-ref -q HEAD
                    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(git_path_args --git-path HEAD --git-path packed-refs)
    if(branch)
      list(APPEND git_path_args --git-path "${branch}")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source}" rev-parse ${git_path_args}
                    OUTPUT_VARIABLE git_paths OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE "\n" ";" git_paths "${git_paths}")
    foreach(path IN LISTS git_paths)
      get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${source}")
      if(EXISTS "${path}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      endif()
    endforeach()

    string(SUBSTRING "${commit}" 0 12 short)
    # Why the commit is no release (a string, not a list: the headings hold
    # brackets).
    set(reasons "")
    if(NOT newest_section MATCHES "^\\[${project_version}\\] - ${date}$")
      string(APPEND reasons "; CHANGELOG.md's newest section is ${newest_section}, not [${project_version}] with a date")
    endif()
    if(NOT tagged STREQUAL commit)
      string(APPEND reasons "; the commit has no tag v${project_version}")
    endif()
    if(NOT changes STREQUAL "")
      string(APPEND reasons "; tracked files have changes that are not committed")
    endif()
    if(reasons)
      set(version "${next}-dev+g${short}")
      if(NOT changes STREQUAL "")
        string(APPEND version ".dirty")
      endif()
      string(SUBSTRING "${reasons}" 2 -1 reasons)
      set(origin "a pre-release of ${next}, from commit ${short}, which is no release: ${reasons}")
    else()
      set(version "${project_version}")
      set(origin "the release ${version}: commit ${short}, tagged v${version}, with its section in CHANGELOG.md")
    endif()
  elseif(EXISTS "${source}/version.txt")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}/version.txt")
    file(STRINGS "${source}/version.txt" version LIMIT_COUNT 1)
    if(NOT version MATCHES "${semver}")
      message(FATAL_ERROR "version.txt holds no version: \"${version}\"")
    endif()
    set(origin "the version of this source, from version.txt")
  else()
    set(version "${next}-dev")
    string(CONCAT origin "a pre-release of ${next}; this source is no git work tree of its own and has no "
                         "version.txt, so its commit is unknown")
  endif()

  string(REGEX MATCH "${semver}" unused "${version}")
  set(VFS_VERSION "${version}" PARENT_SCOPE)
  set(VFS_VERSION_MAJOR "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(VFS_VERSION_MINOR "${CMAKE_MATCH_2}" PARENT_SCOPE)
  set(VFS_VERSION_PATCH "${CMAKE_MATCH_3}" PARENT_SCOPE)
  # A release's version is three numbers alone.
  if(version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    set(VFS_VERSION_IS_RELEASE ON PARENT_SCOPE)
  else()
    set(VFS_VERSION_IS_RELEASE OFF PARENT_SCOPE)
  endif()
  set(VFS_VERSION_ORIGIN "${origin}" PARENT_SCOPE)
  message(STATUS "Version ${version}: ${origin}")
endfunction()

vfs_decide_version()
