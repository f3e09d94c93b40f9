/*
 * Approximates a float square root without a divide: the top five mantissa bits pick two
 * neighbouring roots in kRoots, the low 18 bits interpolate between them, and the exponent is
 * halved and put back.
 */
#include "effects/FastSqrtF.h"

#include <cstdint>
#include <cstring>

namespace {

// sqrt(1 + k / 32), k = 0..32.
constexpr float kRoots[33] = {1.0f,        1.01550484f, 1.03077638f, 1.045825f,   1.06066012f, 1.07529068f, 1.08972478f,
                              1.10397005f, 1.11803401f, 1.1319232f,  1.14564395f, 1.15920234f, 1.17260396f, 1.18585408f,
                              1.19895792f, 1.21192002f, 1.22474492f, 1.23743689f, 1.25f,       1.26243806f, 1.27475488f,
                              1.28695381f, 1.29903805f, 1.31101108f, 1.32287562f, 1.33463478f, 1.34629118f, 1.35784757f,
                              1.36930645f, 1.38067007f, 1.39194107f, 1.40312147f, 1.41421354f};

constexpr float kRootTwo = 1.4142135f;
constexpr float kFractionScale = 1.0f / 262144.0f;  // 2^-18

}  // namespace

float FastSqrtF(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const int32_t biased = static_cast<int32_t>((bits >> 23) & 0xFF);
  // A set sign bit, a biased exponent of 0 (zero or denormal) or of 255 (infinity or NaN) all give
  // 0.
  if ((bits >> 31) != 0 || biased == 0 || biased == 0xFF) return 0.0f;
  const int32_t exponent = biased - 127;
  const uint32_t k = (bits >> 18) & 0x1F;
  const float t = static_cast<float>(bits & 0x3FFFF) * kFractionScale;
  const float s = (1.0f - t) * kRoots[k] + t * kRoots[k + 1];

  uint32_t sBits;
  std::memcpy(&sBits, &s, sizeof(sBits));
  const int32_t halved = exponent >= 0 ? exponent / 2 : -((1 - exponent) / 2);  // floor(e / 2)
  // s lies in 1..1.4142, so only its mantissa is kept under the halved exponent, and an odd
  // exponent leaves one factor of sqrt(2) for the return. For 2.0, the exponent is 1, halved is 0
  // and s is 1.0, giving 1.0 x 1.4142.
  const uint32_t resultBits = (static_cast<uint32_t>(halved + 127) << 23) | (sBits & 0x7FFFFF);
  float result;
  std::memcpy(&result, &resultBits, sizeof(result));
  return (exponent & 1) != 0 ? result * kRootTwo : result;
}
