# The lighting tests are a program of their own: it links the recording hidapi stand-in in
# place of the library, so keyboards are scripted and every report is seen.
add_library(korvel_hid_recorder OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/hid_recorder.cpp)
target_include_directories(korvel_hid_recorder PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(korvel_hid_recorder PUBLIC korvel_service)

file(GLOB_RECURSE rhythm_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/*_test.cpp)
add_executable(rhythm_tests ${rhythm_test_sources})
target_include_directories(rhythm_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(rhythm_tests PRIVATE korvel_hid_recorder korvel_service GTest::gtest_main GTest::gmock)
gtest_discover_tests(rhythm_tests TEST_PREFIX "rhythm." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
