# Helpers that keep every package's CMake file short: a module is one folder of sources that
# becomes one static library; a test folder becomes one GoogleTest program.
include_guard(GLOBAL)

# GTK, GLib and WebKit keep process-lifetime allocations that LeakSanitizer reports at exit;
# desktop tests run with leak detection off (address and UB checks stay on).
set(PF_DESKTOP_TEST_ENV "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")

set(PF_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# The sanitizer build is compiled by clang, the others by g++; clang fails on warning names it does
# not know, so the g++ ones below are given to g++ only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12's flow-based warnings give false positives at -O2 (inside libstdc++ and coroutine
  # frames); they stay warnings instead of failing the build.
  list(APPEND PF_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized
    -Wno-error=mismatched-new-delete -Wno-error=array-bounds -Wno-error=stringop-overflow)
  # A unity build includes .cpp files into one another, so g++ takes their file-local types for a
  # header's and warns about every coroutine frame that holds one.
  if(CMAKE_UNITY_BUILD)
    list(APPEND PF_WARNINGS -Wno-subobject-linkage)
  endif()
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 19 reports libstdc++ 12's own call of the deprecated std::get_temporary_buffer inside
  # every std::stable_sort, system header or not (LLVM issue 76515). The g++ builds keep
  # reporting this code's own uses of deprecated functions.
  list(APPEND PF_WARNINGS -Wno-deprecated-declarations)
endif()

# Backend sources live in folders named for their system: a "posix" folder builds everywhere but
# Windows, a "win32" folder only there.
function(pf_backend_filter var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "/posix/")
  else()
    list(FILTER ${var} EXCLUDE REGEX "/win32/")
  endif()
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()

# pf_module(<target> DIR <folder> [INCLUDE <public include dir>] [DEPS <targets...>] [PRIVATE_DEPS ...])
function(pf_module target)
  cmake_parse_arguments(M "" "DIR;INCLUDE" "DEPS;PRIVATE_DEPS;DEFS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR}/*.cpp")
  pf_backend_filter(srcs)
  if(NOT M_INCLUDE)
    set(M_INCLUDE "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${M_INCLUDE}
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR}")
    target_compile_options(${target} PRIVATE ${PF_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(M_DEFS)
      target_compile_definitions(${target} PUBLIC ${M_DEFS})
    endif()
  else()
    # A module whose sources have not landed yet still exists so that its users configure.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${M_INCLUDE})
    target_link_libraries(${target} INTERFACE ${M_DEPS} ${M_PRIVATE_DEPS})
  endif()
endfunction()

# pf_tests(<target> DIR <folder> DEPS <targets...> [ENVIRONMENT <VAR=value...>]
#          [PROPERTIES <ctest properties...>]): every *.cpp in the folder, one program; each of
# its test suites one ctest entry with these properties.
function(pf_tests target)
  cmake_parse_arguments(T "" "DIR" "DEPS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT PF_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/*.cpp")
  pf_backend_filter(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${PF_WARNINGS})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}")
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    PF_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PF_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PF_REALDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/realdata")
  if(CMAKE_CROSSCOMPILING)
    # Nothing built here runs here: the cases are listed when ctest runs on the target system.
    set(props TIMEOUT 300 ${T_PROPERTIES})
    if(T_ENVIRONMENT)
      list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    return()
  endif()
  # One ctest entry per suite rather than per case: a sanitized program's start and exit (ASan
  # registers about a million globals, mostly UBSan's records, and LeakSanitizer scans them all at
  # exit) cost more than most cases do. A failing entry's output names the failing cases.
  set(prop_text "TIMEOUT 600")
  set(pairs ${T_PROPERTIES})
  while(pairs)
    list(POP_FRONT pairs key value)
    string(APPEND prop_text " ${key} [==[${value}]==]")
  endwhile()
  if(T_ENVIRONMENT)
    string(JOIN ";" env ${T_ENVIRONMENT})
    string(APPEND prop_text " ENVIRONMENT [==[${env}]==]")
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(WRITE "${base}_suite_props.cmake" "set(PF_SUITE_PROPS [===[${prop_text}]===])\n")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>" -DNAME=${target}
      "-DDIR=${CMAKE_CURRENT_BINARY_DIR}" "-DPROPS=${base}_suite_props.cmake"
      "-DOUT=${base}_suites.cmake" -P "${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake"
    VERBATIM)
  file(WRITE "${base}_include.cmake"
    "if(EXISTS [==[${base}_suites.cmake]==])\n"
    "  include([==[${base}_suites.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# pf_bench(<target> SOURCES <files...> DEPS <targets...>)
function(pf_bench target)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PF_BUILD_BENCH)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_compile_options(${target} PRIVATE ${PF_WARNINGS})
  target_link_libraries(${target} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# pf_program(<target> SOURCES <files...> DEPS <targets...>)
function(pf_program target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${P_SOURCES})
  target_compile_options(${target} PRIVATE ${PF_WARNINGS})
  target_link_libraries(${target} PRIVATE ${P_DEPS})
endfunction()
