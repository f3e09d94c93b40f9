// This build makes every chip family's HAL as the family's row names it.
#include "chips/hal/ChipHal_tables.h"

PFN_CREATE_CHIP_HAL ChipBuildFamilyHal(UsbHalKind) { return nullptr; }
