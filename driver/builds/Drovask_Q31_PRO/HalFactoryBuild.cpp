// This build picks its HAL with the first factory's tables.
#include "UsbHalFactory.h"

const UsbHalFactoryTables& UsbHalBuildTables() { return UsbHalFirstBuildTables; }
