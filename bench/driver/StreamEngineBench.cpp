// The stream engine's block path: PCM to planar float, a unit chain that leaves the audio as
// it is, and float back to PCM, as every URB of a USB stream takes it. The counter
// "x_realtime" is seconds of audio processed per second of CPU time on one core;
// "memcpy_x_realtime" is the same for a plain copy of the URB's bytes, the limit this path
// can approach, and "memcpy_ratio" how many times faster that copy is.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "BenchFormat.h"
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
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_DspUnitInterface))
    return STATUS_INVALID_PARAMETER;
  *out = static_cast<DspUnitInterface*>(this);
  AddRef();
  return STATUS_SUCCESS;
}

class BenchEngine : public CStreamEngine {
 public:
  BenchEngine() : CStreamEngine(nullptr, 1) {}
  void SetCurrentFormat(const WAVEFORMATEXTENSIBLE& format) { m_CurrentFormat = format; }
};

// Seconds of audio copied per second: memcpy of one URB's bytes, repeated.
double MemcpyRealtime(const std::vector<uint8_t>& urb) {
  std::vector<uint8_t> copy(urb.size());
  constexpr int kCopies = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(copy.data(), urb.data(), urb.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return 0.010 * kCopies / elapsed.count();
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
  }
  engine->SetCurrentFormat(format);

  const ULONG frames = rate / 100;
  std::vector<uint8_t> urb(static_cast<size_t>(frames) * format.Format.nBlockAlign);
  for (size_t i = 0; i < urb.size(); ++i) urb[i] = static_cast<uint8_t>(i * 131 + 7);
  std::chrono::steady_clock::time_point start, finish;
  {
    platform::ScopedIrql dispatch;
    start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      engine->ProcessLocked(urb.data(), static_cast<ULONG>(urb.size()));
      benchmark::DoNotOptimize(urb.data());
    }
    finish = std::chrono::steady_clock::now();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const std::chrono::duration<double> elapsed = finish - start;
  const double engineRealtime = 0.010 * static_cast<double>(state.iterations()) / elapsed.count();
  const double memcpyRealtime = MemcpyRealtime(urb);
  state.counters["memcpy_x_realtime"] = memcpyRealtime;
  state.counters["memcpy_ratio"] = memcpyRealtime / engineRealtime;
  unit->NonDelegatingRelease();
  engine->NonDelegatingRelease();
}

BENCHMARK(BM_EngineBlockPath)
    ->ArgNames({"channels", "bits", "rate"})
    ->ArgsProduct({{2, 8}, {16, 24, 32}, {48000, 96000}});

}  // namespace

BENCHMARK_MAIN();
