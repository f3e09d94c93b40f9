// PCM <-> float conversions and (de)interleaving. Each loop body is branch-free (selects only)
// so that the compiler vectorises it, at the CPU's width where a kernel says so; packed 24-bit
// samples, the 32-bit quantiser and the 2- and 8-channel layouts are moved with SSE2, and the
// packed samples and the 8-channel layout eight at a time with AVX2 on a CPU that has it.
// Packed 24-bit 7.1 frames and planar float convert in one pass each way on AVX2.
#include <ipps.h>

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ipps_dispatch.h"

namespace {

// 2^-scaleFactor, from its exponent bits where it is a normal double (every call a stream
// makes, which then pays for no library call), else from std::ldexp.
template <typename F>
F ScaleOf(int scaleFactor) {
  constexpr int kBias = 1023;
  if (scaleFactor > -kBias && scaleFactor < kBias) {
    return static_cast<F>(std::bit_cast<double>(static_cast<uint64_t>(kBias - scaleFactor) << 52));
  }
  return static_cast<F>(std::ldexp(1.0, -scaleFactor));
}

// Saturates to [lo, hi]; NaN becomes 0 so silence, not full scale, comes out of a bad block.
template <typename F>
F Saturate(F v, F lo, F hi) {
  v = (v == v) ? v : F(0);
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

// Round half to even of an already saturated value, independent of the MXCSR rounding mode.
// Comparisons are 0/1 arithmetic so that the compiler turns them into vector masks.
template <typename F, typename I>
I RoundNearEven(F v) {
  const I t = static_cast<I>(v);  // toward zero
  const F d = v - static_cast<F>(t);
  const I odd = t & 1;
  const I up = static_cast<I>(d > F(0.5)) | (static_cast<I>(d == F(0.5)) & odd);
  const I down = static_cast<I>(d < F(-0.5)) | (static_cast<I>(d == F(-0.5)) & odd);
  return t + up - down;
}

template <typename F, typename I>
I Quantise(F v, F lo, F hi, IppRoundMode rnd) {
  v = Saturate(v, lo, hi);
  return rnd == ippRndNear ? RoundNearEven<F, I>(v) : static_cast<I>(v);
}

bool BadArgs(const void* a, const void* b) { return a == nullptr || b == nullptr; }

// Packed 24-bit samples move four at a time: 12 bytes against four 32-bit lanes of an SSE2
// register (the x86-64 baseline, so no dispatch). A group's wide load and store touch the two
// bytes after it, so the last two groups of a buffer take the byte path.
constexpr int kPackedGroup = 4;
constexpr int kPackedGroupBytes = 12;
constexpr int kTailGroups = 2;

Ipp32s Unpack24(const Ipp8u* s) {
  const uint32_t v = static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16;
  return static_cast<Ipp32s>(v << 8) >> 8;
}

void Pack24(Ipp32s v, Ipp8u* d) {
  d[0] = static_cast<Ipp8u>(v);
  d[1] = static_cast<Ipp8u>(v >> 8);
  d[2] = static_cast<Ipp8u>(v >> 16);
}

// Sign-extends the 24-bit fields at bits 0 and 24 of each 64-bit lane into 32-bit lanes.
__m128i UnpackGroup(const Ipp8u* src) {
  const __m128i pairs = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 6)));
  const __m128i even = _mm_srai_epi32(_mm_slli_epi32(pairs, 8), 8);
  const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(_mm_srli_epi64(pairs, 24), 8), 8);
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(3, 1, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(3, 1, 2, 0)));
}

// The low 24 bits of each 32-bit lane, as 12 contiguous bytes (and two bytes of zeros after).
void PackGroup(__m128i values, Ipp8u* dst) {
  const __m128i fields = _mm_and_si128(values, _mm_set1_epi32(0x00FFFFFF));
  const __m128i pairs =
      _mm_or_si128(_mm_and_si128(fields, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(_mm_srli_epi64(fields, 32), 24));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), pairs);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 6), _mm_unpackhi_epi64(pairs, pairs));
}

// Two groups a step on AVX2: a lane permute gives each 128-bit half the 12 bytes of its group,
// which the byte shuffles below then move as they do for one group. A step's 32-byte load and
// store reach eight bytes past it, inside the buffer (see above). Return the groups done.
constexpr int kWideGroups = 2;

IPP_AVX2 int UnpackWide24(const Ipp8u* src, Ipp32f* dst, int groups) {
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  int g = 0;
  for (; g + kWideGroups <= groups; g += kWideGroups) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + kPackedGroupBytes * g));
    const __m256i values =
        _mm256_srai_epi32(_mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, halves), spread), 8);
    _mm256_storeu_ps(dst + kPackedGroup * g, _mm256_cvtepi32_ps(values));
  }
  return g;
}

IPP_AVX2 inline __attribute__((always_inline)) __m256i QuantiseWide24(const Ipp32f* src, __m256 scale) {
  __m256 v = _mm256_mul_ps(_mm256_loadu_ps(src), scale);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-8388608.0f)), _mm256_set1_ps(8388607.0f));
  return _mm256_cvtps_epi32(v);
}

IPP_AVX2 int PackWide24(const Ipp32f* src, Ipp8u* dst, int groups, Ipp32f scale) {
  const __m256 scales = _mm256_set1_ps(scale);
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i joined = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  int g = 0;
  for (; g + kWideGroups <= groups; g += kWideGroups) {
    const __m256i fields = _mm256_shuffle_epi8(QuantiseWide24(src + kPackedGroup * g, scales), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kPackedGroupBytes * g),
                        _mm256_permutevar8x32_epi32(fields, joined));
  }
  return g;
}

// With a byte shuffle (AVX2 CPUs have it) a group is one load, one shuffle and one shift: each
// sample's three bytes go to the top of its lane, and the arithmetic shift sign-extends them.
// The 16-byte load and store reach four bytes past the group, inside the buffer (see above);
// packing takes the low three bytes of each lane back, as PackGroup does.
IPP_AVX2 void UnpackGroups24(const Ipp8u* src, Ipp32f* dst, int groups) {
  const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  for (int g = UnpackWide24(src, dst, groups); g < groups; ++g) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kPackedGroupBytes * g));
    const __m128i values = _mm_srai_epi32(_mm_shuffle_epi8(bytes, spread), 8);
    _mm_storeu_ps(dst + kPackedGroup * g, _mm_cvtepi32_ps(values));
  }
}

