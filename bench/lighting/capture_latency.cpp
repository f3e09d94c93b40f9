// Capture-to-report latency of music mode against a private PulseAudio null sink: a tone
// is written into the sink after silence, and the time until the first lit report reaches
// the (recorded) keyboard is measured. One analysis block (5120 samples, 48 kHz stereo) is
// 53.3 ms; the goal is to stay within one frame period beyond it.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "components.h"
#include "hid_recorder.h"
#include "service/rhythm/lighting_run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvelServe::service::rhythm::make_run_flag;
using korvelServe::service::rhythm::run_rhythm_mode;

constexpr double kBlockMs = 5120.0 / 96.0;

bool lit(const hid_recorder::Written& report) {
  for (std::size_t k = 0; k < 15; ++k) {
    if (report.bytes[5 + 4 * k] != 0 || report.bytes[6 + 4 * k] != 0 || report.bytes[7 + 4 * k] != 0) return true;
  }
  return false;
}

// First lit report written at or after the given time.
std::optional<Clock::time_point> first_lit_after(Clock::time_point since) {
  for (const auto& report : hid_recorder::writes()) {
    if (report.at >= since && report.bytes.size() == 65 && lit(report)) return report.at;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  rhythm_test::PrivatePulse pulse;
  if (!pulse.ready()) {
    std::fprintf(stderr, "no PulseAudio daemon could be started\n");
    return 1;
  }
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  hid_recorder::reset({.devices = {hid_recorder::lighting_interface(0x1CA6, 0x0103, 2)}});
  auto stop = make_run_flag();
  auto run = std::async(std::launch::async, [stop] { return run_rhythm_mode(0x1CA6, 0x0103, "", 2, {}, stop); });
  while (hid_recorder::write_count() == 0) std::this_thread::sleep_for(10ms);

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  int error = 0;
  pa_simple* playback =
      pa_simple_new(nullptr, "latency", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, &attr, &error);
  if (playback == nullptr) {
    std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
    return 1;
  }
  std::vector<float> chunk(2 * 480);  // 10 ms
  std::vector<double> latencies;
  for (int trial = 0; trial < 8; ++trial) {
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    for (int i = 0; i < 60; ++i) pa_simple_write(playback, chunk.data(), chunk.size() * sizeof(float), &error);
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> lit_at;
    for (std::size_t n = 0; !lit_at && n < 100; ++n) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.8f * std::sin(2 * std::numbers::pi_v<float> * 120.0f * float(n * 480 + i / 2) / 48000.0f);
      }
      pa_simple_write(playback, chunk.data(), chunk.size() * sizeof(float), &error);
      lit_at = first_lit_after(start);
    }
    if (lit_at) latencies.push_back(std::chrono::duration<double, std::milli>(*lit_at - start).count());
  }
  pa_simple_free(playback);
  stop->store(true);
  run.wait();
  if (latencies.empty()) {
    std::fprintf(stderr, "no lit frame seen\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  std::printf("tone to first lit report: median %.1f ms, min %.1f ms, max %.1f ms over %zu trials\n", median,
              latencies.front(), latencies.back(), latencies.size());
  std::printf("goal: under one capture block plus one frame period, %.1f ms\n", 2 * kBlockMs);
}
