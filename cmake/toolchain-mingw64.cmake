# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::jthread need). The libraries Debian ships only for Linux are built for this
# target by scripts/build-windows-deps into PF_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PF_WINDOWS_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PF_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PF_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PF_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${PF_WINDOWS_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PF_WINDOWS_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PF_WINDOWS_PREFIX)
  if(DEFINED ENV{PF_WINDOWS_PREFIX})
    set(PF_WINDOWS_PREFIX "$ENV{PF_WINDOWS_PREFIX}")
  else()
    get_filename_component(PF_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix"
      ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again; they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PF_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${PF_WINDOWS_TRIPLE} "${PF_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${PF_WINDOWS_PREFIX}")

# pkg-config must see only the cross-built libraries, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${PF_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs carry their C and C++ runtimes, so they run without DLLs beside them (also under Wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The GNU linker takes about ten seconds over each test program, lld a fraction of one. mingw-w64's
# g++ keeps the linker it was built with (its -fuse-ld=lld looks only beside that one), so its link
# step is handed to lld through -wrapper.
find_program(PF_LD_LLD ld.lld)
if(PF_LD_LLD)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -wrapper ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link,${PF_LD_LLD}")
endif()
# Test programs and code generators run through Wine on the build machine.
find_program(PF_WINE wine)
if(PF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PF_WINE}")
endif()
