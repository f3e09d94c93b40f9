/*
 * Hands the testbed the linked driver's entry point and build name.
 */
#include "BuildEntry.h"

#include "adapter/Adapter.h"

namespace testbed {
PDRIVER_INITIALIZE BuildDriverEntry() { return DriverEntry; }
const char* BuildName() { return KORVEL_BUILD_NAME; }
}  // namespace testbed