// Four floats times scale, NaN as 0, saturated to 24 bits and rounded to nearest (ties to
// even): the caller holds the MXCSR at round-to-nearest (RoundToNearestScope).
__m128i QuantiseGroup24(const Ipp32f* src, __m128 scale) {
  __m128 v = _mm_mul_ps(_mm_loadu_ps(src), scale);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-8388608.0f)), _mm_set1_ps(8388607.0f));
  return _mm_cvtps_epi32(v);
}

IPP_AVX2 void PackGroups24(const Ipp32f* src, Ipp8u* dst, int groups, __m128 scale) {
  const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (int g = PackWide24(src, dst, groups, _mm_cvtss_f32(scale)); g < groups; ++g) {
    const __m128i values = _mm_shuffle_epi8(QuantiseGroup24(src + kPackedGroup * g, scale), gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + kPackedGroupBytes * g), values);
  }
}

// The same for 16 bits, rounded as rnd asks; the saturated values pack without change.
__m128i QuantiseGroup16(const Ipp32f* src, __m128 scale, IppRoundMode rnd) {
  __m128 v = _mm_mul_ps(_mm_loadu_ps(src), scale);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
  return rnd == ippRndNear ? _mm_cvtps_epi32(v) : _mm_cvttps_epi32(v);
}

// QuantiseGroup16 eight lanes wide.
IPP_AVX2 __m256i QuantiseWide16(const Ipp32f* src, __m256 scale, IppRoundMode rnd) {
  __m256 v = _mm256_mul_ps(_mm256_loadu_ps(src), scale);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  return rnd == ippRndNear ? _mm256_cvtps_epi32(v) : _mm256_cvttps_epi32(v);
}

// Sixteen samples a step; the 256-bit pack works per 128-bit half, so the quarters are put back
// in order. Returns the samples done.
IPP_AVX2 int NarrowWide16(const Ipp32f* src, Ipp16s* dst, int len, Ipp32f scale, IppRoundMode rnd) {
  constexpr int kStep = 16;
  const __m256 scales = _mm256_set1_ps(scale);
  int done = 0;
  for (; done + kStep <= len; done += kStep) {
    const __m256i packed = _mm256_packs_epi32(QuantiseWide16(src + done, scales, rnd),
                                              QuantiseWide16(src + done + kStep / 2, scales, rnd));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done),
                        _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return done;
}

// Round-to-nearest for the vector conversions that round as `rnd` asks, whatever mode the
// caller runs in; the caller's MXCSR (flush and exception bits included) comes back at scope
// end. Rounding toward zero truncates without the MXCSR, so it is not even read; a caller
// already at nearest (the stream engine, every URB) pays for no MXCSR write, which serialises.
class RoundToNearestScope {
 public:
  explicit RoundToNearestScope(IppRoundMode rnd) : m_Saved(rnd == ippRndNear ? _mm_getcsr() : 0) {
    if (m_Saved & kRoundingMask) _mm_setcsr(m_Saved & ~kRoundingMask);
  }
  ~RoundToNearestScope() {
    if (m_Saved & kRoundingMask) _mm_setcsr(m_Saved);
  }
  RoundToNearestScope(const RoundToNearestScope&) = delete;
  RoundToNearestScope& operator=(const RoundToNearestScope&) = delete;

 private:
  static constexpr unsigned int kRoundingMask = 0x6000;
  unsigned int m_Saved;
};

// A float scale of 2^-scaleFactor in this range is exact, and so is every product of it with a
// 32-bit sample (no overflow, no subnormal), so float arithmetic rounds as double would.
constexpr int kExactFloatScale = 64;

bool FloatScaleIsExact(int scaleFactor) { return scaleFactor >= -kExactFloatScale && scaleFactor <= kExactFloatScale; }

IPP_VECTOR_KERNEL void Widen16(const Ipp16s* src, Ipp32f* dst, int len, Ipp32f scale) {
  for (int i = 0; i < len; ++i) dst[i] = static_cast<Ipp32f>(src[i]) * scale;
}

// Rounding the sample to float, then scaling exactly, is the double path's single rounding.
IPP_VECTOR_KERNEL void Widen32(const Ipp32s* src, Ipp32f* dst, int len, Ipp32f scale) {
  for (int i = 0; i < len; ++i) dst[i] = static_cast<Ipp32f>(src[i]) * scale;
}

// Four floats times an exact scale, NaN as 0, to 32 bits saturated: the conversion gives
// 0x80000000 for anything at or past 2^31, which the high side turns into 0x7FFFFFFF.
__m128i QuantiseGroup32(const Ipp32f* src, __m128 scale, IppRoundMode rnd) {
  __m128 v = _mm_mul_ps(_mm_loadu_ps(src), scale);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  const __m128i values = rnd == ippRndNear ? _mm_cvtps_epi32(v) : _mm_cvttps_epi32(v);
  return _mm_xor_si128(values, _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f))));
}

int WideGroups(int len) {
  const int groups = len / kPackedGroup - kTailGroups;
  return groups > 0 ? groups : 0;
}

}  // namespace

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* src, Ipp32f* dst, int len, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  Widen16(src, dst, len, ScaleOf<Ipp32f>(scaleFactor));
  return ippStsNoErr;
}

IppStatus ippsConvert_24s32f(const Ipp8u* src, Ipp32f* dst, int len) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const int groups = WideGroups(len);
  if (ipp_internal::HasAvx2()) {
    UnpackGroups24(src, dst, groups);
  } else {
    for (int g = 0; g < groups; ++g)
      _mm_storeu_ps(dst + kPackedGroup * g, _mm_cvtepi32_ps(UnpackGroup(src + kPackedGroupBytes * g)));
  }
  for (int i = groups * kPackedGroup; i < len; ++i) dst[i] = static_cast<Ipp32f>(Unpack24(src + 3 * i));
  return ippStsNoErr;
}

IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* src, Ipp32f* dst, int len, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  if (FloatScaleIsExact(scaleFactor)) {
    Widen32(src, dst, len, ScaleOf<Ipp32f>(scaleFactor));
    return ippStsNoErr;
  }
  const Ipp64f scale = ScaleOf<Ipp64f>(scaleFactor);
  for (int i = 0; i < len; ++i) dst[i] = static_cast<Ipp32f>(static_cast<Ipp64f>(src[i]) * scale);
  return ippStsNoErr;
}

IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* src, Ipp16s* dst, int len, IppRoundMode rnd, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp32f scale = ScaleOf<Ipp32f>(scaleFactor);
  const __m128 scales = _mm_set1_ps(scale);
  constexpr int kPair = 2 * kPackedGroup;
  int done = 0;
  {
    RoundToNearestScope nearest(rnd);
    if (ipp_internal::HasAvx2()) done = NarrowWide16(src, dst, len, scale, rnd);
    for (; done + kPair <= len; done += kPair) {
      const __m128i values = _mm_packs_epi32(QuantiseGroup16(src + done, scales, rnd),
                                             QuantiseGroup16(src + done + kPackedGroup, scales, rnd));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), values);
    }
  }
  for (int i = done; i < len; ++i)
    dst[i] = static_cast<Ipp16s>(Quantise<Ipp32f, Ipp32s>(src[i] * scale, -32768.0f, 32767.0f, rnd));
  return ippStsNoErr;
}

IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* src, Ipp8u* dst, int len, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp32f scale = ScaleOf<Ipp32f>(scaleFactor);
  const __m128 scales = _mm_set1_ps(scale);
  const int groups = WideGroups(len);
  {
    RoundToNearestScope nearest(ippRndNear);
    if (ipp_internal::HasAvx2()) {
      PackGroups24(src, dst, groups, scales);
    } else {
      for (int g = 0; g < groups; ++g)
        PackGroup(QuantiseGroup24(src + kPackedGroup * g, scales), dst + kPackedGroupBytes * g);
    }
  }
  for (int i = groups * kPackedGroup; i < len; ++i)
    Pack24(Quantise<Ipp32f, Ipp32s>(src[i] * scale, -8388608.0f, 8388607.0f, ippRndNear), dst + 3 * i);
  return ippStsNoErr;
}

IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* src, Ipp32s* dst, int len, IppRoundMode rnd, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp64f scale = ScaleOf<Ipp64f>(scaleFactor);
  int done = 0;
  if (FloatScaleIsExact(scaleFactor)) {
    const __m128 scales = _mm_set1_ps(static_cast<Ipp32f>(scale));
    RoundToNearestScope nearest(rnd);
    for (; done + kPackedGroup <= len; done += kPackedGroup)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), QuantiseGroup32(src + done, scales, rnd));
  }
  for (int i = done; i < len; ++i)
    dst[i] = Quantise<Ipp64f, Ipp32s>(static_cast<Ipp64f>(src[i]) * scale, -2147483648.0, 2147483647.0, rnd);
  return ippStsNoErr;
}

namespace {

// Stereo and 7.1, the engine's common layouts, move four frames at a time through registers
// (4x4 transposes for 7.1); other counts, and the last frames, take the general loop.
constexpr int kFramesPerGroup = 4;

void Deinterleave2(const Ipp32f* src, int frames, Ipp32f* d0, Ipp32f* d1) {
  int f = 0;
  for (; f + kFramesPerGroup <= frames; f += kFramesPerGroup) {
    const __m128 a = _mm_loadu_ps(src + 2 * f);
    const __m128 b = _mm_loadu_ps(src + 2 * f + 4);
    _mm_storeu_ps(d0 + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(d1 + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; f < frames; ++f) {
    d0[f] = src[2 * f];
    d1[f] = src[2 * f + 1];
  }
}

// Four rows of four, transposed in place.
void Transpose(__m128& r0, __m128& r1, __m128& r2, __m128& r3) { _MM_TRANSPOSE4_PS(r0, r1, r2, r3); }

// Eight rows of eight, transposed in place (eight frames of 7.1 to eight channel runs, and back).
IPP_AVX2 inline __attribute__((always_inline)) void Transpose8(__m256 (&r)[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

constexpr int kWideFrames = 8;

// Eight frames a step on AVX2; returns the frames done.
IPP_AVX2 int DeinterleaveWide8(const Ipp32f* src, int frames, Ipp32f* const* d) {
  int f = 0;
  for (; f + kWideFrames <= frames; f += kWideFrames) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + 8 * (f + i));
    Transpose8(r);
    for (int c = 0; c < 8; ++c) _mm256_storeu_ps(d[c] + f, r[c]);
  }
  return f;
}

IPP_AVX2 int InterleaveWide8(const Ipp32f* const* s, int frames, Ipp32f* dst) {
  int f = 0;
  for (; f + kWideFrames <= frames; f += kWideFrames) {
    __m256 r[8];
    for (int c = 0; c < 8; ++c) r[c] = _mm256_loadu_ps(s[c] + f);
    Transpose8(r);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + 8 * (f + i), r[i]);
  }
  return f;
}

void Deinterleave8(const Ipp32f* src, int frames, Ipp32f* const* d) {
  int f = ipp_internal::HasAvx2() ? DeinterleaveWide8(src, frames, d) : 0;
  for (; f + kFramesPerGroup <= frames; f += kFramesPerGroup) {
    const Ipp32f* s = src + 8 * f;
    for (int half = 0; half < 2; ++half) {
      __m128 r0 = _mm_loadu_ps(s + 4 * half), r1 = _mm_loadu_ps(s + 8 + 4 * half);
      __m128 r2 = _mm_loadu_ps(s + 16 + 4 * half), r3 = _mm_loadu_ps(s + 24 + 4 * half);
      Transpose(r0, r1, r2, r3);
      _mm_storeu_ps(d[4 * half] + f, r0);
      _mm_storeu_ps(d[4 * half + 1] + f, r1);
      _mm_storeu_ps(d[4 * half + 2] + f, r2);
      _mm_storeu_ps(d[4 * half + 3] + f, r3);
    }
  }
  for (; f < frames; ++f)
    for (int c = 0; c < 8; ++c) d[c][f] = src[8 * f + c];
}

void Interleave2(const Ipp32f* s0, const Ipp32f* s1, int frames, Ipp32f* dst) {
  int f = 0;
  for (; f + kFramesPerGroup <= frames; f += kFramesPerGroup) {
    const __m128 a = _mm_loadu_ps(s0 + f);
    const __m128 b = _mm_loadu_ps(s1 + f);
    _mm_storeu_ps(dst + 2 * f, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(dst + 2 * f + 4, _mm_unpackhi_ps(a, b));
  }
  for (; f < frames; ++f) {
    dst[2 * f] = s0[f];
    dst[2 * f + 1] = s1[f];
  }
}

void Interleave8(const Ipp32f* const* s, int frames, Ipp32f* dst) {
  int f = ipp_internal::HasAvx2() ? InterleaveWide8(s, frames, dst) : 0;
  for (; f + kFramesPerGroup <= frames; f += kFramesPerGroup) {
    Ipp32f* d = dst + 8 * f;
    for (int half = 0; half < 2; ++half) {
      __m128 r0 = _mm_loadu_ps(s[4 * half] + f), r1 = _mm_loadu_ps(s[4 * half + 1] + f);
      __m128 r2 = _mm_loadu_ps(s[4 * half + 2] + f), r3 = _mm_loadu_ps(s[4 * half + 3] + f);
      Transpose(r0, r1, r2, r3);
      _mm_storeu_ps(d + 4 * half, r0);
      _mm_storeu_ps(d + 8 + 4 * half, r1);
      _mm_storeu_ps(d + 16 + 4 * half, r2);
      _mm_storeu_ps(d + 24 + 4 * half, r3);
    }
  }
  for (; f < frames; ++f)
    for (int c = 0; c < 8; ++c) dst[8 * f + c] = s[c][f];
}

}  // namespace

IppStatus ippsDeinterleave_32f(const Ipp32f* src, int channels, int frames, Ipp32f** dst) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (channels <= 0 || frames <= 0) return ippStsSizeErr;
  for (int c = 0; c < channels; ++c) {
    if (dst[c] == nullptr) return ippStsNullPtrErr;
  }
  if (channels == 2) {
    Deinterleave2(src, frames, dst[0], dst[1]);
  } else if (channels == 8) {
    Deinterleave8(src, frames, dst);
  } else {
    for (int c = 0; c < channels; ++c) {
      Ipp32f* out = dst[c];
      for (int f = 0; f < frames; ++f) out[f] = src[f * channels + c];
    }
  }
  return ippStsNoErr;
}

IppStatus ippsInterleave_32f(const Ipp32f** src, int channels, int frames, Ipp32f* dst) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (channels <= 0 || frames <= 0) return ippStsSizeErr;
  for (int c = 0; c < channels; ++c) {
    if (src[c] == nullptr) return ippStsNullPtrErr;
  }
  if (channels == 2) {
    Interleave2(src[0], src[1], frames, dst);
  } else if (channels == 8) {
    Interleave8(src, frames, dst);
  } else {
    for (int c = 0; c < channels; ++c) {
      const Ipp32f* in = src[c];
      for (int f = 0; f < frames; ++f) dst[f * channels + c] = in[f];
    }
  }
  return ippStsNoErr;
}

