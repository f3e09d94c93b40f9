// FIR by FFT overlap-save on FFTW, with the last tapsLen - 1 inputs carried across calls; IIR in
// transposed direct form II. Neither allocates after InitAlloc.
#include <emmintrin.h>

#include <cstring>

#include "ipps_fft.h"
#include "ipps_memory.h"

using ipp_internal::RealTransform;

// State for one FIR stream. The taps' spectrum changes only in InitAlloc and SetTaps, while
// history moves on with every ippsFIR_32f call, so two independent streams need two states.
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

// Smallest power of two that is at least 2 * tapsLen and not below 64. For example, tapsLen 20
// gives 64 and step 45, and tapsLen 100 goes 64, 128, 256 and gives step 157. So step is always at
// least tapsLen + 1.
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
  // The taps are zero-padded to points before the transform. FFTW's inverse transform is
  // unnormalised, so it multiplies by points; the 1 / points applied here undoes that once for
  // every later chunk.
  const RealTransform& t = s->transform;
  const float scale = 1.0f / static_cast<float>(t.points);
  std::memset(t.real, 0, sizeof(float) * t.points);
  for (int i = 0; i < s->tapsLen; ++i) t.real[i] = taps[i] * scale;
  ipp_internal::Forward(t);
  std::memcpy(s->response, t.spectrum, sizeof(fftwf_complex) * (t.points / 2 + 1));
}

// Multiplies each bin of x by the matching bin of h as complex numbers, writing the product back
// into x.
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
  // keep + n never exceeds points, because n is at most step and keep + step = points. So the
  // wrap-around of the circular product lands only in the first keep outputs, which are dropped.
  std::memcpy(t.real + keep, src, sizeof(float) * n);
  std::memset(t.real + keep + n, 0, sizeof(float) * (t.points - keep - n));
  // The next history is the last keep values of [history, inputs]. It is taken now because the
  // inverse transform below overwrites real. With keep 99 and n 157 it is real[157..255].
  std::memcpy(s->history, t.real + n, sizeof(float) * keep);
  ipp_internal::Forward(t);
  MultiplySpectra(t.spectrum, s->response, t.points / 2 + 1);
  ipp_internal::Inverse(t);
  // Outputs start at keep: output j sums taps[m] * real[keep + j - m], and every one of those
  // indices falls inside [history, inputs].
  std::memcpy(dst, t.real + keep, sizeof(float) * n);
}

}  // namespace

// All buffer sizes follow from tapsLen, so a later SetTaps must pass the same number of taps. The
// delay line is set after TransformTaps has finished with the transform's buffers.
IppStatus ippsFIRInitAlloc_32f(IppsFIRState_32f** state, const Ipp32f* taps, int tapsLen, const Ipp32f* delayLine) {
  if (state == nullptr || taps == nullptr) return ippStsNullPtrErr;
  *state = nullptr;
  if (tapsLen < 1 || tapsLen > kMaxTaps) return ippStsFIRLenErr;
  auto* s = static_cast<IppsFIRState_32f*>(ipp_internal::AllocateAligned(sizeof(IppsFIRState_32f)));
  if (s == nullptr) return ippStsMemAllocErr;
  const int points = TransformPoints(tapsLen);
  s->tapsLen = tapsLen;
  s->step = points - tapsLen + 1;
  // history gets tapsLen floats, one more than it uses. With tapsLen 1, keep is 0 and each chunk
  // is a plain gain.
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
  // Splits the call into chunks of at most step inputs, each with its own forward and inverse
  // transform. For example, len 400 with step 157 runs chunks of 157, 157 and 86.
  for (int done = 0; done < len;) {
    const int n = len - done < state->step ? len - done : state->step;
    FilterChunk(state, src + done, dst + done, n);
    done += n;
  }
  return ippStsNoErr;
}

// Replaces only the spectrum and keeps the history, so new taps apply from the next input of the
// same stream. taps must hold the tapsLen values given at InitAlloc.
IppStatus ippsFIRSetTaps_32f(const Ipp32f* taps, IppsFIRState_32f* state) {
  if (taps == nullptr || state == nullptr) return ippStsNullPtrErr;
  TransformTaps(state, taps);
  return ippStsNoErr;
}

// delayLine holds the tapsLen - 1 inputs that precede the next one, oldest first, since that is
// where FilterChunk places them. A null delayLine clears them.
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

