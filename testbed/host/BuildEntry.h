// The driver build a testbed is linked with.
#pragma once

#include <wdm.h>

namespace testbed {
PDRIVER_INITIALIZE BuildDriverEntry();
const char* BuildName();
}  // namespace testbed
