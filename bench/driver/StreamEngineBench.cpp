// The stream engine's block path: PCM to planar float, a unit chain that leaves the audio as
// it is, and float back to PCM, as every URB of a USB stream takes it, for every layout the
// engine takes. The counter "x_realtime" is seconds of audio processed per second of the
// thread's CPU time and "ns_per_sample" the CPU time of one sample both ways; "memcpy_x_realtime"
// is the same, timed the same way, for a plain copy of the URB's bytes, the limit this path can
// approach. "plain_loop_x_realtime" is a plain loop written apart from the engine (below: one
// pass each way, sample by sample, as a reader checks it by eye), checked to give the engine's
// planar floats and bytes before it is timed, and "engine_vs_plain_loop" the engine's speed over
// that loop's. A format the engine refuses, or a loop that gives other bits, fails the benchmark.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "BenchFormat.h"
#include "BenchMain.h"
#include "engine/StreamEngine.h"

namespace {

constexpr ULONG kBenchTag = MakePoolTag("Bnch");

// A DSP unit that processes nothing, so the path measured is the engine's own.
class PassThroughUnit : public DspUnitInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  PassThroughUnit() : CUnknown(nullptr) {}
  NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS StopDSP() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE*, void*, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
};

NTSTATUS PassThroughUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_DspUnitInterface)) return STATUS_INVALID_PARAMETER;
  *out = static_cast<DspUnitInterface*>(this);
  AddRef();
  return STATUS_SUCCESS;
}

class BenchEngine : public CStreamEngine {
 public:
  BenchEngine() : CStreamEngine(nullptr, 1) {}
  void SetCurrentFormat(const WAVEFORMATEXTENSIBLE& format) { m_CurrentFormat = format; }
};

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds of audio copied per second of CPU time: memcpy of one URB's bytes, repeated.
double MemcpyRealtime(const std::vector<uint8_t>& urb) {
  std::vector<uint8_t> copy(urb.size());
  constexpr int kCopies = 20000;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(copy.data(), urb.data(), urb.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  return 0.010 * kCopies / (ThreadCpuSeconds() - start);
}

// The plain loop: the URB's interleaved little-endian PCM to one float run per channel
// (x 2^-(bits-1)) and back (x 2^(bits-1), NaN as 0, saturated; 24 bits rounded to nearest as
// the MXCSR is, 16 and 32 bits toward zero).
namespace plain {

// A sample as the URB stores it (packed 24-bit samples as their three bytes), read as a float
// and written back from one.
template <int Bits>
struct Sample;

template <>
struct Sample<16> {
  using Stored = int16_t;
  static float Read(const Stored& s) { return static_cast<float>(s) / 32768.0f; }
  static void Write(float v, Stored& s) {
    v = v * 32768.0f;
    s = static_cast<int16_t>(v != v ? 0.0f : std::clamp(v, -32768.0f, 32767.0f));
  }
};

template <>
struct Sample<24> {
  struct Stored {
    uint8_t bytes[3];
  };
  static float Read(const Stored& s) {
    const uint32_t bits = s.bytes[0] | s.bytes[1] << 8 | s.bytes[2] << 16;
    return static_cast<float>(static_cast<int32_t>(bits << 8) >> 8) / 8388608.0f;
  }
  static void Write(float v, Stored& s) {
    v = v * 8388608.0f;
    const auto value = static_cast<int32_t>(std::nearbyint(v != v ? 0.0f : std::clamp(v, -8388608.0f, 8388607.0f)));
    s = {{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16)}};
  }
};

template <>
struct Sample<32> {
  using Stored = int32_t;
  static float Read(const Stored& s) { return static_cast<float>(s) / 2147483648.0f; }
  static void Write(float v, Stored& s) {
    v = v * 2147483648.0f;
    if (v != v) {
      s = 0;
    } else if (v >= 2147483648.0f) {
      s = INT32_MAX;
    } else if (v <= -2147483648.0f) {
      s = INT32_MIN;
    } else {
      s = static_cast<int32_t>(v);
    }
  }
};

template <int Bits, int Channels>
void Unpack(const uint8_t* bytes, float* const* planar, int frames) {
  const auto* pcm = reinterpret_cast<const typename Sample<Bits>::Stored*>(bytes);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < Channels; ++c) planar[c][f] = Sample<Bits>::Read(pcm[f * Channels + c]);
}

