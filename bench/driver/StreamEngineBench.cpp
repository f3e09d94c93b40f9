// The stream engine's block path: PCM to planar float, a unit chain that leaves the audio as
// it is, and float back to PCM, as every URB of a USB stream takes it. The counter
// "x_realtime" is seconds of audio processed per second of the thread's CPU time;
// "memcpy_x_realtime" is the same, timed the same way, for a plain copy of the URB's bytes, the
// limit this path can approach, and "memcpy_ratio" how many times faster that copy is. A
// format the engine refuses fails the benchmark. For 7.1 in 24 bits, "avx2_loop_x_realtime" is
// a plain AVX2 loop doing the path's work in one pass each way (the same eight planar float
// runs and the same bytes back, checked against the engine's before it is timed), and
// "engine_vs_avx2_loop" the engine's speed over that loop's.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cmath>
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

// The plain loop: packed 24-bit 7.1 to eight planar float runs (x 2^-23) and back (x 2^23, NaN
// as 0, saturated, rounded to nearest as the MXCSR is), eight frames a step in registers.
namespace plain {

constexpr int kChannels = 8;
constexpr int kFrameBytes = 3 * kChannels;

__attribute__((target("avx2"))) inline void Transpose8(__m256 (&r)[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// frames is a multiple of 8; nothing outside the frames is read or written.
__attribute__((target("avx2"))) void Unpack(const uint8_t* pcm, float* const* planar, int frames) {
  const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                          -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
  const __m256 scale = _mm256_set1_ps(1.0f / 8388608.0f);
  for (int f = 0; f < frames; f += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) {
      const uint8_t* frame = pcm + kFrameBytes * (f + i);
      const __m256i bytes =
          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame))),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + 8)), 1);
      r[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_shuffle_epi8(bytes, spread), 8)), scale);
    }
    Transpose8(r);
    for (int c = 0; c < kChannels; ++c) _mm256_storeu_ps(planar[c] + f, r[c]);
  }
}

__attribute__((target("avx2"))) void Pack(float* const* planar, uint8_t* pcm, int frames) {
  const __m256 scale = _mm256_set1_ps(8388608.0f);
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i joined = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (int f = 0; f < frames; f += 8) {
    __m256 r[8];
    for (int c = 0; c < kChannels; ++c) r[c] = _mm256_loadu_ps(planar[c] + f);
    Transpose8(r);
    for (int i = 0; i < 8; ++i) {
      __m256 v = _mm256_mul_ps(r[i], scale);
      v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
      v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-8388608.0f)), _mm256_set1_ps(8388607.0f));
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_cvtps_epi32(v), gather), joined);
      uint8_t* frame = pcm + kFrameBytes * (f + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(frame), _mm256_castsi256_si128(bytes));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(frame + 16), _mm256_extracti128_si256(bytes, 1));
    }
  }
}

}  // namespace plain

// The plain loop's planar runs and bytes against the engine's conversions of the same URB (its
// first engine block).
bool PlainLoopDoesTheEnginesWork(const std::vector<uint8_t>& urb, const WAVEFORMATEXTENSIBLE& format) {
  const int frames = static_cast<int>(std::min<size_t>(urb.size() / plain::kFrameBytes, kEngineBlockFrames));
  std::vector<float> runs(2 * plain::kChannels * static_cast<size_t>(frames));
  std::vector<float> scratch(plain::kChannels * static_cast<size_t>(frames));
  float* ours[plain::kChannels];
  float* engines[plain::kChannels];
  for (int c = 0; c < plain::kChannels; ++c) {
    ours[c] = runs.data() + c * frames;
    engines[c] = runs.data() + (plain::kChannels + c) * frames;
  }
  std::vector<uint8_t> ourBytes(urb.begin(), urb.begin() + plain::kFrameBytes * frames), engineBytes(ourBytes);
  plain::Unpack(urb.data(), ours, frames);
  if (!NT_SUCCESS(CStreamEngine::PcmToPlanarFloat(urb.data(), engines, scratch.data(), ULONG(frames), format)) ||
      std::memcmp(runs.data(), runs.data() + plain::kChannels * frames, sizeof(float) * plain::kChannels * frames)) {
    return false;
  }
  for (int c = 0; c < plain::kChannels; ++c) {  // a few values outside full scale, and a NaN
    ours[c][c] = engines[c][c] = 1.5f * static_cast<float>(c - 4);
    ours[c][frames - 1] = engines[c][frames - 1] = std::nanf("");
  }
  plain::Pack(ours, ourBytes.data(), frames);
  return NT_SUCCESS(CStreamEngine::PlanarFloatToPcm(engineBytes.data(), engines, scratch.data(), ULONG(frames),
                                                    format)) &&
         ourBytes == engineBytes;
}

// Seconds of audio per second of CPU time of the plain loop on one URB, repeated.
double PlainLoopRealtime(std::vector<uint8_t> urb) {
  const int frames = static_cast<int>(urb.size() / plain::kFrameBytes);
  std::vector<float> runs(plain::kChannels * static_cast<size_t>(frames));
  float* planar[plain::kChannels];
  for (int c = 0; c < plain::kChannels; ++c) planar[c] = runs.data() + c * frames;
  constexpr int kPasses = 20000;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kPasses; ++i) {
    plain::Unpack(urb.data(), planar, frames);
    benchmark::ClobberMemory();
    plain::Pack(planar, urb.data(), frames);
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
    if (channels == plain::kChannels && bits == 24 && __builtin_cpu_supports("avx2")) {
      if (!PlainLoopDoesTheEnginesWork(urb, format)) {
        state.SkipWithError("the plain AVX2 loop does not do the engine's work");
      } else {
        const double loopRealtime = PlainLoopRealtime(urb);
        state.counters["avx2_loop_x_realtime"] = loopRealtime;
        state.counters["engine_vs_avx2_loop"] = engineRealtime / loopRealtime;
      }
    }
  }
  unit->NonDelegatingRelease();
  engine->NonDelegatingRelease();
}

BENCHMARK(BM_EngineBlockPath)
    ->ArgNames({"channels", "bits", "rate"})
    ->ArgsProduct({{2, 8}, {16, 24, 32}, {48000, 96000}});

}  // namespace

KORVEL_BENCHMARK_MAIN()
