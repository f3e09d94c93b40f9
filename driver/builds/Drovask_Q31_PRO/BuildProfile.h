// Names the first build gives shared classes in its traces, and the chip HALs it has.
#pragma once

#define KORVEL_BUILD_HAS_7J_AND_352T_CHIPS 1

#define KORVEL_BOOLEAN_BASE_UNIT_NAME "COnOffBaseUnit"
