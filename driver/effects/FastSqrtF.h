// FastSqrtF: square root from a 33-entry table of sqrt(1 + k/32), interpolated over the low
// mantissa bits, with the exponent halved. 0.0 for zero, negative, denormal, infinite or NaN
// input. Safe at any IRQL.
#pragma once

float FastSqrtF(float value);
