// Table-based powers of the effects library: 10^y and 2^y from small tables, in double
// precision, with a float front end. Any other base, a base-2 exponent whose rounded value is
// outside 0..15, and an exponent that is not a number give 0.0. Safe at any IRQL.
#pragma once

#include <wdm.h>

double TablePow(double base, double exponent);
float TablePowF(float base, float exponent);

// Rounded half away from zero; the value must fit an int32.
LONG RoundToInt(double value);
