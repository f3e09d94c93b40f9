// The stream engine's block path: PCM to planar float, a unit chain that leaves the audio as
// it is, and float back to PCM, as every URB of a USB stream takes it. The counter
// "x_realtime" is seconds of audio processed per second of the thread's CPU time;
// "memcpy_x_realtime" is the same, timed the same way, for a plain copy of the URB's bytes, the
// limit this path can approach, and "memcpy_ratio" how many times faster that copy is. A
// format the engine refuses fails the benchmark.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <time.h>

#include <cstring>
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
  }
  unit->NonDelegatingRelease();
  engine->NonDelegatingRelease();
}

BENCHMARK(BM_EngineBlockPath)
    ->ArgNames({"channels", "bits", "rate"})
    ->ArgsProduct({{2, 8}, {16, 24, 32}, {48000, 96000}});

}  // namespace

KORVEL_BENCHMARK_MAIN()