namespace {

// The one-pass kernels: eight frames a step, loaded as PCM into 32-bit lanes (lanes past the
// frames' samples are ignored on the way in and zero on the way out), moved between frames and
// channels in registers, and stored as PCM.
constexpr int kMaxFrameChannels = 8;
constexpr int kLaneBytes = 32;

// How a frame's samples of one PCM width enter 32-bit lanes and leave them.
template <int Bits>
struct FrameLanes;

template <>
struct FrameLanes<16> {
  static constexpr int kSampleBytes = 2;
  static constexpr int kReach = 16;
  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Load(const Ipp8u* frame) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame)));
  }
  static IPP_AVX2 inline __attribute__((always_inline)) void Store(__m256i values, Ipp8u* frame) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(frame),
                     _mm_packs_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)));
  }
  // As ippsConvert_32f16s_Sfs: NaN as 0, saturated, rounded as rnd asks.
  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Quantise(__m256 v, IppRoundMode rnd) {
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
    return rnd == ippRndNear ? _mm256_cvtps_epi32(v) : _mm256_cvttps_epi32(v);
  }
};

template <>
struct FrameLanes<24> {
  static constexpr int kSampleBytes = 3;
  static constexpr int kReach = 32;
  // Each 128-bit half gets the 12 bytes of its four samples with a lane permute, then each
  // sample's three bytes go to the top of its lane and the arithmetic shift sign-extends them.
  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Load(const Ipp8u* frame) {
    const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame)), halves);
    return _mm256_srai_epi32(_mm256_shuffle_epi8(bytes, spread), 8);
  }
  static IPP_AVX2 inline __attribute__((always_inline)) void Store(__m256i values, Ipp8u* frame) {
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i joined = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(values, gather), joined));
  }
  // As ippsConvert_32f24s_Sfs, the caller holding round-to-nearest: saturated with NaN kept (min
  // and max return their second operand for a NaN), which converts to 0x80000000, whose low 24
  // bits are the 0 a NaN becomes.
  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Quantise(__m256 v, IppRoundMode) {
    v = _mm256_min_ps(_mm256_set1_ps(8388607.0f), _mm256_max_ps(_mm256_set1_ps(-8388608.0f), v));
    return _mm256_cvtps_epi32(v);
  }
};

template <>
struct FrameLanes<32> {
  static constexpr int kSampleBytes = 4;
  static constexpr int kReach = 32;
  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Load(const Ipp8u* frame) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame));
  }
  static IPP_AVX2 inline __attribute__((always_inline)) void Store(__m256i values, Ipp8u* frame) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame), values);
  }
  // As ippsConvert_32f32s_Sfs with an exact scale: NaN as 0, and anything at or past 2^31,
  // which converts to 0x80000000, turned into 0x7FFFFFFF.
  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Quantise(__m256 v, IppRoundMode rnd) {
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    const __m256i values = rnd == ippRndNear ? _mm256_cvtps_epi32(v) : _mm256_cvttps_epi32(v);
    return _mm256_xor_si256(values, _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ)));
  }
};

