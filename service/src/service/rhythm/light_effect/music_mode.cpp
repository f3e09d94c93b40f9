/*
 * Feeds loopback audio through a fixed-size FFT into keyboard frames. run_music_reactive opens the
 * capture of the default output, shares a MusicAnalyser with the capture callback, and polls the
 * stop and error flags every 100 ms. The analyser gathers samples into blocks of the model's FFT
 * size, transforms each full block, turns it into colours and writes one frame. A failed write
 * sets the error flag, which ends the poll and makes the run return an error.
 */
#include "service/rhythm/light_effect/music_mode.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "service/rhythm/console.h"
#include "service/rhythm/hid/music_reports.h"

namespace korvelServe::service::rhythm::light_effect {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

float process_animation_time() {
  using Clock = std::chrono::steady_clock;
  // Static initialisation fixes the start on the first call in the process, and later runs keep
  // measuring from it.
  static const Clock::time_point start = Clock::now();
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// map_ and the three FFT-sized members read keyboard_ after it was moved in; this works only
// because keyboard_ is declared before them.
MusicAnalyser::MusicAnalyser(hid::Keyboard keyboard, std::uint32_t sample_rate, std::uint8_t style, hid::RgbColor color,
                             RunFlag error_flag, AnimationClock clock, RandomIndex random, RunFlag stop)
    : keyboard_(std::move(keyboard)),
      map_(hid::build_led_index_map(keyboard_.model().rows, keyboard_.model().cols, keyboard_.model().led_order)),
      sample_rate_(sample_rate),
      style_(style),
      color_(color),
      error_flag_(std::move(error_flag)),
      stop_(std::move(stop)),
      clock_(std::move(clock)),
      random_(std::move(random)),
      block_(keyboard_.model().fft_size),
      spectrum_(keyboard_.model().fft_size),
      fft_(keyboard_.model().fft_size) {}

bool MusicAnalyser::analyse_block(float animation_time) {
  std::span<std::complex<float>> work = fft_.buffer();
  // The plan works in place and keeps nothing between transforms, so the block is copied in each
  // time and the result copied out to spectrum_.
  std::copy(block_.begin(), block_.end(), work.begin());
  fft_.transform();
  std::copy(work.begin(), work.end(), spectrum_.begin());
  std::vector<hid::RgbColor> colors(keyboard_.model().rows * keyboard_.model().cols);
  spectrum_to_colors(spectrum_, sample_rate_, colors, animation_time, style_, map_, random_);
  if (Status failure = hid::write_music_frame(keyboard_, colors, color_)) {
    print_out("found error:", *failure);
    error_flag_->store(true);
    return false;
  }
  return true;
}

void MusicAnalyser::on_samples(std::span<const float> samples) {
  const float animation_time = clock_();
  std::lock_guard lock(mutex_);
  for (const float sample : samples) {
    // A full block is analysed only when the next sample arrives, so a callback's last block waits
    // for the next callback, and all frames of one callback share one animation time. After a stop
    // or failed write the position stays at the block end, so every later callback returns on its
    // first sample.
    if (position_ == block_.size()) {
      if (stop_->load() || !analyse_block(animation_time)) return;
      position_ = 0;
    }
    block_[position_++] = {sample, 0.0f};
  }
}

void stream_error_callback(const std::string& error) { print_err("An error occurred on the input stream: ", error); }

Status run_music_reactive(hid::Keyboard keyboard, std::uint8_t style, hid::RgbColor color, RunFlag stop,
                          RunFlag error_flag, const MusicFacilities& facilities) {
  std::unique_ptr<os::LoopbackCapture> capture = facilities.open_capture();
  // A capture that cannot open the default output ends the run before any analyser is built.
  if (Status failure = capture->open_default_output()) return "Failed to get default output device: " + *failure;
  const os::AudioFormat format = capture->format();
  auto analyser = std::make_shared<MusicAnalyser>(std::move(keyboard), format.sample_rate, style, color, error_flag,
                                                  facilities.clock, facilities.random, stop);
  if (Status failure = capture->start([analyser](std::span<const float> samples) { analyser->on_samples(samples); },
                                      stream_error_callback)) {
    return failure;
  }
  print_out("Music reactive keyboard is running... Press Ctrl+C to exit.");
  while (!stop->load() && !error_flag->load()) std::this_thread::sleep_for(kPollInterval);
  // Stream first, then the capture thread; the keyboard closes with the last analyser reference.
  capture->stop();
  capture.reset();
  analyser.reset();
  if (error_flag->load()) return "Audio stream callback error";
  return std::nullopt;
}

}  // namespace korvelServe::service::rhythm::light_effect
