// FIR by FFT overlap-save on FFTW, with the last tapsLen - 1 inputs carried across calls; IIR in
// transposed direct form II. Neither allocates after InitAlloc.
#include <cstring>

#include "ipps_fft.h"
#include "ipps_memory.h"

using ipp_internal::RealTransform;

struct IppsFIRState_32f {
  int tapsLen;
  int step;                 // new inputs per transform: points - tapsLen + 1
  float* history;           // the last tapsLen - 1 inputs, oldest first
  fftwf_complex* response;  // the taps' spectrum, scaled by 1 / points
  RealTransform transform;
};

struct IppsIIRState_32f {
  int order;
  float* b;      // order + 1, normalised by a0
  float* a;      // order + 1, a[0] = 1
  float* state;  // order
};

namespace {

constexpr int kMaxTaps = 1 << 16;
constexpr int kMinPoints = 64;
constexpr int kMaxOrder = 16;

int TransformPoints(int tapsLen) {
  int points = kMinPoints;
  while (points < 2 * tapsLen) points *= 2;
  return points;
}

void FreeFir(IppsFIRState_32f* s) {
  ipp_internal::DestroyRealTransform(&s->transform);
  ipp_internal::FreeAligned(s->history);
  ipp_internal::FreeAligned(s->response);
  ipp_internal::FreeAligned(s);
}

// The taps' spectrum, with the inverse transform's 1 / points folded in.
void TransformTaps(IppsFIRState_32f* s, const Ipp32f* taps) {
  const RealTransform& t = s->transform;
  const float scale = 1.0f / static_cast<float>(t.points);
  std::memset(t.real, 0, sizeof(float) * t.points);
  for (int i = 0; i < s->tapsLen; ++i) t.real[i] = taps[i] * scale;
  ipp_internal::Forward(t);
  std::memcpy(s->response, t.spectrum, sizeof(fftwf_complex) * (t.points / 2 + 1));
}

void MultiplySpectra(fftwf_complex* x, const fftwf_complex* h, int bins) {
  for (int k = 0; k < bins; ++k) {
    const float re = x[k][0] * h[k][0] - x[k][1] * h[k][1];
    const float im = x[k][0] * h[k][1] + x[k][1] * h[k][0];
    x[k][0] = re;
    x[k][1] = im;
  }
}

// One transform: [history, n inputs, zeros] -> n outputs; the history moves on by n.
void FilterChunk(IppsFIRState_32f* s, const float* src, float* dst, int n) {
  const RealTransform& t = s->transform;
  const int keep = s->tapsLen - 1;
  std::memcpy(t.real, s->history, sizeof(float) * keep);
  std::memcpy(t.real + keep, src, sizeof(float) * n);
  std::memset(t.real + keep + n, 0, sizeof(float) * (t.points - keep - n));
  std::memcpy(s->history, t.real + n, sizeof(float) * keep);
  ipp_internal::Forward(t);
  MultiplySpectra(t.spectrum, s->response, t.points / 2 + 1);
  ipp_internal::Inverse(t);
  std::memcpy(dst, t.real + keep, sizeof(float) * n);
}

}  // namespace

IppStatus ippsFIRInitAlloc_32f(IppsFIRState_32f** state, const Ipp32f* taps, int tapsLen, const Ipp32f* delayLine) {
  if (state == nullptr || taps == nullptr) return ippStsNullPtrErr;
  *state = nullptr;
  if (tapsLen < 1 || tapsLen > kMaxTaps) return ippStsFIRLenErr;
  auto* s = static_cast<IppsFIRState_32f*>(ipp_internal::AllocateAligned(sizeof(IppsFIRState_32f)));
  if (s == nullptr) return ippStsMemAllocErr;
  const int points = TransformPoints(tapsLen);
  s->tapsLen = tapsLen;
  s->step = points - tapsLen + 1;
  s->history = static_cast<float*>(ipp_internal::AllocateAligned(sizeof(float) * tapsLen));
  s->response = static_cast<fftwf_complex*>(ipp_internal::AllocateAligned(sizeof(fftwf_complex) * (points / 2 + 1)));
  if (s->history == nullptr || s->response == nullptr || !ipp_internal::CreateRealTransform(&s->transform, points)) {
    FreeFir(s);
    return ippStsMemAllocErr;
  }
  TransformTaps(s, taps);
  ippsFIRSetDlyLine_32f(s, delayLine);
  *state = s;
  return ippStsNoErr;
}

