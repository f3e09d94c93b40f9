// Names the first build gives shared classes in its traces.
#pragma once

#define KORVEL_BOOLEAN_BASE_UNIT_NAME "COnOffBaseUnit"
