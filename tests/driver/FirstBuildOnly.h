// Tests of what only the first build has: its feature units' topology sub-units, which the
// second build replaces with a feature control per control. The shared test program asks the
// build it is linked with at run time.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "host/BuildEntry.h"

inline bool IsSecondBuild() { return std::string_view(testbed::BuildName()) == "Korvel_Tamsin"; }

#define SKIP_IN_SECOND_BUILD(why) \
    if (IsSecondBuild()) GTEST_SKIP() << (why)
