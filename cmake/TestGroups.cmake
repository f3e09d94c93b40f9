# korvel_add_test_groups(TARGET PREFIX <prefix> TIMEOUT <seconds> [PROPERTIES <name> <value>...])
# registers a GoogleTest program with ctest as one entry per test suite, <prefix><suite>, which
# runs the suite's tests in one process: a program of this size takes longer to start than most
# of its tests take to run. test_groups.py lists the suites after each build and runs each entry;
# a failing test is named in the entry's output, and a crash in one test still lets the others
# run and report. TIMEOUT is what one test may take (the entry's own grows with its tests).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KORVEL_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_groups.py)

function(korvel_add_test_groups target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "PROPERTIES" ${ARGN})
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${KORVEL_TEST_GROUPS_SCRIPT} discover $<TARGET_FILE:${target}> ${tests_file}
            ${ARG_PREFIX} ${ARG_TIMEOUT} ${ARG_PROPERTIES}
    BYPRODUCTS ${tests_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n  include(\"${tests_file}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
