# Run by CTest before the tests: one test for each GoogleTest suite of PROGRAM, its cases
# in one process; or with EACH_CASE one for each case, for cases that take seconds each,
# which two cores then run side by side. Read from the program as it is built now.
#   PROGRAM     the test program
#   TIMEOUT     seconds a test may take
#   EACH_CASE   true for a test a case
#   COST_PER_CASE  what a case costs, 1 for a case of milliseconds
if(NOT EXISTS "${PROGRAM}")
    get_filename_component(name "${PROGRAM}" NAME)
    add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
    return()
endif()
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${status}")
endif()
# A parameter's printed value may hold a ';', CMake's list separator.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# Longer tests first: CTest starts them by cost. A suite costs its count of cases; a case
# of a program whose cases take seconds each costs more than any suite.
set(tests "")
foreach(line IN LISTS lines)
    # A suite's line starts in the first column ("Cases/PlanConversionTest."); its cases'
    # lines are indented, a parameter's value after a '#'.
    if(line MATCHES "^([^ #][^ ]*)\\.")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND tests "${suite}")
        set(cost_${suite} 0)
    elseif(line MATCHES "^  ([^ ]+)")
        if(EACH_CASE)
            list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
            set("cost_${suite}.${CMAKE_MATCH_1}" 500)
        endif()
        math(EXPR cost_${suite} "${cost_${suite}} + ${COST_PER_CASE}")
    endif()
endforeach()
foreach(test IN LISTS tests)
    if(EACH_CASE AND NOT test MATCHES "\\.")
        continue()
    endif()
    if(test MATCHES "\\.")
        add_test("${test}" "${PROGRAM}" "--gtest_filter=${test}")
    else()
        add_test("${test}" "${PROGRAM}" "--gtest_filter=${test}.*")
    endif()
    set_tests_properties("${test}" PROPERTIES TIMEOUT ${TIMEOUT} COST ${cost_${test}})
endforeach()
