#include "SurroundResampler.h"

namespace {

constexpr int kOrder = 3;

// Cut-off at a quarter of the sampling rate (ratio 1) and at a sixth (ratio 2).
constexpr float kRatio1[8] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6, 1.0f, 0.0f, 1.0f / 3, 0.0f};
constexpr float kRatio2[8] = {0.0638559f, 0.1915678f,  0.1915678f, 0.0638559f,
                              1.0f,       -0.9657797f, 0.5826442f, -0.1060171f};

}  // namespace

bool ZeroPhaseIir::Init(const float* taps) {
  PAGED_CODE();
  return ippsIIRInitAlloc_32f(&m_Forward, taps, kOrder, nullptr) == ippStsNoErr &&
         ippsIIRInitAlloc_32f(&m_Backward, taps, kOrder, nullptr) == ippStsNoErr;
}

void ZeroPhaseIir::Release() {
  if (m_Forward != nullptr) ippsIIRFree_32f(m_Forward);
  if (m_Backward != nullptr) ippsIIRFree_32f(m_Backward);
  m_Forward = nullptr;
  m_Backward = nullptr;
}

void ZeroPhaseIir::Filter(const float* in, float* out, ULONG n, float* work) {
  const int window = static_cast<int>(kZeroPhaseOverlap + n);
  float* forward = work;
  float* reversed = work + window;
  ippsCopy_32f(m_Overlap, forward, kZeroPhaseOverlap);
  ippsIIR_32f(in, forward + kZeroPhaseOverlap, static_cast<int>(n), m_Forward);
  ippsFlip_32f(forward, reversed, window);
  ippsCopy_32f(forward + n, m_Overlap, kZeroPhaseOverlap);
  ippsIIR_32f(reversed, reversed, window, m_Backward);
  ippsFlip_32f(reversed, forward, window);
  ippsCopy_32f(forward, out, static_cast<int>(n));
}

const float* SurroundResampler::Coefficients(ULONG ratio) {
  if (ratio == 1) return kRatio1;
  return ratio == 2 ? kRatio2 : nullptr;
}

bool SurroundResampler::Init(ULONG ratio) {
  PAGED_CODE();
  const float* taps = Coefficients(ratio);
  if (taps == nullptr) return false;
  m_Ratio = ratio;
  m_DownPhase = 0;
  m_Work = ippsMalloc_32f(kSurroundResamplerWork);
  if (m_Work != nullptr && m_DecimationFilter.Init(taps) && m_InterpolationFilter.Init(taps)) return true;
  Release();
  return false;
}

void SurroundResampler::Release() {
  m_DecimationFilter.Release();
  m_InterpolationFilter.Release();
  ippsFree(m_Work);
  m_Work = nullptr;
}

void SurroundResampler::Decimate(const float* in, ULONG inLength, float* out) {
  float* filtered = m_Work;
  m_DecimationFilter.Filter(in, filtered, inLength, m_Work + inLength);
  int produced = 0;
  ippsSampleDown_32f(filtered, static_cast<int>(inLength), out, &produced, static_cast<int>(m_Ratio), &m_DownPhase);
}

void SurroundResampler::Interpolate(const float* in, ULONG inLength, float* out) {
  float* spread = m_Work;
  int produced = 0;
  int phase = 0;
  ippsSampleUp_32f(in, static_cast<int>(inLength), spread, &produced, static_cast<int>(m_Ratio), &phase);
  m_InterpolationFilter.Filter(spread, out, static_cast<ULONG>(produced), m_Work + produced);
  ippsMulC_32f_I(static_cast<float>(m_Ratio), out, produced);
}
