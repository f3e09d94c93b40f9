#include "service/rhythm/light_effect/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <mutex>

namespace korvelServe::service::rhythm::light_effect {
namespace {

// The FFTW planner is not thread-safe; only execution is.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

FftPlan::FftPlan(std::size_t length) : length_(length) {
    std::lock_guard lock(planner_mutex());
    buffer_ = reinterpret_cast<std::complex<float>*>(fftwf_malloc(sizeof(fftwf_complex) * length));
    std::fill_n(buffer_, length, std::complex<float>{});
    auto* data = reinterpret_cast<fftwf_complex*>(buffer_);
    plan_ = fftwf_plan_dft_1d(static_cast<int>(length), data, data, FFTW_FORWARD, FFTW_ESTIMATE);
}

FftPlan::~FftPlan() {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(plan_);
    fftwf_free(buffer_);
}

void FftPlan::transform() { fftwf_execute(plan_); }

}  // namespace korvelServe::service::rhythm::light_effect
