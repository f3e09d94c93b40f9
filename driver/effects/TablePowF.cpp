// 10^x from the integer part (repeated x10 or /10) and a 201-entry table of 10^(k/200) for the
// fraction; 2^x from a 16-entry table of the rounded exponent. Safe at any IRQL.
#include "TablePowF.h"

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

long RoundHalfAway(double v) { return static_cast<long>(v < 0 ? v - 0.5 : v + 0.5); }

// The repeated division ends at 0 well before the exponent's magnitude runs out.
constexpr long kMaxDecades = 400;

}  // namespace

float TablePowF(float base, float exponent) {
  if (base == 10.0f) {
    double x = exponent;
    long whole = static_cast<long>(x);  // toward zero
    double fraction = x - static_cast<double>(whole);
    if (x < 0 && fraction != 0.0) {
      fraction += 1.0;
      --whole;
    }
    long k = RoundHalfAway(fraction * 200.0);
    if (k > 200) k = 200;
    if (k < 0) k = 0;
    double result = Tables().Tenths[k];
    const long steps = whole < 0 ? -whole : whole;
    for (long i = 0; i < steps && i < kMaxDecades && result != 0.0; ++i)
      result = whole > 0 ? result * 10.0 : result / 10.0;
    if (steps >= kMaxDecades && whole < 0) result = 0.0;
    return static_cast<float>(result);
  }
  if (base == 2.0f) {
    const long k = RoundHalfAway(exponent);
    return (k >= 0 && k < 16) ? static_cast<float>(Tables().Twos[k]) : 0.0f;
  }
  return 0.0f;
}
