# Headset control: the bindings are tested against the stand-in SDK modules, loaded through
# dlopen exactly as the service loads the vendor libraries.
set(korvel_headset_standins AbVlorSDK yar_ecd_api AbVlorSDK_without_AbFreeData AbVlorSDK_without_AbPlayAudio
    yar_ecd_api_without_setDeviceProperty)
target_compile_definitions(service_tests PRIVATE KORVEL_STANDIN_SDK_DIR="${KORVEL_STANDIN_SDK_DIR}")
add_dependencies(service_tests ${korvel_headset_standins})