template <int Bits, int Channels>
void Pack(float* const* planar, uint8_t* bytes, int frames) {
  auto* pcm = reinterpret_cast<typename Sample<Bits>::Stored*>(bytes);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < Channels; ++c) Sample<Bits>::Write(planar[c][f], pcm[f * Channels + c]);
}

struct Loop {
  void (*unpack)(const uint8_t*, float* const*, int);
  void (*pack)(float* const*, uint8_t*, int);
};

template <int Bits, int... Channels>
constexpr std::array<Loop, 9> LoopsOf(std::integer_sequence<int, Channels...>) {
  return {Loop{nullptr, nullptr}, Loop{Unpack<Bits, Channels + 1>, Pack<Bits, Channels + 1>}...};
}

// By bits per sample, then channels.
const Loop& LoopFor(int bits, int channels) {
  static constexpr auto k16 = LoopsOf<16>(std::make_integer_sequence<int, 8>());
  static constexpr auto k24 = LoopsOf<24>(std::make_integer_sequence<int, 8>());
  static constexpr auto k32 = LoopsOf<32>(std::make_integer_sequence<int, 8>());
  return (bits == 16 ? k16 : bits == 24 ? k24 : k32)[channels];
}

}  // namespace plain

// The plain loop's planar runs and bytes against the engine's conversions of the same URB (its
// first engine block), values outside full scale and NaN included.
bool PlainLoopDoesTheEnginesWork(const std::vector<uint8_t>& urb, const WAVEFORMATEXTENSIBLE& format) {
  const int channels = format.Format.nChannels;
  const int frames = static_cast<int>(std::min<size_t>(urb.size() / format.Format.nBlockAlign, kEngineBlockFrames));
  const plain::Loop& loop = plain::LoopFor(format.Format.wBitsPerSample, channels);
  std::vector<float> runs(2 * channels * static_cast<size_t>(frames));
  std::vector<float> scratch(kEngineMaxChannels * kEngineBlockFrames);
  float* ours[kEngineMaxChannels];
  float* engines[kEngineMaxChannels];
  for (int c = 0; c < channels; ++c) {
    ours[c] = runs.data() + c * frames;
    engines[c] = runs.data() + (channels + c) * frames;
  }
  std::vector<uint8_t> ourBytes(urb.begin(), urb.begin() + format.Format.nBlockAlign * frames), engineBytes(ourBytes);
  loop.unpack(urb.data(), ours, frames);
  if (!NT_SUCCESS(CStreamEngine::PcmToPlanarFloat(urb.data(), engines, scratch.data(), ULONG(frames), format)) ||
      std::memcmp(runs.data(), runs.data() + channels * frames, sizeof(float) * channels * frames)) {
    return false;
  }
  for (int c = 0; c < channels; ++c) {
    ours[c][c] = engines[c][c] = 1.5f * static_cast<float>(c - 4);
    ours[c][frames - 1] = engines[c][frames - 1] = std::nanf("");
  }
  loop.pack(ours, ourBytes.data(), frames);
  return NT_SUCCESS(CStreamEngine::PlanarFloatToPcm(engineBytes.data(), engines, scratch.data(), ULONG(frames),
                                                    format)) &&
         ourBytes == engineBytes;
}

