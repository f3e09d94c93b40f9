// Tests of what only the first build has: its feature units' topology sub-units, which the
// second build replaces with a feature control per control, and the chip HALs the second build
// leaves out. The shared test program asks the build it is linked with at run time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "hal/UsbHalKind.h"
#include "host/BuildEntry.h"

inline bool IsSecondBuild() { return std::string_view(testbed::BuildName()) == "Korvel_Tamsin"; }

// The chip HALs the second build does not contain (its factory serves their devices as class
// devices).
inline constexpr UsbHalKind kHalsNotInSecondBuild[] = {UsbHalKind::Hal7J17, UsbHalKind::Hal7J14, UsbHalKind::Hal7J29,
                                                       UsbHalKind::Hal352T};
inline bool BuildHasHal(UsbHalKind kind) {
  return !IsSecondBuild() || std::find(std::begin(kHalsNotInSecondBuild), std::end(kHalsNotInSecondBuild), kind) ==
                                 std::end(kHalsNotInSecondBuild);
}

#define SKIP_IN_SECOND_BUILD(why) \
    if (IsSecondBuild()) GTEST_SKIP() << (why)