// The lanes of `bytes` bytes of samples at `at` (the rest of the register is ignored), or their
// store: a load or store of the register's reach where the buffer goes on past it, through a
// copy at its end.
template <int Bits>
IPP_AVX2 inline __attribute__((always_inline)) __m256i LoadLanes(const Ipp8u* at, const Ipp8u* end, int bytes) {
  using Lanes = FrameLanes<Bits>;
  if (end - at >= Lanes::kReach) return Lanes::Load(at);
  alignas(kLaneBytes) Ipp8u last[kLaneBytes] = {};
  std::memcpy(last, at, static_cast<size_t>(bytes));
  return Lanes::Load(last);
}

template <int Bits>
IPP_AVX2 inline __attribute__((always_inline)) void StoreLanes(__m256i values, Ipp8u* at, const Ipp8u* end, int bytes) {
  using Lanes = FrameLanes<Bits>;
  if (end - at >= Lanes::kReach) return Lanes::Store(values, at);
  alignas(kLaneBytes) Ipp8u last[kLaneBytes];
  Lanes::Store(values, last);
  std::memcpy(at, last, static_cast<size_t>(bytes));
}

// An odd channel count's eight frames as `Channels` registers of eight consecutive samples:
// register r's lane k is sample 8r + k, channel (8r + k) % Channels. The count has no factor in
// common with eight, so each channel has one sample in each lane across the registers: blends
// (immediate masks, no lane crossing) gather a channel into one register, and one lane permute
// puts its frames in order; back, the inverse permute and the same blends. A register a frame
// would fill only three, five or seven of its eight lanes and take eight loads and a transpose.
template <int Channels>
struct OddLayout {
  static constexpr int ChannelAt(int r, int k) { return (kWideFrames * r + k) % Channels; }
  static constexpr int FrameAt(int r, int k) { return (kWideFrames * r + k) / Channels; }
  // The lanes of register r that hold channel c.
  static constexpr int Lanes(int c, int r) {
    int mask = 0;
    for (int k = 0; k < kWideFrames; ++k) mask |= ChannelAt(r, k) == c ? 1 << k : 0;
    return mask;
  }
  // The frame of channel c at lane k once gathered (the register that holds c at k gives it).
  static constexpr int GatheredFrame(int c, int k) {
    for (int r = 0; r < Channels; ++r) {
      if (ChannelAt(r, k) == c) return FrameAt(r, k);
    }
    return 0;
  }
  struct Permutes {
    alignas(32) int32_t toFrameOrder[Channels][kWideFrames];  // lane of each frame, gathered
    alignas(32) int32_t toGathered[Channels][kWideFrames];    // frame of each gathered lane
  };
  static constexpr Permutes MakePermutes() {
    Permutes p{};
    for (int c = 0; c < Channels; ++c) {
      for (int k = 0; k < kWideFrames; ++k) {
        p.toGathered[c][k] = GatheredFrame(c, k);
        p.toFrameOrder[c][GatheredFrame(c, k)] = k;
      }
    }
    return p;
  }
  static constexpr Permutes kPermutes = MakePermutes();

  static IPP_AVX2 inline __attribute__((always_inline)) __m256i Permute(const int32_t (&lanes)[kWideFrames]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
  }
  // Channel C gathered from the sample registers `from`, each lane from the register holding C
  // there; and register R of samples spread from the gathered channels `from`.
  template <int C, int... R>
  static IPP_AVX2 inline __attribute__((always_inline)) __m256 Gather(const __m256 (&from)[8],
                                                                      std::integer_sequence<int, R...>) {
    __m256 gathered = from[0];
    ((gathered = _mm256_blend_ps(gathered, from[R + 1], (std::integral_constant<int, Lanes(C, R + 1)>::value))), ...);
    return gathered;
  }
  template <int R, int... C>
  static IPP_AVX2 inline __attribute__((always_inline)) __m256 Spread(const __m256 (&from)[8],
                                                                      std::integer_sequence<int, C...>) {
    __m256 spread = from[0];
    ((spread = _mm256_blend_ps(spread, from[C + 1], (std::integral_constant<int, Lanes(C + 1, R)>::value))), ...);
    return spread;
  }
  template <int... C>
  static IPP_AVX2 inline __attribute__((always_inline)) void ToChannels(__m256 (&r)[8],
                                                                        std::integer_sequence<int, C...>) {
    using Rest = std::make_integer_sequence<int, Channels - 1>;
    const __m256 gathered[] = {Gather<C>(r, Rest())...};
    ((r[C] = _mm256_permutevar8x32_ps(gathered[C], Permute(kPermutes.toFrameOrder[C]))), ...);
  }
  template <int... R>
  static IPP_AVX2 inline __attribute__((always_inline)) void ToFrames(__m256 (&r)[8],
                                                                      std::integer_sequence<int, R...>) {
    using Rest = std::make_integer_sequence<int, Channels - 1>;
    ((r[R] = _mm256_permutevar8x32_ps(r[R], Permute(kPermutes.toGathered[R]))), ...);
    const __m256 spread[] = {Spread<R>(r, Rest())...};
    ((r[R] = spread[R]), ...);
  }
};

// Eight frames of `Channels` samples to a register a channel and back: one register, one
// channel (mono); four frames a register (stereo) through even and odd lanes; two frames a
// register (four channels) through 4x4 transposes in each half and a permute that puts the
// frames in order; registers of consecutive samples for three, five and seven channels
// (OddLayout); a register of lanes a frame (six and eight channels) through the 8x8 transpose.
template <int Channels>
struct FrameGroup {
  static constexpr bool kOdd = Channels == 3 || Channels == 5 || Channels == 7;
  static constexpr int kRegisters = Channels <= 2 || Channels == 4 || kOdd ? Channels : kWideFrames;
  static constexpr int kSamplesPerRegister = kWideFrames * Channels / kRegisters;

