// Names the second build gives shared classes: the boolean base unit is CBooleanBaseUnit here.
#pragma once

#define KORVEL_BOOLEAN_BASE_UNIT_NAME "CBooleanBaseUnit"

class COnOffBaseUnit;
using CBooleanBaseUnit = COnOffBaseUnit;
