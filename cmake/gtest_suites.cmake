# Run after a test program is built: registers each of its test suites as
# one ctest entry that runs the whole suite in one process, so that a suite
# whose tests share one server starts it once.
#
#   cmake -D TEST_EXECUTABLE=prog -D CTEST_FILE=out.cmake -D TEST_TIMEOUT=600
#         -D TEST_LABELS=server -P gtest_suites.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listed RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(script "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column: "Suite." or "Suite.  # TypeParam".
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TEST_TIMEOUT} LABELS ${TEST_LABELS})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