// taps holds order + 1 numerator coefficients followed by order + 1 denominator coefficients. All
// of them are divided by the denominator's first, so a[0] is 1 and is never read. A zero a0 is
// refused before anything is allocated.
IppStatus ippsIIRInitAlloc_32f(IppsIIRState_32f** state, const Ipp32f* taps, int order, const Ipp32f* delayLine) {
  if (state == nullptr || taps == nullptr) return ippStsNullPtrErr;
  *state = nullptr;
  if (order < 1 || order > kMaxOrder) return ippStsSizeErr;
  const Ipp32f a0 = taps[order + 1];
  if (a0 == 0.0f) return ippStsFactorErr;
  auto* s = static_cast<IppsIIRState_32f*>(ipp_internal::AllocateAligned(sizeof(IppsIIRState_32f)));
  if (s == nullptr) return ippStsMemAllocErr;
  s->order = order;
  // One block holds b, a and state back to back; state uses order of its order + 1 floats. That is
  // why ippsIIRFree_32f frees only b and the struct.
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

namespace {

// Third order, the order the driver uses, with coefficients and state held in registers.
void Iir3(const Ipp32f* src, Ipp32f* dst, int len, IppsIIRState_32f* state) {
  // Coefficients and state are read once into locals and written back once after the loop.
  const float b0 = state->b[0], b1 = state->b[1], b2 = state->b[2], b3 = state->b[3];
  const float a1 = state->a[1], a2 = state->a[2], a3 = state->a[3];
  float z0 = state->state[0], z1 = state->state[1], z2 = state->state[2];
  for (int i = 0; i < len; ++i) {
    const float x = src[i];
    const float y = b0 * x + z0;
    // z0 takes the old z1, and z1 the old z2, before those are overwritten, so the updates must
    // run in this order.
    z0 = b1 * x - a1 * y + z1;
    z1 = b2 * x - a2 * y + z2;
    z2 = b3 * x - a3 * y;
    dst[i] = y;
  }
  state->state[0] = z0;
  state->state[1] = z1;
  state->state[2] = z2;
}

}  // namespace

IppStatus ippsIIR_32f(const Ipp32f* src, Ipp32f* dst, int len, IppsIIRState_32f* state) {
  if (src == nullptr || dst == nullptr || state == nullptr) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  const int order = state->order;
  // Order 3 takes Iir3, whose arithmetic matches the general loop below term for term.
  if (order == 3) {
    Iir3(src, dst, len, state);
    return ippStsNoErr;
  }
  const float* b = state->b;
  const float* a = state->a;
  float* z = state->state;
  for (int i = 0; i < len; ++i) {
    const float x = src[i];
    const float y = b[0] * x + z[0];
    // Ascending k reads z[k + 1] before that entry is updated. For order 1 the loop is empty and
    // only z[0] = b[1] * x - a[1] * y runs.
    for (int k = 0; k + 1 < order; ++k) z[k] = b[k + 1] * x - a[k + 1] * y + z[k + 1];
    z[order - 1] = b[order] * x - a[order] * y;
    dst[i] = y;
  }
  return ippStsNoErr;
}

namespace {

constexpr int kLanes = 4;

// Gathers element k of the named array from four states, lane i from s[i]. For example, field b
// with k 2 gives each filter's b2.
__m128 Lanes(IppsIIRState_32f* const* s, float* IppsIIRState_32f::*field, int k) {
  return _mm_setr_ps((s[0]->*field)[k], (s[1]->*field)[k], (s[2]->*field)[k], (s[3]->*field)[k]);
}

// Four third-order filters, one to a lane, stepped as Iir3 steps one: the same products and
// sums in the same order, so each lane rounds as the scalar loop does.
struct Iir3Lanes {
  __m128 b0, b1, b2, b3, a1, a2, a3, z0, z1, z2;

  void Load(IppsIIRState_32f* const* s) {
    b0 = Lanes(s, &IppsIIRState_32f::b, 0);
    b1 = Lanes(s, &IppsIIRState_32f::b, 1);
    b2 = Lanes(s, &IppsIIRState_32f::b, 2);
    b3 = Lanes(s, &IppsIIRState_32f::b, 3);
    a1 = Lanes(s, &IppsIIRState_32f::a, 1);
    a2 = Lanes(s, &IppsIIRState_32f::a, 2);
    a3 = Lanes(s, &IppsIIRState_32f::a, 3);
    z0 = Lanes(s, &IppsIIRState_32f::state, 0);
    z1 = Lanes(s, &IppsIIRState_32f::state, 1);
    z2 = Lanes(s, &IppsIIRState_32f::state, 2);
  }

  __m128 Step(__m128 x) {
    const __m128 y = _mm_add_ps(_mm_mul_ps(b0, x), z0);
    z0 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(b1, x), _mm_mul_ps(a1, y)), z1);
    z1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(b2, x), _mm_mul_ps(a2, y)), z2);
    z2 = _mm_sub_ps(_mm_mul_ps(b3, x), _mm_mul_ps(a3, y));
    return y;
  }

  // Lane i's state goes back to s[i]. When two lanes share a state, it is written twice with equal
  // values.
  void Store(IppsIIRState_32f* const* s) const {
    alignas(16) float z[3][kLanes];
    _mm_store_ps(z[0], z0);
    _mm_store_ps(z[1], z1);
    _mm_store_ps(z[2], z2);
    for (int lane = 0; lane < kLanes; ++lane)
      for (int k = 0; k < 3; ++k) s[lane]->state[k] = z[k][lane];
  }
};

