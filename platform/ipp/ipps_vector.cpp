// Vector arithmetic on float buffers.
#include <ipps.h>

#include <cmath>

namespace {

IppStatus Check(const void* a, const void* b, int len) {
  if (a == nullptr || b == nullptr) return ippStsNullPtrErr;
  return len <= 0 ? ippStsSizeErr : ippStsNoErr;
}

IppStatus Check(const void* a, int len) { return Check(a, a, len); }

}  // namespace

IppStatus ippsZero_32f(Ipp32f* dst, int len) { return ippsSet_32f(0.0f, dst, len); }

IppStatus ippsSet_32f(Ipp32f value, Ipp32f* dst, int len) {
  if (IppStatus s = Check(dst, len)) return s;
  for (int i = 0; i < len; ++i) dst[i] = value;
  return ippStsNoErr;
}

IppStatus ippsCopy_32f(const Ipp32f* src, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src, dst, len)) return s;
  for (int i = 0; i < len; ++i) dst[i] = src[i];
  return ippStsNoErr;
}

IppStatus ippsMax_32f(const Ipp32f* src, int len, Ipp32f* max) {
  if (IppStatus s = Check(src, max, len)) return s;
  Ipp32f m = src[0];
  for (int i = 1; i < len; ++i) m = src[i] > m ? src[i] : m;
  *max = m;
  return ippStsNoErr;
}

IppStatus ippsMin_32f(const Ipp32f* src, int len, Ipp32f* min) {
  if (IppStatus s = Check(src, min, len)) return s;
  Ipp32f m = src[0];
  for (int i = 1; i < len; ++i) m = src[i] < m ? src[i] : m;
  *min = m;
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
  for (int i = 0; i < len; ++i) dst[i] = src[i] * value;
  return ippStsNoErr;
}

IppStatus ippsMulC_32f_I(Ipp32f value, Ipp32f* srcDst, int len) {
  return ippsMulC_32f(srcDst, value, srcDst, len);
}

IppStatus ippsMul_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len) {
  if (IppStatus s = Check(src, srcDst, len)) return s;
  for (int i = 0; i < len; ++i) srcDst[i] *= src[i];
  return ippStsNoErr;
}

IppStatus ippsAdd_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src1, src2, len)) return s;
  if (dst == nullptr) return ippStsNullPtrErr;
  for (int i = 0; i < len; ++i) dst[i] = src1[i] + src2[i];
  return ippStsNoErr;
}

IppStatus ippsAdd_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len) {
  return ippsAdd_32f(src, srcDst, srcDst, len);
}

IppStatus ippsSub_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src1, src2, len)) return s;
  if (dst == nullptr) return ippStsNullPtrErr;
  for (int i = 0; i < len; ++i) dst[i] = src2[i] - src1[i];
  return ippStsNoErr;
}

IppStatus ippsAddProductC_32f(const Ipp32f* src, Ipp32f value, Ipp32f* srcDst, int len) {
  if (IppStatus s = Check(src, srcDst, len)) return s;
  for (int i = 0; i < len; ++i) srcDst[i] += src[i] * value;
  return ippStsNoErr;
}

IppStatus ippsFlip_32f(const Ipp32f* src, Ipp32f* dst, int len) {
  if (IppStatus s = Check(src, dst, len)) return s;
  for (int i = 0; i < len; ++i) dst[i] = src[len - 1 - i];
  return ippStsNoErr;
}

IppStatus ippsSampleDown_32f(const Ipp32f* src, int srcLen, Ipp32f* dst, int* dstLen, int factor,
                             int* phase) {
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
