# The libraries of a Windows build: the ones scripts/build-windows-deps cross-built into
# PF_WINDOWS_PREFIX, header-only ones copied there from Debian's -dev packages, and the system's
# own facilities where they replace a library (CNG for hashing, Schannel inside libcurl).
include_guard(GLOBAL)

if(NOT PF_WINDOWS_PREFIX)
  message(FATAL_ERROR "configure with -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake")
endif()
include_directories(SYSTEM "${PF_WINDOWS_PREFIX}/include")
# Windows 10 and later; no min/max macros from <windows.h> in code shared with Linux.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)

find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)

find_package(SQLite3 REQUIRED)
# The application's libraries come only with PF_WINDOWS_APP_LIBS=1 (scripts/build-windows-deps);
# without them the tree still configures and only the programs that need them fail to link.
find_package(yaml-cpp CONFIG QUIET)
find_package(CURL CONFIG QUIET)
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl INTERFACE IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES INTERFACE_LINK_LIBRARIES pf_libcurl_not_built)
endif()
# The static archive, so programs need no zlib1.dll.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(PF_SOCKET_LIBS ws2_32 mswsock)
set(PF_CRYPTO_LIBS bcrypt)

# cpp-httplib header-only, without OpenSSL (nothing the tests serve is HTTPS).
add_library(pf_httplib INTERFACE)
target_compile_definitions(pf_httplib INTERFACE CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
target_link_libraries(pf_httplib INTERFACE PkgConfig::BROTLI ZLIB::ZLIB Threads::Threads
  ${PF_SOCKET_LIBS} crypt32)

# Under Wine the build machine's files are on drive Z:; programs told a build path at compile
# time (tests starting the kit's games) get it in that form.
if(CMAKE_CROSSCOMPILING)
  set(PF_HOST_DRIVE "Z:")
endif()
