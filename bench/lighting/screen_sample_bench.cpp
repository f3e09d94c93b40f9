// One shadow-mode cycle's screen sample (connect, capture, read the three pixels) against a
// private Xvfb screen, at the sizes of common monitors, through the real X11 capture.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "components.h"
#include "service/rhythm/color/shadow_mode.h"

namespace {

using korvelServe::service::rhythm::color::sample_screen_color;

void screen_sample(benchmark::State& state) {
  rhythm_test::PrivateXvfb screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!screen.ready() || !screen.paint_bands({0xFF0000, 0x00FF00, 0x0000FF})) {
    state.SkipWithError("no Xvfb could be started");
    return;
  }
  setenv("DISPLAY", screen.display().c_str(), 1);
  for (auto _ : state) {
    auto sample = sample_screen_color();
    if (!sample) {
      state.SkipWithError(sample.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(sample);
  }
  unsetenv("DISPLAY");
}

BENCHMARK(screen_sample)->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
