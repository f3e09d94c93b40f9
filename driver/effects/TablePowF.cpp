// 10^y from the integer part (repeated x10 or /10) and a 201-entry table of 10^(k/200) for the
// fraction (0.1 dB when y is decibels / 20); 2^y from a 16-entry table of the rounded exponent.
#include "effects/TablePowF.h"

#include <cmath>

namespace {

struct PowerTables {
  double Tenths[201];
  double Twos[16];

  PowerTables() {
    for (int k = 0; k <= 200; ++k) Tenths[k] = std::pow(10.0, k / 200.0);
    for (int k = 0; k < 16; ++k) Twos[k] = std::ldexp(1.0, k);
  }
};

const PowerTables& Tables() {
  static const PowerTables tables;
  return tables;
}

// Beyond this many decades the repeated step has long reached infinity or 0.
constexpr double kMaxDecades = 400.0;

double PowerOfTen(double y) {
  if (y >= kMaxDecades) return HUGE_VAL;
  if (y <= -kMaxDecades) return 0.0;
  const LONG whole = static_cast<LONG>(y);  // toward zero
  const double fraction = y - whole;
  if (y >= 0) {
    double v = Tables().Tenths[RoundToInt(fraction * 200.0)];
    for (LONG i = 0; i < whole; ++i) v *= 10.0;
    return v;
  }
  double v = Tables().Tenths[RoundToInt((fraction + 1.0) * 200.0)];
  for (LONG i = 0; i < 1 - whole; ++i) v /= 10.0;
  return v;
}

double PowerOfTwo(double y) {
  if (!(y > -0.5 && y < 15.5)) return 0.0;
  const LONG k = RoundToInt(y);
  return k >= 0 && k < 16 ? Tables().Twos[k] : 0.0;
}

}  // namespace

LONG RoundToInt(double value) { return static_cast<LONG>(value >= 0 ? value + 0.5 : value - 0.5); }

double TablePow(double base, double exponent) {
  if (base == 2.0) return PowerOfTwo(exponent);
  if (base == 10.0) return std::isnan(exponent) ? 0.0 : PowerOfTen(exponent);
  return 0.0;
}

float TablePowF(float base, float exponent) { return static_cast<float>(TablePow(base, exponent)); }
