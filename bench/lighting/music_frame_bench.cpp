// One music-mode frame per controller family, as the audio callback computes it: the FFT
// of one block of the model's size, the effect style the automatic mode picks (with its
// energy sums and, for the level bars, the band energies), the tint and the reports.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "service/rhythm/hid/music_reports.h"
#include "service/rhythm/light_effect/effect_styles.h"
#include "service/rhythm/light_effect/fft.h"
#include "service/rhythm/lighting_run.h"

namespace {

using namespace korvelServe::service::rhythm;

// The model lookup, the automatic style choice and the LED index map are built once, so only the
// per-frame work below is timed.
void music_frame(benchmark::State& state, std::uint16_t vid, std::uint16_t pid) {
  const hid::KeyboardModel model = *hid::find_keyboard_model(vid, pid);
  const std::uint8_t style = plan_music_style(kAutomaticStyle, vid, pid).style;
  const hid::LedIndexMap map = hid::build_led_index_map(model.rows, model.cols, model.led_order);
  std::vector<std::complex<float>> block(model.fft_size), spectrum(model.fft_size);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The input is a 110 Hz sine of amplitude 0.6 at a 48000 Hz rate with zero imaginary parts,
    // built once and reused for every iteration.
    block[i] = {0.6f * std::sin(2 * std::numbers::pi_v<float> * 110.0f * float(i / 2) / 48000.0f), 0.0f};
  }
  light_effect::FftPlan fft(model.fft_size);
  float animation_time = 0.0f;
  for (auto _ : state) {
    // The block is copied in each time because the transform works in place on its own buffer and
    // would otherwise transform the previous spectrum again.
    std::copy(block.begin(), block.end(), fft.buffer().begin());
    fft.transform();
    std::copy(fft.buffer().begin(), fft.buffer().end(), spectrum.begin());
    // The colour vector is allocated inside the loop, so its allocation is part of the measured
    // frame.
    std::vector<hid::RgbColor> colors(model.rows * model.cols);
    // Animation time advances 0.05 per frame. The band lambda picks the midpoint of a bin range,
    // for example low 4 and high 9 give 6.
    light_effect::spectrum_to_colors(spectrum, 48000, colors, animation_time += 0.05f, style, map,
                                     [](std::size_t low, std::size_t high) { return (low + high) / 2; });
    hid::apply_request_tint(model, colors, {0, 0, 0});
    auto frame = hid::build_music_frame(model, colors);
    benchmark::DoNotOptimize(frame);
  }
  // The label shows the maker, whether the model is wired, the FFT size and the chosen style, so
  // each result row can be matched to the controller it measured.
  state.SetLabel(model.maker + (model.wired == 1 ? " wired" : " wireless") + ", N " + std::to_string(model.fft_size) +
                 ", style " + std::to_string(style));
}

// Each capture passes a vendor and product id that the model lookup must know.
BENCHMARK_CAPTURE(music_frame, tollan_wired, 0x258A, 0x024E);
BENCHMARK_CAPTURE(music_frame, tollan_wireless, 0x258A, 0x024F);
BENCHMARK_CAPTURE(music_frame, tollan_wired_8196, 0x391D, 0x2006);
BENCHMARK_CAPTURE(music_frame, merrow_wired, 0x3151, 0x502F);
BENCHMARK_CAPTURE(music_frame, merrow_wireless, 0x3151, 0x5038);
BENCHMARK_CAPTURE(music_frame, wendal, 0x25AA, 0x1001);
BENCHMARK_CAPTURE(music_frame, quillon, 0x1CA6, 0x0103);
BENCHMARK_CAPTURE(music_frame, quillon_mini, 0x391D, 0x2002);
BENCHMARK_CAPTURE(music_frame, pemba, 0x391D, 0x2007);

}  // namespace

BENCHMARK_MAIN();
