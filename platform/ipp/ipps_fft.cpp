// Real FFT in the Perm layout, on FFTW: the layout is converted at the edge, the transform is
// FFTW's. Plans are made at InitAlloc time; the transforms themselves allocate nothing.
#include "ipps_fft.h"

#include <cmath>
#include <mutex>

#include "ipps_memory.h"

namespace ipp_internal {

namespace {

std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool CreateRealTransform(RealTransform* t, int points) {
  t->points = points;
  t->real = static_cast<float*>(AllocateAligned(sizeof(float) * static_cast<size_t>(points)));
  t->spectrum = static_cast<fftwf_complex*>(AllocateAligned(sizeof(fftwf_complex) * (points / 2 + 1)));
  if (t->real != nullptr && t->spectrum != nullptr) {
    std::lock_guard<std::mutex> guard(PlannerLock());
    // Estimated, not measured: a measured plan costs a start a large share of a second and
    // depends on the machine's load, so the same input would sound different from one start
    // (or process) to the next. An estimated plan is the same every time.
    t->forward = fftwf_plan_dft_r2c_1d(points, t->real, t->spectrum, FFTW_ESTIMATE);
    t->inverse = fftwf_plan_dft_c2r_1d(points, t->spectrum, t->real, FFTW_ESTIMATE);
  }
  if (t->forward != nullptr && t->inverse != nullptr) return true;
  DestroyRealTransform(t);
  return false;
}

void DestroyRealTransform(RealTransform* t) {
  {
    std::lock_guard<std::mutex> guard(PlannerLock());
    if (t->forward != nullptr) fftwf_destroy_plan(t->forward);
    if (t->inverse != nullptr) fftwf_destroy_plan(t->inverse);
  }
  t->forward = nullptr;
  t->inverse = nullptr;
  FreeAligned(t->real);
  FreeAligned(t->spectrum);
  t->real = nullptr;
  t->spectrum = nullptr;
}

}  // namespace ipp_internal

using ipp_internal::RealTransform;

struct IppsFFTSpec_R_32f {
  RealTransform transform;
  float forwardScale;
  float inverseScale;
};

namespace {

constexpr int kMaxOrder = 20;

void ScaleInto(const float* src, float scale, float* dst, int len) {
  for (int i = 0; i < len; ++i) dst[i] = src[i] * scale;
}

}  // namespace

IppStatus ippsFFTInitAlloc_R_32f(IppsFFTSpec_R_32f** spec, int order, int flag, IppHintAlgorithm) {
  if (spec == nullptr) return ippStsNullPtrErr;
  *spec = nullptr;
  if (order < 1 || order > kMaxOrder) return ippStsFftOrderErr;
  auto* s = static_cast<IppsFFTSpec_R_32f*>(ipp_internal::AllocateAligned(sizeof(IppsFFTSpec_R_32f)));
  if (s == nullptr) return ippStsMemAllocErr;
  const int points = 1 << order;
  if (!ipp_internal::CreateRealTransform(&s->transform, points)) {
    ipp_internal::FreeAligned(s);
    return ippStsMemAllocErr;
  }
  const float rootN = std::sqrt(static_cast<float>(points));
  s->forwardScale = (flag & IPP_FFT_DIV_FWD_BY_N) ? 1.0f / points : (flag & IPP_FFT_DIV_BY_SQRTN) ? 1.0f / rootN : 1.0f;
  s->inverseScale = (flag & IPP_FFT_DIV_INV_BY_N) ? 1.0f / points : (flag & IPP_FFT_DIV_BY_SQRTN) ? 1.0f / rootN : 1.0f;
  *spec = s;
  return ippStsNoErr;
}

IppStatus ippsFFTFree_R_32f(IppsFFTSpec_R_32f* spec) {
  if (spec == nullptr) return ippStsNullPtrErr;
  ipp_internal::DestroyRealTransform(&spec->transform);
  ipp_internal::FreeAligned(spec);
  return ippStsNoErr;
}

IppStatus ippsFFTFwd_RToPerm_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u*) {
  if (srcDst == nullptr || spec == nullptr) return ippStsNullPtrErr;
  const RealTransform& t = spec->transform;
  const int half = t.points / 2;
  if (spec->forwardScale == 1.0f && fftwf_alignment_of(srcDst) == fftwf_alignment_of(t.real)) {
    // Unscaled, the plan reads the caller's samples where they are: a plan runs the same
    // arithmetic on any array of its own alignment.
    fftwf_execute_dft_r2c(t.forward, srcDst, t.spectrum);
  } else {
    ScaleInto(srcDst, spec->forwardScale, t.real, t.points);
    ipp_internal::Forward(t);
  }
  srcDst[0] = t.spectrum[0][0];
  srcDst[1] = t.spectrum[half][0];
  const float* bins = &t.spectrum[1][0];
  for (int i = 0; i < t.points - 2; ++i) srcDst[2 + i] = bins[i];
  return ippStsNoErr;
}

IppStatus ippsFFTInv_PermToR_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u*) {
  if (srcDst == nullptr || spec == nullptr) return ippStsNullPtrErr;
  const RealTransform& t = spec->transform;
  const int half = t.points / 2;
  t.spectrum[0][0] = srcDst[0];
  t.spectrum[0][1] = 0.0f;
  t.spectrum[half][0] = srcDst[1];
  t.spectrum[half][1] = 0.0f;
  float* bins = &t.spectrum[1][0];
  for (int i = 0; i < t.points - 2; ++i) bins[i] = srcDst[2 + i];
  ipp_internal::Inverse(t);
  ScaleInto(t.real, spec->inverseScale, srcDst, t.points);
  return ippStsNoErr;
}

IppStatus ippsMulPerm_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len) {
  if (src1 == nullptr || src2 == nullptr || dst == nullptr) return ippStsNullPtrErr;
  if (len <= 0) return ippStsSizeErr;
  dst[0] = src1[0] * src2[0];
  if (len == 1) return ippStsNoErr;
  dst[1] = src1[1] * src2[1];
  for (int k = 2; k + 1 < len; k += 2) {
    const float re = src1[k] * src2[k] - src1[k + 1] * src2[k + 1];
    const float im = src1[k] * src2[k + 1] + src1[k + 1] * src2[k];
    dst[k] = re;
    dst[k + 1] = im;
  }
  return ippStsNoErr;
}
