// Names the second build gives shared classes (the boolean base unit is CBooleanBaseUnit here)
// and the chip HALs it leaves out.
#pragma once

// No 7J17, 7J14, 7J29 or 352T HAL: the factory serves those devices as class devices, and the
// 7J families' folders are not compiled into this build.
#define KORVEL_BUILD_HAS_7J_AND_352T_CHIPS 0

#define KORVEL_BOOLEAN_BASE_UNIT_NAME "CBooleanBaseUnit"

class COnOffBaseUnit;
using CBooleanBaseUnit = COnOffBaseUnit;