  static IPP_AVX2 inline __attribute__((always_inline)) void ToChannels(__m256 (&r)[8]) {
    if constexpr (Channels == 1) {
    } else if constexpr (kOdd) {
      OddLayout<Channels>::ToChannels(r, std::make_integer_sequence<int, Channels>());
    } else if constexpr (Channels == 2) {
      const __m256 left = _mm256_shuffle_ps(r[0], r[1], _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 right = _mm256_shuffle_ps(r[0], r[1], _MM_SHUFFLE(3, 1, 3, 1));
      r[0] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(left), _MM_SHUFFLE(3, 1, 2, 0)));
      r[1] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(right), _MM_SHUFFLE(3, 1, 2, 0)));
    } else if constexpr (Channels == 4) {
      Transpose4InHalves(r);
      const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      for (int c = 0; c < 4; ++c) r[c] = _mm256_permutevar8x32_ps(r[c], inOrder);
    } else {
      Transpose8(r);
    }
  }

  static IPP_AVX2 inline __attribute__((always_inline)) void ToFrames(__m256 (&r)[8]) {
    if constexpr (Channels == 1) {
    } else if constexpr (kOdd) {
      OddLayout<Channels>::ToFrames(r, std::make_integer_sequence<int, Channels>());
    } else if constexpr (Channels == 2) {
      const __m256 low = _mm256_unpacklo_ps(r[0], r[1]);
      const __m256 high = _mm256_unpackhi_ps(r[0], r[1]);
      r[0] = _mm256_permute2f128_ps(low, high, 0x20);
      r[1] = _mm256_permute2f128_ps(low, high, 0x31);
    } else if constexpr (Channels == 4) {
      const __m256i evenThenOdd = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
      for (int c = 0; c < 4; ++c) r[c] = _mm256_permutevar8x32_ps(r[c], evenThenOdd);
      Transpose4InHalves(r);
    } else {
      Transpose8(r);
    }
  }

 private:
  static IPP_AVX2 inline __attribute__((always_inline)) void Transpose4InHalves(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    r[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  }
};

// One group of eight frames. Where every register's load or store of the group stays inside the
// frames (all but the last group or two of a buffer) it takes no per-register check.
template <int Bits, int Channels>
struct GroupMove {
  using Group = FrameGroup<Channels>;
  using Lanes = FrameLanes<Bits>;
  static constexpr int kFrameBytes = Channels * Lanes::kSampleBytes;
  static constexpr int kRegisterBytes = Group::kSamplesPerRegister * Lanes::kSampleBytes;
  static constexpr int kReach = (Group::kRegisters - 1) * kRegisterBytes + Lanes::kReach;

  template <bool kInside>
  static IPP_AVX2 inline __attribute__((always_inline)) void ToChannels(const Ipp8u* group, const Ipp8u* end,
                                                                        Ipp32f* const* dst, int f, __m256 scales) {
    __m256 r[8];
    for (int i = 0; i < Group::kRegisters; ++i) {
      const Ipp8u* at = group + i * kRegisterBytes;
      const __m256i lanes = kInside ? Lanes::Load(at) : LoadLanes<Bits>(at, end, kRegisterBytes);
      r[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), scales);
    }
    Group::ToChannels(r);
    for (int c = 0; c < Channels; ++c) _mm256_storeu_ps(dst[c] + f, r[c]);
  }

  template <bool kInside>
  static IPP_AVX2 inline __attribute__((always_inline)) void ToFrames(const Ipp32f* const* src, int f, Ipp8u* group,
                                                                      const Ipp8u* end, __m256 scales,
                                                                      IppRoundMode rnd) {
    __m256 r[8];
    for (int c = 0; c < Group::kRegisters; ++c) r[c] = c < Channels ? _mm256_loadu_ps(src[c] + f) : _mm256_setzero_ps();
    Group::ToFrames(r);
    for (int i = 0; i < Group::kRegisters; ++i) {
      const __m256i values = Lanes::Quantise(_mm256_mul_ps(r[i], scales), rnd);
      Ipp8u* at = group + i * kRegisterBytes;
      if (kInside) {
        Lanes::Store(values, at);
      } else {
        StoreLanes<Bits>(values, at, end, kRegisterBytes);
      }
    }
  }
};

// The kernels hold the channels' runs apart from the caller's pointer array: a vector store may
// alias anything, so the compiler would load every pointer again for each group.
template <typename Run, int Channels>
struct HeldRuns {
  explicit HeldRuns(Run* const* runs) {
    for (int c = 0; c < Channels; ++c) at[c] = runs[c];
  }
  Run* at[Channels];
};

// Mono is planar as it lies: a step converts four groups. Steps whose loads or stores stay
// inside the frames; returns the frames done.
constexpr int kMonoGroups = 4;

template <int Bits>
struct MonoStep {
  using Lanes = FrameLanes<Bits>;
  static constexpr int kFrames = kMonoGroups * kWideFrames;
  static constexpr int kGroupBytes = kWideFrames * Lanes::kSampleBytes;
  static constexpr int kReach = (kMonoGroups - 1) * kGroupBytes + Lanes::kReach;
  static constexpr int kReachFrames = (kReach + Lanes::kSampleBytes - 1) / Lanes::kSampleBytes;
};

template <int Bits>
IPP_AVX2 inline __attribute__((always_inline)) int WidenMono(const Ipp8u* src, int frames, Ipp32f* dst, __m256 scales) {
  using Step = MonoStep<Bits>;
  int f = 0;
  for (; f + Step::kReachFrames <= frames; f += Step::kFrames) {
    const Ipp8u* at = src + static_cast<size_t>(f) * Step::Lanes::kSampleBytes;
    for (int g = 0; g < kMonoGroups; ++g) {
      const __m256i lanes = Step::Lanes::Load(at + g * Step::kGroupBytes);
      _mm256_storeu_ps(dst + f + g * kWideFrames, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), scales));
    }
  }
  return f;
}

template <int Bits>
IPP_AVX2 inline __attribute__((always_inline)) int NarrowMono(const Ipp32f* src, int frames, Ipp8u* dst, __m256 scales,
                                                              IppRoundMode rnd) {
  using Step = MonoStep<Bits>;
  int f = 0;
  for (; f + Step::kReachFrames <= frames; f += Step::kFrames) {
    Ipp8u* at = dst + static_cast<size_t>(f) * Step::Lanes::kSampleBytes;
    for (int g = 0; g < kMonoGroups; ++g) {
      const __m256 values = _mm256_mul_ps(_mm256_loadu_ps(src + f + g * kWideFrames), scales);
      Step::Lanes::Store(Step::Lanes::Quantise(values, rnd), at + g * Step::kGroupBytes);
    }
  }
  return f;
}

