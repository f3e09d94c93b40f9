# The lighting tests are a program of their own: it links the recording hidapi stand-in in
# place of the library, so keyboards are scripted and every report is seen.
add_library(korvel_hid_recorder OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/hid_recorder.cpp)
add_library(korvel_lighting_components OBJECT ${CMAKE_CURRENT_LIST_DIR}/support/components.cpp)
target_link_libraries(korvel_lighting_components PUBLIC korvel_service)
target_include_directories(korvel_hid_recorder PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(korvel_hid_recorder PUBLIC korvel_service)

file(GLOB_RECURSE rhythm_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/*_test.cpp)
add_executable(rhythm_tests ${rhythm_test_sources})
korvel_test_precompile(rhythm_tests ${KORVEL_SERVICE_TEST_PCH})
target_include_directories(rhythm_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(rhythm_tests PRIVATE korvel_hid_recorder korvel_lighting_components korvel_service GTest::gtest_main GTest::gmock)
korvel_add_test_groups(rhythm_tests PREFIX "rhythm." TIMEOUT 120)

# The service with recorded keyboards, for the end-to-end tests of the rhythm routes.
add_executable(korvelServe_recorded_keyboards ${CMAKE_CURRENT_LIST_DIR}/../support/serve_on_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/recorded_keyboards_from_env.cpp)
target_link_libraries(korvelServe_recorded_keyboards PRIVATE korvel_hid_recorder korvel_service)
add_dependencies(rhythm_tests korvelServe_recorded_keyboards)
target_compile_definitions(rhythm_tests PRIVATE
  KORVEL_RECORDED_SERVICE="$<TARGET_FILE:korvelServe_recorded_keyboards>")
target_compile_definitions(rhythm_tests PRIVATE
  KORVEL_UDEV_RULES="${CMAKE_SOURCE_DIR}/service/udev/70-korvel-keyboards.rules")

# Through the real hidapi and a virtual device on /dev/uhid; skips where uhid is missing.
add_executable(rhythm_uhid_tests ${CMAKE_CURRENT_LIST_DIR}/uhid/uhid_keyboard.cpp)
target_link_libraries(rhythm_uhid_tests PRIVATE korvel_service GTest::gtest_main)
korvel_add_test_groups(rhythm_uhid_tests PREFIX "rhythm." TIMEOUT 60)

# Hundreds of concurrent starts and stops against the service with the real HID library.
korvel_service_blackbox(rhythm_concurrent_runs ${CMAKE_CURRENT_LIST_DIR}/blackbox/concurrent_runs_test.sh)
