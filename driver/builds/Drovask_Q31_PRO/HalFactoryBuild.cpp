// This build picks its HAL with the first factory's tables.
#include "factory/UsbHalFactory.h"

const UsbHalFactoryTables& UsbHalBuildTables() { return UsbHalFirstBuildTables; }
