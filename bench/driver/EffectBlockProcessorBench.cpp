// The block limiter over planar float audio as the USB stream runs it: mode 0, maximum gain 1.0,
// ceiling 1.0. One iteration is one 10 ms URB; the counter "x_realtime" is seconds of audio
// processed per second of CPU time on one core.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchMain.h"
#include "effects/EffectBlockProcessor.h"

namespace {

constexpr ULONG kBenchTag = MakePoolTag("Bnch");

// Arguments: channels, sample rate, and the signal's peak in percent of full scale (above 100
// the limiter keeps ramping its gains; at or below it multiplies by a constant).
void BM_LimiterProcess(benchmark::State& state) {
  const auto channels = static_cast<USHORT>(state.range(0));
  const auto rate = static_cast<ULONG>(state.range(1));
  const float peak = static_cast<float>(state.range(2)) / 100.0f;

  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EffectBlockProcessor), kBenchTag);
  RtlZeroMemory(memory, sizeof(EffectBlockProcessor));
  EffectBlockProcessor* limiter = EffectBlockProcessor::Construct(memory);
  if (!limiter->Allocate()) state.SkipWithError("limiter rings could not be allocated");
  limiter->SetMode(0);
  limiter->SetParameter(1.0f);
  limiter->SetGain(1.0f);
  // The limiter reads only the channel count of the stream's format.
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  limiter->SetFormat(&format);

  // One second of a tone whose level changes every 40 ms, so peaks come and go as in music;
  // each URB's slice is copied into the working buffers (the copy is part of the time).
  std::vector<std::vector<float>> source(channels, std::vector<float>(rate));
  for (USHORT c = 0; c < channels; ++c) {
    for (ULONG t = 0; t < rate; ++t) {
      const float level = ((t / (rate / 25)) % 2) ? peak : 0.2f;
      source[c][t] = level * std::sin(0.0625f * static_cast<float>(t) + static_cast<float>(c));
    }
  }
  const ULONG frames = rate / 100;
  std::vector<std::vector<float>> audio(channels, std::vector<float>(frames));
  std::vector<float*> pointers;
  for (auto& channel : audio) pointers.push_back(channel.data());
  ULONG position = 0;
  {
    platform::ScopedIrql dispatch;
    for (auto _ : state) {
      for (USHORT c = 0; c < channels; ++c) std::copy_n(source[c].begin() + position, frames, audio[c].begin());
      position = (position + frames) % rate;
      limiter->Process(pointers.data(), frames);
      benchmark::DoNotOptimize(pointers.data());
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  limiter->Free();
  ExFreePoolWithTag(memory, kBenchTag);
}

BENCHMARK(BM_LimiterProcess)->ArgNames({"channels", "rate", "peak_pct"})->ArgsProduct({{2, 8}, {48000}, {50, 400}});

}  // namespace

KORVEL_BENCHMARK_MAIN()
