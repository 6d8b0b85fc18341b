# Run after a GoogleTest program is built: lists its suites and writes the CTest file that
# registers one entry per suite, "<program>:<suite>", which runs that suite's cases in one process.
# cmake -DPROGRAM=<exe> -DNAME=<program> -DDIR=<working folder> -DPROPS=<file setting
#       PF_SUITE_PROPS> -DOUT=<ctest file> -P GTestSuites.cmake
include("${PROPS}")
# Listing needs no leak check: the GTK programs keep process-lifetime allocations.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${DIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${errors}")
endif()
# Suite lines start at the margin ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."); their cases
# are indented below them. A suite line this does not read would leave its cases out of every
# entry, so it fails the build.
string(REGEX REPLACE "^Running main\\(\\) from [^\n]*\n" "" rest "${listing}")
string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*" heads "${rest}")
set(text "")
set(count 0)
foreach(head IN LISTS heads)
  if(NOT head MATCHES "^\n?([A-Za-z0-9_/]+)\\.(  #.*)?$")
    message(FATAL_ERROR "${PROGRAM}: suite line not read: ${head}")
  endif()
  set(suite "${CMAKE_MATCH_1}")
  string(APPEND text "add_test([==[${NAME}:${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${NAME}:${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] ${PF_SUITE_PROPS})\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no tests:\n${listing}")
endif()
# Written whole and then renamed: ctest never reads half a file.
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