// Seconds of audio per second of CPU time of the plain loop on one URB, repeated.
double PlainLoopRealtime(std::vector<uint8_t> urb, const WAVEFORMATEXTENSIBLE& format) {
  const int channels = format.Format.nChannels;
  const int frames = static_cast<int>(urb.size() / format.Format.nBlockAlign);
  const plain::Loop& loop = plain::LoopFor(format.Format.wBitsPerSample, channels);
  std::vector<float> runs(channels * static_cast<size_t>(frames));
  float* planar[kEngineMaxChannels];
  for (int c = 0; c < channels; ++c) planar[c] = runs.data() + c * frames;
  constexpr int kPasses = 20000;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kPasses; ++i) {
    loop.unpack(urb.data(), planar, frames);
    benchmark::ClobberMemory();
    loop.pack(planar, urb.data(), frames);
    benchmark::DoNotOptimize(urb.data());
    benchmark::ClobberMemory();
  }
  return 0.010 * kPasses / (ThreadCpuSeconds() - start);
}

// Arguments: channels, bits per sample, sample rate. One iteration is one 10 ms URB.
void BM_EngineBlockPath(benchmark::State& state) {
  const auto channels = static_cast<USHORT>(state.range(0));
  const auto bits = static_cast<USHORT>(state.range(1));
  const auto rate = static_cast<ULONG>(state.range(2));
  const WAVEFORMATEXTENSIBLE format = BenchPcmFormat(channels, rate, bits);

  auto* engine = new (NonPagedPoolNx, kBenchTag) BenchEngine();
  engine->NonDelegatingAddRef();
  auto* unit = new (NonPagedPoolNx, kBenchTag) PassThroughUnit();
  unit->NonDelegatingAddRef();
  if (!NT_SUCCESS(engine->Init(0, 0)) || !NT_SUCCESS(engine->InitBuffers()) ||
      !NT_SUCCESS(engine->InsertDspUnit(unit))) {
    state.SkipWithError("engine set-up failed");
    unit->NonDelegatingRelease();
    engine->NonDelegatingRelease();
    return;
  }
  engine->SetCurrentFormat(format);

  const ULONG frames = rate / 100;
  std::vector<uint8_t> urb(static_cast<size_t>(frames) * format.Format.nBlockAlign);
  for (size_t i = 0; i < urb.size(); ++i) urb[i] = static_cast<uint8_t>(i * 131 + 7);
  double cpuSeconds = 0;
  {
    platform::ScopedIrql dispatch;
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
      const NTSTATUS status = engine->ProcessLocked(urb.data(), static_cast<ULONG>(urb.size()));
      if (!NT_SUCCESS(status)) {
        state.SkipWithError("the engine refused the format");
        break;
      }
      benchmark::DoNotOptimize(urb.data());
    }
    cpuSeconds = ThreadCpuSeconds() - start;
  }
  if (!state.error_occurred()) {
    const double engineRealtime = 0.010 * static_cast<double>(state.iterations()) / cpuSeconds;
    const double memcpyRealtime = MemcpyRealtime(urb);
    state.counters["x_realtime"] = engineRealtime;
    state.counters["memcpy_x_realtime"] = memcpyRealtime;
    state.counters["memcpy_ratio"] = memcpyRealtime / engineRealtime;
    state.counters["ns_per_sample"] = 1e9 * cpuSeconds / static_cast<double>(state.iterations()) /
                                      static_cast<double>(static_cast<size_t>(frames) * channels);
    if (!PlainLoopDoesTheEnginesWork(urb, format)) {
      state.SkipWithError("the plain loop does not do the engine's work");
    } else {
      const double loopRealtime = PlainLoopRealtime(urb, format);
      state.counters["plain_loop_x_realtime"] = loopRealtime;
      state.counters["engine_vs_plain_loop"] = engineRealtime / loopRealtime;
    }
  }
  unit->NonDelegatingRelease();
  engine->NonDelegatingRelease();
}

BENCHMARK(BM_EngineBlockPath)
    ->ArgNames({"channels", "bits", "rate"})
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8}, {16, 24, 32}, {48000, 96000}});

}  // namespace

KORVEL_BENCHMARK_MAIN()
