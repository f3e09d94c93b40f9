#pragma once
// The code the second headset SDK demands as the last argument of every export and at
// offset 896 of the device record. The stand-in SDK keeps its own copy, so a wrong value
// here fails the route tests.
#include <cstdint>

namespace korvelServe::service::zarn::yar_driver {

inline constexpr std::uint32_t kSdkCode = 0x5A524E01;

}  // namespace korvelServe::service::zarn::yar_driver
