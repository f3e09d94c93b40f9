// Vector arithmetic on float buffers.
#include <ipps.h>

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "ipps_dispatch.h"

namespace {

IppStatus Check(const void* a, const void* b, int len) {
  if (a == nullptr || b == nullptr) return ippStsNullPtrErr;
  return len <= 0 ? ippStsSizeErr : ippStsNoErr;
}

IppStatus Check(const void* a, int len) { return Check(a, a, len); }

// The extreme of a buffer, four lanes at a time. Every lane starts from src[0] and takes a
// value only when Wins(value, lane) holds, as the scalar loop does, so a NaN is never taken and
// a NaN at src[0] stays the answer.
template <typename Wins, typename WinsWide>
Ipp32f Extreme(const Ipp32f* src, int len, Wins wins, WinsWide winsWide) {
  __m128 lanes = _mm_set1_ps(src[0]);
  int i = 0;
  for (; i + 4 <= len; i += 4) lanes = winsWide(_mm_loadu_ps(src + i), lanes);
  alignas(16) Ipp32f lane[4];
  _mm_store_ps(lane, lanes);
  Ipp32f m = lane[0];
  for (int k = 1; k < 4; ++k) m = wins(lane[k], m) ? lane[k] : m;
  for (; i < len; ++i) m = wins(src[i], m) ? src[i] : m;
  return m;
}

// The element-wise loops, one per operation, at the CPU's vector width.
IPP_VECTOR_KERNEL void Scale(const Ipp32f* src, Ipp32f value, Ipp32f* dst, int len) {
  for (int i = 0; i < len; ++i) dst[i] = src[i] * value;
}

IPP_VECTOR_KERNEL void MultiplyInPlace(const Ipp32f* src, Ipp32f* srcDst, int len) {
  for (int i = 0; i < len; ++i) srcDst[i] *= src[i];
}

IPP_VECTOR_KERNEL void Sum(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  for (int i = 0; i < len; ++i) dst[i] = src1[i] + src2[i];
}

IPP_VECTOR_KERNEL void Difference(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  for (int i = 0; i < len; ++i) dst[i] = src2[i] - src1[i];
}

IPP_VECTOR_KERNEL void AccumulateProduct(const Ipp32f* src, Ipp32f value, Ipp32f* srcDst, int len) {
  for (int i = 0; i < len; ++i) srcDst[i] += src[i] * value;
}

}  // namespace

IppStatus ippsZero_32f(Ipp32f* dst, int len) { return ippsSet_32f(0.0f, dst, len); }

IppStatus ippsSet_32f(Ipp32f value, Ipp32f* dst, int len) {
  if (IppStatus s = Check(dst, len)) return s;
  for (int i = 0; i < len; ++i) dst[i] = value;
  return ippStsNoErr;
}

IppStatus ippsCopy_32f(const Ipp32f* src, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src, dst, len)) return s;
  std::memmove(dst, src, static_cast<size_t>(len) * sizeof(Ipp32f));
  return ippStsNoErr;
}

// _mm_max_ps(a, b) and _mm_min_ps(a, b) give b unless a wins the comparison, NaN included.
IppStatus ippsMax_32f(const Ipp32f* src, int len, Ipp32f* max) {
  if (IppStatus s = Check(src, max, len)) return s;
  *max = Extreme(
      src, len, [](Ipp32f v, Ipp32f m) { return v > m; }, [](__m128 v, __m128 m) { return _mm_max_ps(v, m); });
  return ippStsNoErr;
}

IppStatus ippsMin_32f(const Ipp32f* src, int len, Ipp32f* min) {
  if (IppStatus s = Check(src, min, len)) return s;
  *min = Extreme(
      src, len, [](Ipp32f v, Ipp32f m) { return v < m; }, [](__m128 v, __m128 m) { return _mm_min_ps(v, m); });
  return ippStsNoErr;
}

namespace {

// The largest magnitude: every lane starts from |src[0]| and takes a magnitude that exceeds it,
// so, as for the extremes, a NaN is taken only at src[0]. Several registers of lanes run side
// by side, so the pass is not held up by the latency of one. The AVX2 step folds its lanes into
// the four of the SSE2 step; it returns the samples done.
constexpr int kLanes = 4;
constexpr int kRegisters = 4;

IPP_AVX2 int MaxAbsWide(const Ipp32f* src, int len, __m128& lanes) {
  constexpr int kWideLanes = 8;
  constexpr int kStep = kRegisters * kWideLanes;
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 wide[kRegisters];
  for (__m256& w : wide) w = _mm256_set_m128(lanes, lanes);
  int i = 0;
  for (; i + kStep <= len; i += kStep) {
    for (int r = 0; r < kRegisters; ++r)
      wide[r] = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(src + i + kWideLanes * r), magnitude), wide[r]);
  }
  for (int r = 1; r < kRegisters; ++r) wide[0] = _mm256_max_ps(wide[r], wide[0]);
  lanes = _mm_max_ps(_mm256_extractf128_ps(wide[0], 1), _mm256_castps256_ps128(wide[0]));
  return i;
}

}  // namespace