// Whole groups of eight frames; returns the frames done.
template <int Bits, int Channels>
IPP_AVX2 int DeinterleaveFrames(const Ipp8u* src, int frames, Ipp32f* const* dst, Ipp32f scale) {
  using Move = GroupMove<Bits, Channels>;
  const Ipp8u* const end = src + static_cast<size_t>(frames) * Move::kFrameBytes;
  const __m256 scales = _mm256_set1_ps(scale);
  const HeldRuns<Ipp32f, Channels> runs(dst);
  int f = 0;
  if constexpr (Channels == 1) f = WidenMono<Bits>(src, frames, runs.at[0], scales);
  for (; f + kWideFrames <= frames; f += kWideFrames) {
    const Ipp8u* group = src + static_cast<size_t>(f) * Move::kFrameBytes;
    if (end - group < Move::kReach) break;
    Move::template ToChannels<true>(group, end, runs.at, f, scales);
  }
  for (; f + kWideFrames <= frames; f += kWideFrames)
    Move::template ToChannels<false>(src + static_cast<size_t>(f) * Move::kFrameBytes, end, runs.at, f, scales);
  return f;
}

// The caller holds the MXCSR at round-to-nearest (RoundToNearestScope).
template <int Bits, int Channels>
IPP_AVX2 int InterleaveFrames(const Ipp32f* const* src, int frames, Ipp8u* dst, Ipp32f scale, IppRoundMode rnd) {
  using Move = GroupMove<Bits, Channels>;
  const Ipp8u* const end = dst + static_cast<size_t>(frames) * Move::kFrameBytes;
  const __m256 scales = _mm256_set1_ps(scale);
  const HeldRuns<const Ipp32f, Channels> runs(src);
  int f = 0;
  if constexpr (Channels == 1) f = NarrowMono<Bits>(runs.at[0], frames, dst, scales, rnd);
  for (; f + kWideFrames <= frames; f += kWideFrames) {
    Ipp8u* group = dst + static_cast<size_t>(f) * Move::kFrameBytes;
    if (end - group < Move::kReach) break;
    Move::template ToFrames<true>(runs.at, f, group, end, scales, rnd);
  }
  for (; f + kWideFrames <= frames; f += kWideFrames)
    Move::template ToFrames<false>(runs.at, f, dst + static_cast<size_t>(f) * Move::kFrameBytes, end, scales, rnd);
  return f;
}

// Stereo 16-bit, what nearly every headset streams: a frame is one 32-bit lane, left in its low
// half and right in its high half, so eight frames are one register and the channels part by
// shifts alone (no shuffle between lanes), and join back by a mask, a shift and an or. The
// samples' bytes are read and written exactly, so no step needs a copy at the buffer's end.
template <>
IPP_AVX2 int DeinterleaveFrames<16, 2>(const Ipp8u* src, int frames, Ipp32f* const* dst, Ipp32f scale) {
  const __m256 scales = _mm256_set1_ps(scale);
  const HeldRuns<Ipp32f, 2> runs(dst);
  int f = 0;
  for (; f + kWideFrames <= frames; f += kWideFrames) {
    const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * static_cast<size_t>(f)));
    const __m256i left = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16);
    const __m256i right = _mm256_srai_epi32(pairs, 16);
    _mm256_storeu_ps(runs.at[0] + f, _mm256_mul_ps(_mm256_cvtepi32_ps(left), scales));
    _mm256_storeu_ps(runs.at[1] + f, _mm256_mul_ps(_mm256_cvtepi32_ps(right), scales));
  }
  return f;
}

template <>
IPP_AVX2 int InterleaveFrames<16, 2>(const Ipp32f* const* src, int frames, Ipp8u* dst, Ipp32f scale, IppRoundMode rnd) {
  const __m256 scales = _mm256_set1_ps(scale);
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const HeldRuns<const Ipp32f, 2> runs(src);
  int f = 0;
  for (; f + kWideFrames <= frames; f += kWideFrames) {
    const __m256i left = FrameLanes<16>::Quantise(_mm256_mul_ps(_mm256_loadu_ps(runs.at[0] + f), scales), rnd);
    const __m256i right = FrameLanes<16>::Quantise(_mm256_mul_ps(_mm256_loadu_ps(runs.at[1] + f), scales), rnd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<size_t>(f)),
                        _mm256_or_si256(_mm256_and_si256(left, low), _mm256_slli_epi32(right, 16)));
  }
  return f;
}

// The kernels of one width by channel count.
template <int Bits>
struct FrameKernels {
  using Deinterleave = int (*)(const Ipp8u*, int, Ipp32f* const*, Ipp32f);
  using Interleave = int (*)(const Ipp32f* const*, int, Ipp8u*, Ipp32f, IppRoundMode);
  static constexpr Deinterleave kDeinterleave[kMaxFrameChannels + 1] = {
      nullptr,
      DeinterleaveFrames<Bits, 1>,
      DeinterleaveFrames<Bits, 2>,
      DeinterleaveFrames<Bits, 3>,
      DeinterleaveFrames<Bits, 4>,
      DeinterleaveFrames<Bits, 5>,
      DeinterleaveFrames<Bits, 6>,
      DeinterleaveFrames<Bits, 7>,
      DeinterleaveFrames<Bits, 8>,
  };
  static constexpr Interleave kInterleave[kMaxFrameChannels + 1] = {
      nullptr,
      InterleaveFrames<Bits, 1>,
      InterleaveFrames<Bits, 2>,
      InterleaveFrames<Bits, 3>,
      InterleaveFrames<Bits, 4>,
      InterleaveFrames<Bits, 5>,
      InterleaveFrames<Bits, 6>,
      InterleaveFrames<Bits, 7>,
      InterleaveFrames<Bits, 8>,
  };
};

bool HasFrameKernel(int channels) { return channels >= 1 && channels <= kMaxFrameChannels && ipp_internal::HasAvx2(); }

IppStatus CheckFrames(const void* packed, const void* const* channels, int count, int frames, const void* buffer) {
  if (BadArgs(packed, channels) || buffer == nullptr) return ippStsNullPtrErr;
  if (count <= 0 || frames <= 0) return ippStsSizeErr;
  for (int c = 0; c < count; ++c) {
    if (channels[c] == nullptr) return ippStsNullPtrErr;
  }
  return ippStsNoErr;
}

// The channels from frame `from` on: the kernels run whole groups of eight frames only.
template <typename Channel>
Channel* const* FromFrame(Channel* const* channels, int count, int from, Channel** moved) {
  if (from == 0) return channels;
  for (int c = 0; c < count; ++c) moved[c] = channels[c] + from;
  return moved;
}

