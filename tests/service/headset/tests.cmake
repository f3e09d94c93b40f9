# Headset control: the bindings are tested against the stand-in SDK modules, loaded through
# dlopen exactly as the service loads the vendor libraries, and the routes through curl
# against korvelServe running with those modules in its working folder.
set(korvel_headset_standins AbVlorSDK yar_ecd_api AbVlorSDK_without_AbFreeData AbVlorSDK_without_AbPlayAudio
    yar_ecd_api_without_setDeviceProperty)
target_sources(service_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/service_process.cpp)
target_compile_definitions(service_tests PRIVATE KORVEL_STANDIN_SDK_DIR="${KORVEL_STANDIN_SDK_DIR}"
  KORVEL_SERVE_ON_PORT="$<TARGET_FILE:korvelServe_on_port>")
add_dependencies(service_tests ${korvel_headset_standins} korvelServe_on_port)
# The routes against korvelServe with the stand-ins staged beside it, as the service finds them.
korvel_service_blackbox(sdk_storage_failure ${CMAKE_CURRENT_LIST_DIR}/storage_failure_test.sh)
korvel_service_blackbox(brisel_concurrent_writers ${CMAKE_CURRENT_LIST_DIR}/brisel_concurrent_writers_test.sh)
korvel_service_blackbox(sdk_damaged_state ${CMAKE_CURRENT_LIST_DIR}/damaged_state_test.sh)
korvel_service_blackbox(sdk_kill_while_writing ${CMAKE_CURRENT_LIST_DIR}/kill_while_writing_test.sh)
korvel_service_blackbox(sdk_two_services_one_state ${CMAKE_CURRENT_LIST_DIR}/two_services_one_state_test.sh)
korvel_service_blackbox(sdk_durable_save ${CMAKE_CURRENT_LIST_DIR}/durable_save_test.sh)
korvel_service_blackbox(sdk_other_user_lock ${CMAKE_CURRENT_LIST_DIR}/other_user_lock_test.sh)
korvel_service_blackbox(sdk_standin_examples ${CMAKE_CURRENT_LIST_DIR}/standin_examples_test.sh)
korvel_service_blackbox(other_user_queue ${CMAKE_CURRENT_LIST_DIR}/other_user_queue_test.sh)
