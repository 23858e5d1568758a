# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, the
# "-posix" variants (their thread model is the one std::thread and
# GoogleTest need).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Every executable is linked statically (C++ runtime, libgcc, winpthreads),
# so it imports only DLLs that come with Windows itself.
#
# The header-only libraries (CLI11, utfcpp, tl::expected) come from the host's Debian
# packages. The host's /usr/include must not be on the cross compiler's
# include path, where its C library headers would shadow mingw-w64's, so
# only the library folders are made visible: as symbolic links in a
# folder of the build tree (VFS_CROSS_ROOT/include), which is searched as an
# extra root of the target system. Libraries built for the target (such as
# GoogleTest) can be installed into that root as well.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VFS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VFS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VFS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VFS_MINGW_TRIPLE}-windres)

if(NOT VFS_CROSS_ROOT)
  set(VFS_CROSS_ROOT "${CMAKE_BINARY_DIR}/cross-root")
endif()
set(VFS_CROSS_ROOT "${VFS_CROSS_ROOT}" CACHE PATH "Extra root of the target system, in the build tree")
# Try-compile projects of CMake read this file again; they get the setting
# but leave the links alone.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VFS_CROSS_ROOT)

if(NOT CMAKE_IN_TRY_COMPILE)
  file(MAKE_DIRECTORY "${VFS_CROSS_ROOT}/include")
  foreach(header_dir CLI utf8cpp tl)
    if(IS_DIRECTORY "/usr/include/${header_dir}" AND NOT EXISTS "${VFS_CROSS_ROOT}/include/${header_dir}")
      file(CREATE_LINK "/usr/include/${header_dir}" "${VFS_CROSS_ROOT}/include/${header_dir}" SYMBOLIC)
    endif()
  endforeach()
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VFS_MINGW_TRIPLE} "${VFS_CROSS_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# --no-insert-timestamp: the PE header's link time stays 0, so that linking
# the same objects again gives the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
