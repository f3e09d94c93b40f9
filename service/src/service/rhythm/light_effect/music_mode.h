// Music-reactive mode: loopback audio -> spectrum -> key colours -> the keyboard's reports.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "os/loopback_capture.h"
#include "service/rhythm/hid/keyboard.h"
#include "service/rhythm/light_effect/effect_styles.h"
#include "service/rhythm/light_effect/fft.h"
#include "service/rhythm/outcome.h"
#include "service/rhythm/run_flag.h"

namespace korvelServe::service::rhythm::light_effect {

// Animation time in seconds.
using AnimationClock = std::function<float()>;

// Seconds since the first music-mode callback of the process; every run shares the clock.
float process_animation_time();

struct MusicFacilities {
  os::LoopbackCaptureFactory open_capture = os::make_loopback_capture;
  AnimationClock clock = process_animation_time;
  RandomIndex random = thread_random_index;
};

// The audio callback's context: it cuts the interleaved samples into blocks of the model's
// FFT size and writes one frame per full block, none once the run's stop flag is set. Runs on
// the capture thread only.
class MusicAnalyser {
 public:
  MusicAnalyser(hid::Keyboard keyboard, std::uint32_t sample_rate, std::uint8_t style, hid::RgbColor color,
                RunFlag error_flag, AnimationClock clock, RandomIndex random, RunFlag stop = make_run_flag());

  void on_samples(std::span<const float> samples);

  std::size_t fill_position() const { return position_; }

 private:
  // False when the frame could not be written; the block then stays full.
  bool analyse_block(float animation_time);

  hid::Keyboard keyboard_;
  hid::LedIndexMap map_;
  std::uint32_t sample_rate_;
  std::uint8_t style_;
  hid::RgbColor color_;
  RunFlag error_flag_;
  RunFlag stop_;
  AnimationClock clock_;
  RandomIndex random_;

  std::mutex mutex_;  // the block state; taken only on the capture thread
  std::vector<std::complex<float>> block_;
  std::vector<std::complex<float>> spectrum_;
  FftPlan fft_;
  std::size_t position_ = 0;
};

void stream_error_callback(const std::string& error);

// Blocks until the stop flag is set or a frame cannot be written (then an error).
Status run_music_reactive(hid::Keyboard keyboard, std::uint8_t style, hid::RgbColor color, RunFlag stop,
                          RunFlag error_flag, const MusicFacilities& facilities = {});

}  // namespace korvelServe::service::rhythm::light_effect