// Four samples of each of four channels: loaded as rows, turned so that each vector holds one
// instant of every channel, filtered, and turned back before the stores (so in place is safe).
void Iir3Quad(Iir3Lanes& f, const float* const* src, float* const* dst, int i) {
  __m128 r0 = _mm_loadu_ps(src[0] + i), r1 = _mm_loadu_ps(src[1] + i);
  __m128 r2 = _mm_loadu_ps(src[2] + i), r3 = _mm_loadu_ps(src[3] + i);
  // After the transpose, r0 holds sample i of each channel, r1 holds sample i + 1, and so on, so
  // the four Steps run in time order.
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  r0 = f.Step(r0);
  r1 = f.Step(r1);
  r2 = f.Step(r2);
  r3 = f.Step(r3);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst[0] + i, r0);
  _mm_storeu_ps(dst[1] + i, r1);
  _mm_storeu_ps(dst[2] + i, r2);
  _mm_storeu_ps(dst[3] + i, r3);
}

// Handles the tail of len % 4 samples, one instant of all four lanes per call. With len below 4,
// every sample goes through here.
void Iir3Single(Iir3Lanes& f, const float* const* src, float* const* dst, int i) {
  alignas(16) float v[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) v[lane] = src[lane][i];
  _mm_store_ps(v, f.Step(_mm_load_ps(v)));
  for (int lane = 0; lane < kLanes; ++lane) dst[lane][i] = v[lane];
}

// groups x 4 channels; the groups' recurrences are independent, so stepping them in one loop
// lets their latencies overlap.
template <int Groups>
void Iir3Channels(const float* const* src, float* const* dst, int len, IppsIIRState_32f* const* states) {
  Iir3Lanes f[Groups];
  for (int g = 0; g < Groups; ++g) f[g].Load(states + g * kLanes);
  // All groups advance on the same sample index, so each state is loaded once before the whole
  // length and stored once after it.
  int i = 0;
  for (; i + kLanes <= len; i += kLanes)
    for (int g = 0; g < Groups; ++g) Iir3Quad(f[g], src + g * kLanes, dst + g * kLanes, i);
  for (; i < len; ++i)
    for (int g = 0; g < Groups; ++g) Iir3Single(f[g], src + g * kLanes, dst + g * kLanes, i);
  for (int g = 0; g < Groups; ++g) f[g].Store(states + g * kLanes);
}

bool AllThirdOrder(IppsIIRState_32f* const* states, int count) {
  for (int c = 0; c < count; ++c)
    if (states[c]->order != 3) return false;
  return true;
}

}  // namespace

// Every channel pointer is checked before any filtering starts, so a null anywhere leaves all
// states untouched. Third-order channels go in blocks of eight, then four, then a shared vector
// for two or three, and the rest go one at a time through ippsIIR_32f. For example, 11 third-order
// channels run as 0..7 in two groups, then as lanes 8, 9, 10, 10.
IppStatus ippsIIRChannels_32f(const Ipp32f* const* src, Ipp32f* const* dst, int len, IppsIIRState_32f* const* states,
                              int channels) {
  if (src == nullptr || dst == nullptr || states == nullptr) return ippStsNullPtrErr;
  if (len <= 0 || channels <= 0) return ippStsSizeErr;
  for (int c = 0; c < channels; ++c)
    if (src[c] == nullptr || dst[c] == nullptr || states[c] == nullptr) return ippStsNullPtrErr;
  int c = 0;
  // A block containing any filter of another order stops the vector path. For example, with 8
  // channels and order 2 at index 5, the 8-block fails, channels 0..3 run as one group, the 4..7
  // block and the shared vector both fail, and channels 4..7 go through ippsIIR_32f.
  for (; channels - c >= 2 * kLanes && AllThirdOrder(states + c, 2 * kLanes); c += 2 * kLanes)
    Iir3Channels<2>(src + c, dst + c, len, states + c);
  for (; channels - c >= kLanes && AllThirdOrder(states + c, kLanes); c += kLanes)
    Iir3Channels<1>(src + c, dst + c, len, states + c);
  if (channels - c >= 2 && AllThirdOrder(states + c, channels - c)) {
    // Two or three left share a vector, the last one filling the spare lanes: a lane that repeats
    // a channel computes and writes its very values again.
    const Ipp32f* laneSrc[kLanes];
    Ipp32f* laneDst[kLanes];
    IppsIIRState_32f* laneStates[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
      // Lanes past the last remaining channel repeat it: with three left at c 8 the lanes are 8,
      // 9, 10, 10, and with two left they are 8, 9, 9, 9.
      const int at = c + (lane < channels - c ? lane : channels - c - 1);
      laneSrc[lane] = src[at];
      laneDst[lane] = dst[at];
      laneStates[lane] = states[at];
    }
    Iir3Channels<1>(laneSrc, laneDst, len, laneStates);
    c = channels;
  }
  for (; c < channels; ++c) ippsIIR_32f(src[c], dst[c], len, states[c]);
  return ippStsNoErr;
}

// Frees the single coefficient block, which holds b, a and state, and then the struct.
IppStatus ippsIIRFree_32f(IppsIIRState_32f* state) {
  if (state == nullptr) return ippStsNullPtrErr;
  ipp_internal::FreeAligned(state->b);
  ipp_internal::FreeAligned(state);
  return ippStsNoErr;
}
