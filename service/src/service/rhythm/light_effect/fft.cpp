#include "service/rhythm/light_effect/fft.h"

#include <fftw3.h>

#include <mutex>

namespace korvelServe::service::rhythm::light_effect {
namespace {

constexpr double kPlanningSeconds = 1.0;

// The FFTW planner is not thread-safe; only execution is.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

FftPlan::FftPlan(std::size_t length) : length_(length) {
  std::lock_guard lock(planner_mutex());
  buffer_ = reinterpret_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * length));
  auto* data = reinterpret_cast<fftwf_complex*>(buffer_);
  // Measured once per length and process (FFTW keeps the wisdom): 8196 has the prime factor
  // 683, for which the estimated plan is far slower than a measured one. The time limit
  // keeps a busy machine from delaying the first frame by seconds. Planning overwrites
  // the buffer, which is filled before every transform anyway.
  fftwf_set_timelimit(kPlanningSeconds);
  plan_ = fftwf_plan_dft_1d(static_cast<int>(length), data, data, FFTW_FORWARD, FFTW_MEASURE);
}

FftPlan::~FftPlan() {
  std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(plan_);
  fftwf_free(buffer_);
}

void FftPlan::transform() { fftwf_execute(plan_); }

}  // namespace korvelServe::service::rhythm::light_effect
