// Vector arithmetic on float buffers.
#include <ipps.h>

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
