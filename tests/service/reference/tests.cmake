# The API reference (docs/api.md) held to the code: its routes and forms against the route
# table and the records, its examples against the running stage.
target_compile_definitions(service_tests PRIVATE KORVEL_API_REFERENCE="${CMAKE_SOURCE_DIR}/docs/api.md"
  KORVEL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
korvel_service_blackbox(api_examples ${CMAKE_CURRENT_LIST_DIR}/api_examples_test.sh)
korvel_service_blackbox(api_info_keys ${CMAKE_CURRENT_LIST_DIR}/api_info_keys_test.sh)
