// PCM <-> float conversions and (de)interleaving. Each loop body is branch-free (selects only)
// so that the compiler vectorises it.
#include <ipps.h>

#include <cmath>

namespace {

template <typename F>
F ScaleOf(int scaleFactor) {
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
template <typename F, typename I>
I RoundNearEven(F v) {
  I t = static_cast<I>(v);  // toward zero
  F d = v - static_cast<F>(t);
  I odd = t & 1;
  t += (d > F(0.5)) | ((d == F(0.5)) & (odd != 0));
  t -= (d < F(-0.5)) | ((d == F(-0.5)) & (odd != 0));
  return t;
}

template <typename F, typename I>
I Quantise(F v, F lo, F hi, IppRoundMode rnd) {
  v = Saturate(v, lo, hi);
  return rnd == ippRndNear ? RoundNearEven<F, I>(v) : static_cast<I>(v);
}

bool BadArgs(const void* a, const void* b) { return a == nullptr || b == nullptr; }

}  // namespace

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* src, Ipp32f* dst, int len, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp32f scale = ScaleOf<Ipp32f>(scaleFactor);
  for (int i = 0; i < len; ++i) dst[i] = static_cast<Ipp32f>(src[i]) * scale;
  return ippStsNoErr;
}

IppStatus ippsConvert_24s32f(const Ipp8u* src, Ipp32f* dst, int len) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int i = 0; i < len; ++i) {
    const Ipp8u* s = src + 3 * i;
    Ipp32s v = static_cast<Ipp32s>(s[0]) | (static_cast<Ipp32s>(s[1]) << 8) |
               (static_cast<Ipp32s>(static_cast<int8_t>(s[2])) * 65536);
    dst[i] = static_cast<Ipp32f>(v);
  }
  return ippStsNoErr;
}

IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* src, Ipp32f* dst, int len, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp64f scale = ScaleOf<Ipp64f>(scaleFactor);
  for (int i = 0; i < len; ++i) dst[i] = static_cast<Ipp32f>(static_cast<Ipp64f>(src[i]) * scale);
  return ippStsNoErr;
}

IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* src, Ipp16s* dst, int len, IppRoundMode rnd, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp32f scale = ScaleOf<Ipp32f>(scaleFactor);
  for (int i = 0; i < len; ++i)
    dst[i] = static_cast<Ipp16s>(Quantise<Ipp32f, Ipp32s>(src[i] * scale, -32768.0f, 32767.0f, rnd));
  return ippStsNoErr;
}

IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* src, Ipp8u* dst, int len, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp32f scale = ScaleOf<Ipp32f>(scaleFactor);
  for (int i = 0; i < len; ++i) {
    Ipp32s v = Quantise<Ipp32f, Ipp32s>(src[i] * scale, -8388608.0f, 8388607.0f, ippRndNear);
    Ipp8u* d = dst + 3 * i;
    d[0] = static_cast<Ipp8u>(v);
    d[1] = static_cast<Ipp8u>(v >> 8);
    d[2] = static_cast<Ipp8u>(v >> 16);
  }
  return ippStsNoErr;
}

IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* src, Ipp32s* dst, int len, IppRoundMode rnd, int scaleFactor) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const Ipp64f scale = ScaleOf<Ipp64f>(scaleFactor);
  for (int i = 0; i < len; ++i)
    dst[i] = Quantise<Ipp64f, Ipp32s>(static_cast<Ipp64f>(src[i]) * scale, -2147483648.0, 2147483647.0, rnd);
  return ippStsNoErr;
}

IppStatus ippsDeinterleave_32f(const Ipp32f* src, int channels, int frames, Ipp32f** dst) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (channels <= 0 || frames <= 0) return ippStsSizeErr;
  for (int c = 0; c < channels; ++c) {
    if (dst[c] == nullptr) return ippStsNullPtrErr;
  }
  for (int c = 0; c < channels; ++c) {
    Ipp32f* out = dst[c];
    for (int f = 0; f < frames; ++f) out[f] = src[f * channels + c];
  }
  return ippStsNoErr;
}

IppStatus ippsInterleave_32f(const Ipp32f** src, int channels, int frames, Ipp32f* dst) {
  if (BadArgs(src, dst)) return ippStsNullPtrErr;
  if (channels <= 0 || frames <= 0) return ippStsSizeErr;
  for (int c = 0; c < channels; ++c) {
    if (src[c] == nullptr) return ippStsNullPtrErr;
  }
  for (int c = 0; c < channels; ++c) {
    const Ipp32f* in = src[c];
    for (int f = 0; f < frames; ++f) dst[f * channels + c] = in[f];
  }
  return ippStsNoErr;
}
