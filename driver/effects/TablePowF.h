// Table-based power of the effects library: 10^x and 2^x from small tables, in double precision.
#pragma once

float TablePowF(float base, float exponent);
