# Run after a test executable is linked (cmake -P): writes OUTPUT, the CTest file that registers
# each GoogleTest suite of EXECUTABLE as one test. A suite runs in one process, since starting a
# sanitizer-instrumented test executable costs about half a second, more than most tests take.
# Suites named *LongTest (real engine programs, real service processes, kill tests) are labelled
# "long" and carry a high cost, so that `ctest -j` starts them first.
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed: ${status}")
endif()
# Parameter comments may hold anything; suites are the unindented lines ending in a dot.
string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
string(REPLACE ";" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND text "add_test([=[${suite}]=] [=[${EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n")
    if(suite MATCHES "LongTest$")
      string(APPEND text "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT 1200 LABELS long COST 1000)\n")
    else()
      string(APPEND text "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT 300)\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUTPUT} "${text}")
