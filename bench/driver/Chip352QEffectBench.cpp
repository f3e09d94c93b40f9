// The 352Q effect unit's work on one 10 ms block of 8-channel 48 kHz planar float, as the chip
// render stream hands it over: both sets, the down-mix and its limiter, the speaker-shift
// panner, the HRTF virtualizer, the gain and the wet limiter, whichever set goes out.
// "x_realtime" is seconds of audio per second of CPU time on one core. Argument: the switch.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <cmath>
#include <vector>

#include "BenchMain.h"
#include "BenchFormat.h"
#include "chips/352q/USB352QEffectUnit.h"

namespace {

constexpr ULONG kBenchTag = MakePoolTag("Bnch");
constexpr ULONG kRate = 48000;
constexpr USHORT kChannels = 8;
constexpr ULONG kFrames = kRate / 100;

void BM_352QEffectBlock(benchmark::State& state) {
  const LONG on = static_cast<LONG>(state.range(0));
  WAVEFORMATEXTENSIBLE format = BenchPcmFormat(kChannels, kRate, 16);
  format.dwChannelMask = 0x63F;

  auto* unit = new (NonPagedPoolNx, kBenchTag) CUSB352QEffectUnit(nullptr, 5);
  unit->NonDelegatingAddRef();
  const bool ready =
      NT_SUCCESS(unit->Init(nullptr)) && NT_SUCCESS(unit->SetValues(0, 1, &on)) && NT_SUCCESS(unit->StartDSP(&format));
  if (!ready) state.SkipWithError("unit set-up failed");

  // A tone at -12 dBFS on every channel, so neither limiter idles.
  std::vector<std::vector<float>> source(kChannels, std::vector<float>(kFrames));
  for (ULONG c = 0; c < kChannels; ++c)
    for (ULONG i = 0; i < kFrames; ++i)
      source[c][i] = 0.25f * std::sin(2.0f * 3.14159265f * 997.0f * float(c + 1) * float(i) / float(kRate));
  std::vector<std::vector<float>> block = source;
  std::vector<float*> channels;
  for (auto& channel : block) channels.push_back(channel.data());
  {
    platform::ScopedIrql dispatch;
    for (auto _ : state) {
      for (ULONG c = 0; c < kChannels; ++c) block[c] = source[c];
      unit->Process(&format, channels.data(), kFrames);
      benchmark::DoNotOptimize(channels.data());
      benchmark::ClobberMemory();
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  unit->NonDelegatingRelease();
}

BENCHMARK(BM_352QEffectBlock)->ArgName("switch")->Arg(0)->Arg(1);

}  // namespace

KORVEL_BENCHMARK_MAIN()
