// Forward complex FFT of one fixed length, in place on its own aligned buffer, unnormalised.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

struct fftwf_plan_s;

namespace korvelServe::service::rhythm::light_effect {

class FftPlan {
 public:
  explicit FftPlan(std::size_t length);
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
  ~FftPlan();

  // Fill, transform, read back.
  std::span<std::complex<float>> buffer() { return {buffer_, length_}; }  // no content kept between transforms
  void transform();

 private:
  std::size_t length_;
  std::complex<float>* buffer_;
  fftwf_plan_s* plan_;
};

}  // namespace korvelServe::service::rhythm::light_effect