// The separate conversions of each width, which the frames the kernels leave take through the
// caller's buffer; every kernel gives their bits.
IppStatus WidenRun(int bits, const Ipp8u* src, Ipp32f* dst, int len, int scaleFactor) {
  switch (bits) {
    case 16:
      return ippsConvert_16s32f_Sfs(reinterpret_cast<const Ipp16s*>(src), dst, len, scaleFactor);
    case 24: {
      const IppStatus status = ippsConvert_24s32f(src, dst, len);
      return status == ippStsNoErr ? ippsMulC_32f_I(ScaleOf<Ipp32f>(scaleFactor), dst, len) : status;
    }
    default:
      return ippsConvert_32s32f_Sfs(reinterpret_cast<const Ipp32s*>(src), dst, len, scaleFactor);
  }
}

IppStatus NarrowRun(int bits, const Ipp32f* src, Ipp8u* dst, int len, IppRoundMode rnd, int scaleFactor) {
  switch (bits) {
    case 16:
      return ippsConvert_32f16s_Sfs(src, reinterpret_cast<Ipp16s*>(dst), len, rnd, scaleFactor);
    case 24:
      return ippsConvert_32f24s_Sfs(src, dst, len, scaleFactor);
    default:
      return ippsConvert_32f32s_Sfs(src, reinterpret_cast<Ipp32s*>(dst), len, rnd, scaleFactor);
  }
}

// The 32-bit kernels scale in float, which is exact only for some factors.
bool KernelScaleIsExact(int bits, int scaleFactor) { return bits != 32 || FloatScaleIsExact(scaleFactor); }

template <int Bits>
IppStatus DeinterleavePcm(const Ipp8u* src, int channels, int frames, Ipp32f** dst, int scaleFactor, Ipp32f* buffer) {
  if (IppStatus s = CheckFrames(src, reinterpret_cast<const void* const*>(dst), channels, frames, buffer)) return s;
  const int done = HasFrameKernel(channels) && KernelScaleIsExact(Bits, scaleFactor)
                       ? FrameKernels<Bits>::kDeinterleave[channels](src, frames, dst, ScaleOf<Ipp32f>(scaleFactor))
                       : 0;
  if (done == frames) return ippStsNoErr;
  const Ipp8u* rest = src + FrameLanes<Bits>::kSampleBytes * done * channels;
  if (channels == 1) return WidenRun(Bits, rest, dst[0] + done, frames - done, scaleFactor);
  const int samples = (frames - done) * channels;
  Ipp32f* moved[kMaxFrameChannels];
  if (IppStatus s = WidenRun(Bits, rest, buffer, samples, scaleFactor)) return s;
  return ippsDeinterleave_32f(buffer, channels, frames - done,
                              const_cast<Ipp32f**>(FromFrame(dst, channels, done, moved)));
}

template <int Bits>
IppStatus InterleavePcm(const Ipp32f** src, int channels, int frames, Ipp8u* dst, IppRoundMode rnd, int scaleFactor,
                        Ipp32f* buffer) {
  if (IppStatus s = CheckFrames(dst, reinterpret_cast<const void* const*>(src), channels, frames, buffer)) return s;
  int done = 0;
  if (HasFrameKernel(channels) && KernelScaleIsExact(Bits, scaleFactor)) {
    RoundToNearestScope nearest(rnd);
    done = FrameKernels<Bits>::kInterleave[channels](src, frames, dst, ScaleOf<Ipp32f>(scaleFactor), rnd);
  }
  if (done == frames) return ippStsNoErr;
  Ipp8u* rest = dst + FrameLanes<Bits>::kSampleBytes * done * channels;
  if (channels == 1) return NarrowRun(Bits, src[0] + done, rest, frames - done, rnd, scaleFactor);
  const Ipp32f* moved[kMaxFrameChannels];
  if (IppStatus s = ippsInterleave_32f(const_cast<const Ipp32f**>(FromFrame(src, channels, done, moved)), channels,
                                       frames - done, buffer))
    return s;
  return NarrowRun(Bits, buffer, rest, (frames - done) * channels, rnd, scaleFactor);
}

}  // namespace

IppStatus ippsDeinterleave_16s32f_Sfs(const Ipp16s* src, int channels, int frames, Ipp32f** dst, int scaleFactor,
                                      Ipp32f* buffer) {
  return DeinterleavePcm<16>(reinterpret_cast<const Ipp8u*>(src), channels, frames, dst, scaleFactor, buffer);
}

IppStatus ippsDeinterleave_24s32f_Sfs(const Ipp8u* src, int channels, int frames, Ipp32f** dst, int scaleFactor,
                                      Ipp32f* buffer) {
  return DeinterleavePcm<24>(src, channels, frames, dst, scaleFactor, buffer);
}

IppStatus ippsDeinterleave_32s32f_Sfs(const Ipp32s* src, int channels, int frames, Ipp32f** dst, int scaleFactor,
                                      Ipp32f* buffer) {
  return DeinterleavePcm<32>(reinterpret_cast<const Ipp8u*>(src), channels, frames, dst, scaleFactor, buffer);
}

IppStatus ippsInterleave_32f16s_Sfs(const Ipp32f** src, int channels, int frames, Ipp16s* dst, IppRoundMode rnd,
                                    int scaleFactor, Ipp32f* buffer) {
  return InterleavePcm<16>(src, channels, frames, reinterpret_cast<Ipp8u*>(dst), rnd, scaleFactor, buffer);
}

IppStatus ippsInterleave_32f24s_Sfs(const Ipp32f** src, int channels, int frames, Ipp8u* dst, int scaleFactor,
                                    Ipp32f* buffer) {
  return InterleavePcm<24>(src, channels, frames, dst, ippRndNear, scaleFactor, buffer);
}

IppStatus ippsInterleave_32f32s_Sfs(const Ipp32f** src, int channels, int frames, Ipp32s* dst, IppRoundMode rnd,
                                    int scaleFactor, Ipp32f* buffer) {
  return InterleavePcm<32>(src, channels, frames, reinterpret_cast<Ipp8u*>(dst), rnd, scaleFactor, buffer);
}