IppStatus ippsFIR_32f(const Ipp32f* src, Ipp32f* dst, int len, IppsFIRState_32f* state) {
  if (src == nullptr || dst == nullptr || state == nullptr) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  for (int done = 0; done < len;) {
    const int n = len - done < state->step ? len - done : state->step;
    FilterChunk(state, src + done, dst + done, n);
    done += n;
  }
  return ippStsNoErr;
}

IppStatus ippsFIRSetTaps_32f(const Ipp32f* taps, IppsFIRState_32f* state) {
  if (taps == nullptr || state == nullptr) return ippStsNullPtrErr;
  TransformTaps(state, taps);
  return ippStsNoErr;
}

IppStatus ippsFIRSetDlyLine_32f(IppsFIRState_32f* state, const Ipp32f* delayLine) {
  if (state == nullptr) return ippStsNullPtrErr;
  const size_t bytes = sizeof(float) * (state->tapsLen - 1);
  if (delayLine == nullptr) {
    std::memset(state->history, 0, bytes);
  } else {
    std::memcpy(state->history, delayLine, bytes);
  }
  return ippStsNoErr;
}

IppStatus ippsFIRFree_32f(IppsFIRState_32f* state) {
  if (state == nullptr) return ippStsNullPtrErr;
  FreeFir(state);
  return ippStsNoErr;
}

IppStatus ippsIIRInitAlloc_32f(IppsIIRState_32f** state, const Ipp32f* taps, int order, const Ipp32f* delayLine) {
  if (state == nullptr || taps == nullptr) return ippStsNullPtrErr;
  *state = nullptr;
  if (order < 1 || order > kMaxOrder) return ippStsSizeErr;
  const Ipp32f a0 = taps[order + 1];
  if (a0 == 0.0f) return ippStsFactorErr;
  auto* s = static_cast<IppsIIRState_32f*>(ipp_internal::AllocateAligned(sizeof(IppsIIRState_32f)));
  if (s == nullptr) return ippStsMemAllocErr;
  s->order = order;
  s->b = static_cast<float*>(ipp_internal::AllocateAligned(sizeof(float) * 3 * (order + 1)));
  if (s->b == nullptr) {
    ipp_internal::FreeAligned(s);
    return ippStsMemAllocErr;
  }
  s->a = s->b + order + 1;
  s->state = s->a + order + 1;
  for (int i = 0; i <= order; ++i) {
    s->b[i] = taps[i] / a0;
    s->a[i] = taps[order + 1 + i] / a0;
  }
  if (delayLine != nullptr) std::memcpy(s->state, delayLine, sizeof(float) * order);
  *state = s;
  return ippStsNoErr;
}

IppStatus ippsIIR_32f(const Ipp32f* src, Ipp32f* dst, int len, IppsIIRState_32f* state) {
  if (src == nullptr || dst == nullptr || state == nullptr) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const int order = state->order;
  const float* b = state->b;
  const float* a = state->a;
  float* z = state->state;
  for (int i = 0; i < len; ++i) {
    const float x = src[i];
    const float y = b[0] * x + z[0];
    for (int k = 0; k + 1 < order; ++k) z[k] = b[k + 1] * x - a[k + 1] * y + z[k + 1];
    z[order - 1] = b[order] * x - a[order] * y;
    dst[i] = y;
  }
  return ippStsNoErr;
}

IppStatus ippsIIRFree_32f(IppsIIRState_32f* state) {
  if (state == nullptr) return ippStsNullPtrErr;
  ipp_internal::FreeAligned(state->b);
  ipp_internal::FreeAligned(state);
  return ippStsNoErr;
}
