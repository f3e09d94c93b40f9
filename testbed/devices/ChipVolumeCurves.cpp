/*
 * Holds fixed volume curves for named chips and maps a register value to the attenuation the chip
 * applies, by linear interpolation between the curve's points.
 */
#include "ChipVolumeCurves.h"

namespace testbed {
namespace {

// Turns 1/256 dB units into dB: -512 gives -2.0.
constexpr double kStepsPerDb = 256;

// register, heard: the register falls 1 dB a row, the chip follows its curve to about -32.4 dB
// and silences at its last step.
constexpr VolumeCurvePoint k7J14Curve[] = {
    {0, 0},         {-256, -192},   {-512, -256},    {-768, -320},   {-1024, -386},  {-1280, -455},  {-1536, -527},
    {-1792, -599},  {-2048, -676},  {-2304, -752},   {-2560, -835},  {-2816, -916},  {-3072, -1006}, {-3328, -1096},
    {-3584, -1193}, {-3840, -1290}, {-4096, -1395},  {-4352, -1503}, {-4608, -1618}, {-4864, -1736}, {-5120, -1866},
    {-5376, -1999}, {-5632, -2145}, {-5888, -2296},  {-6144, -2465}, {-6400, -2637}, {-6656, -2816}, {-6912, -3046},
    {-7168, -3277}, {-7424, -3533}, {-7680, -3840},  {-7936, -4198}, {-8192, -4582}, {-8448, -5120}, {-8704, -5767},
    {-8960, -6707}, {-9216, -8294}, {-9472, -32768},
};

// register, heard: 1 dB a row to -36 dB, then the chip's floor; below the floor it is silent.
constexpr VolumeCurvePoint k7J17Curve[] = {
    {0, 0},         {-256, -62},    {-512, -128},   {-768, -192},    {-1024, -263},  {-1280, -331},  {-1536, -402},
    {-1792, -477},  {-2048, -556},  {-2304, -638},  {-2560, -717},   {-2816, -804},  {-3072, -894},  {-3328, -989},
    {-3584, -1088}, {-3840, -1188}, {-4096, -1298}, {-4352, -1411},  {-4608, -1529}, {-4864, -1657}, {-5120, -1785},
    {-5376, -1920}, {-5632, -2082}, {-5888, -2240}, {-6144, -2420},  {-6400, -2612}, {-6656, -2816}, {-6912, -3072},
    {-7168, -3303}, {-7424, -3584}, {-7680, -3917}, {-7936, -4301},  {-8192, -4788}, {-8448, -5402}, {-8704, -6221},
    {-8960, -7578}, {-9216, -8500}, {-9728, -8832}, {-9728, -32768},
};

struct NamedCurve {
  std::string_view chip;
  VolumeCurve curve;
};
// Looked up by exact name; each curve is a span over one of the static tables above.
constexpr NamedCurve kCurves[] = {{"7J14", k7J14Curve}, {"7J17", k7J17Curve}};

}  // namespace

std::optional<VolumeCurve> FindVolumeCurve(std::string_view chip) {
  for (const NamedCurve& named : kCurves) {
    if (named.chip == chip) return named.curve;
  }
  return std::nullopt;
}

double HeardDb(VolumeCurve curve, int16_t reg) {
  // Without points the register is its own level: -512 reads as -2 dB.
  if (curve.empty()) return reg / kStepsPerDb;
  // At or above the first point, the first point's level holds.
  if (reg >= curve.front().reg) return curve.front().heard / kStepsPerDb;
  for (size_t k = 1; k < curve.size(); ++k) {
    const VolumeCurvePoint& upper = curve[k - 1];
    const VolumeCurvePoint& lower = curve[k];
    // The first pair whose lower point is at or below reg brackets it. A register value listed
    // twice makes a step: values at it stop at the first of the two, and values below pass both
    // pairs, so t never divides by zero.
    if (reg < lower.reg) continue;
    // With points {0, 0} and {-256, -512}, reg -128 gives t = 0.5 and -256, which is -1 dB.
    const double t = (double(upper.reg) - reg) / (double(upper.reg) - lower.reg);
    return (upper.heard + t * (double(lower.heard) - upper.heard)) / kStepsPerDb;
  }
  // Below the last point, the last point's level holds.
  return curve.back().heard / kStepsPerDb;
}

}  // namespace testbed