IppStatus ippsMaxAbs_32f(const Ipp32f* src, int len, Ipp32f* maxAbs) {
  if (IppStatus s = Check(src, maxAbs, len)) return s;
  constexpr int kStep = kRegisters * kLanes;
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 lanes[kRegisters];
  lanes[0] = _mm_set1_ps(std::fabs(src[0]));
  int i = ipp_internal::HasAvx2() ? MaxAbsWide(src, len, lanes[0]) : 0;
  for (int r = 1; r < kRegisters; ++r) lanes[r] = lanes[0];
  for (; i + kStep <= len; i += kStep) {
    for (int r = 0; r < kRegisters; ++r)
      lanes[r] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(src + i + kLanes * r), magnitude), lanes[r]);
  }
  for (; i + kLanes <= len; i += kLanes) lanes[0] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(src + i), magnitude), lanes[0]);
  for (int r = 1; r < kRegisters; ++r) lanes[0] = _mm_max_ps(lanes[r], lanes[0]);
  alignas(16) Ipp32f lane[kLanes];
  _mm_store_ps(lane, lanes[0]);
  Ipp32f m = lane[0];
  for (int k = 1; k < kLanes; ++k) m = lane[k] > m ? lane[k] : m;
  for (; i < len; ++i) {
    const Ipp32f v = std::fabs(src[i]);
    m = v > m ? v : m;
  }
  *maxAbs = m;
  return ippStsNoErr;
}

IppStatus ippsAbs_32f_I(Ipp32f* srcDst, int len) {
  if (IppStatus s = Check(srcDst, len)) return s;
  for (int i = 0; i < len; ++i) srcDst[i] = srcDst[i] < 0.0f ? -srcDst[i] : srcDst[i];
  return ippStsNoErr;
}

IppStatus ippsDivC_32f_I(Ipp32f value, Ipp32f* srcDst, int len) {
  if (IppStatus s = Check(srcDst, len)) return s;
  if (value == 0.0f) return ippStsFactorErr;
  // Dividing by a power of two is multiplying by its exact (normal) reciprocal, bit for bit.
  int exponent = 0;
  if (std::fabs(std::frexp(value, &exponent)) == 0.5f && exponent > -100 && exponent < 100)
    return ippsMulC_32f_I(1.0f / value, srcDst, len);
  for (int i = 0; i < len; ++i) srcDst[i] /= value;
  return ippStsNoErr;
}

IppStatus ippsMulC_32f(const Ipp32f* src, Ipp32f value, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src, dst, len)) return s;
  Scale(src, value, dst, len);
  return ippStsNoErr;
}

IppStatus ippsMulC_32f_I(Ipp32f value, Ipp32f* srcDst, int len) { return ippsMulC_32f(srcDst, value, srcDst, len); }

IppStatus ippsMul_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len) {
  if (IppStatus s = Check(src, srcDst, len)) return s;
  MultiplyInPlace(src, srcDst, len);
  return ippStsNoErr;
}

IppStatus ippsAdd_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src1, src2, len)) return s;
  if (dst == nullptr) return ippStsNullPtrErr;
  Sum(src1, src2, dst, len);
  return ippStsNoErr;
}

IppStatus ippsAdd_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len) { return ippsAdd_32f(src, srcDst, srcDst, len); }

IppStatus ippsSub_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src1, src2, len)) return s;
  if (dst == nullptr) return ippStsNullPtrErr;
  Difference(src1, src2, dst, len);
  return ippStsNoErr;
}

IppStatus ippsAddProductC_32f(const Ipp32f* src, Ipp32f value, Ipp32f* srcDst, int len) {
  if (IppStatus s = Check(src, srcDst, len)) return s;
  AccumulateProduct(src, value, srcDst, len);
  return ippStsNoErr;
}

IppStatus ippsFlip_32f(const Ipp32f* src, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src, dst, len)) return s;
  for (int i = 0; i < len; ++i) dst[i] = src[len - 1 - i];
  return ippStsNoErr;
}

IppStatus ippsSampleDown_32f(const Ipp32f* src, int srcLen, Ipp32f* dst, int* dstLen, int factor, int* phase) {
  if (src == nullptr || dst == nullptr || dstLen == nullptr || phase == nullptr) return ippStsNullPtrErr;
  if (srcLen <= 0) return ippStsSizeErr;
  if (factor <= 0 || *phase < 0 || *phase >= factor) return ippStsFactorErr;
  int n = 0;
  int i = *phase;
  for (; i < srcLen; i += factor) dst[n++] = src[i];
  *dstLen = n;
  *phase = i - srcLen;
  return ippStsNoErr;
}

IppStatus ippsSampleUp_32f(const Ipp32f* src, int srcLen, Ipp32f* dst, int* dstLen, int factor, int* phase) {
  if (src == nullptr || dst == nullptr || dstLen == nullptr || phase == nullptr) return ippStsNullPtrErr;
  if (srcLen <= 0) return ippStsSizeErr;
  if (factor <= 0 || *phase < 0 || *phase >= factor) return ippStsFactorErr;
  const int total = srcLen * factor;
  for (int i = 0; i < total; ++i) dst[i] = 0.0f;
  for (int i = 0; i < srcLen; ++i) dst[i * factor + *phase] = src[i];
  *dstLen = total;
  return ippStsNoErr;
}
