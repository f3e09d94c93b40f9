// The stream engine's block path: PCM to planar float, a unit chain that leaves the audio as
// it is, and float back to PCM, as every URB of a USB stream takes it, for every layout the
// engine takes. The counter "x_realtime" is seconds of audio processed per second of the
// thread's CPU time and "ns_per_sample" the CPU time of one sample both ways; "memcpy_x_realtime"
// is the same, timed the same way, for a plain copy of the URB's bytes, the limit this path can
// approach. "plain_loop_x_realtime" is a plain loop written apart from the engine (below: one
// pass each way, sample by sample, as a reader checks it by eye), and "avx2_loop_x_realtime" a
// vectorised one-pass loop written apart from it too (on a CPU with AVX2), each checked to give
// the engine's planar floats and bytes before it is timed; "engine_vs_plain_loop" and
// "engine_vs_avx2_loop" are the engine's speed over theirs, "conversions_vs_avx2_loop" that of
// the engine's two conversion calls alone. "fixed_ns" is the block path's cost a URB whatever its
// length (timed on a URB of one frame), "lock_ns" the stand-in's spin lock's share of it. A
// format the engine refuses, or a loop that gives other bits, fails the benchmark.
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

#include <immintrin.h>

#include "BenchFormat.h"
#include "BenchMain.h"
#include "engine/StreamEngine.h"

namespace {

constexpr ULONG kBenchTag = MakePoolTag("Bnch");

// The vectorised loop below: its steps inline into its two AVX2 entry points.
#define AVX2_STEP __attribute__((target("avx2"), always_inline)) inline
#define AVX2_LOOP __attribute__((target("avx2")))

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

// The vectorised loop: one pass each way with AVX2, eight frames a step, written apart from the
// engine and the stand-in. A group of eight frames is its C x 8 samples in C registers of eight
// 32-bit lanes as the URB orders them; a channel's register takes each lane from the register
// and lane that hold it (a permute and a blend for each register it draws on), and back the same
// way; stereo 16-bit by byte shuffles instead, 7.1 by a transpose, mono as the samples lie.
// Rounds and saturates as the plain loop does. Frames past the last whole group, and the last
// group's bytes where a register's load or store would reach past the URB, go through the plain
// loop and a copy.
namespace avx2 {

constexpr int kFrames = 8;

// For each channel count, channel and register of a group: where each of the channel's eight
// lanes lies in that register (sample f x C + c is lane (f x C + c) % 8 of register (f x C + c) / 8),
// and which of the lanes it gives. Back, register r's lane j is sample 8r + j: channel
// (8r + j) % C of frame (8r + j) / C.
struct Route {
  alignas(32) int32_t lane[8];
  alignas(32) int32_t mask[8];
};

struct Routes {
  Route toChannel[9][8][8];  // [channels][channel][register]
  Route toFrame[9][8][8];    // [channels][register][channel]
};

constexpr Routes MakeRoutes() {
  Routes routes{};
  for (int count = 1; count <= 8; ++count) {
    for (int f = 0; f < kFrames; ++f) {
      for (int c = 0; c < count; ++c) {
        const int sample = f * count + c;
        Route& in = routes.toChannel[count][c][sample / 8];
        in.lane[f] = sample % 8;
        in.mask[f] = -1;
        Route& out = routes.toFrame[count][sample / 8][c];
        out.lane[sample % 8] = f;
        out.mask[sample % 8] = -1;
      }
    }
  }
  return routes;
}

constexpr Routes kRoutes = MakeRoutes();

template <int Bits>
struct Lanes;

template <>
struct Lanes<16> {
  static constexpr int kBytes = 16;  // eight samples
  static constexpr int kReach = 16;
  static AVX2_STEP __m256 Read(const uint8_t* at) {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 32768.0f));
  }
  static AVX2_STEP __m256i Quantise(__m256 v) {
    v = _mm256_mul_ps(v, _mm256_set1_ps(32768.0f));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f)));
  }
  static AVX2_STEP void Write(__m256i v, uint8_t* at) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
};

template <>
struct Lanes<24> {
  static constexpr int kBytes = 24;
  static constexpr int kReach = 28;  // two 16-byte loads, 12 bytes apart
  static AVX2_STEP __m256 Read(const uint8_t* at) {
    const __m128i top = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i lo = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), top);
    const __m128i hi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), top);
    const __m256i v = _mm256_srai_epi32(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), 8);
    return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 8388608.0f));
  }
  static AVX2_STEP __m256i Quantise(__m256 v) {
    v = _mm256_mul_ps(v, _mm256_set1_ps(8388608.0f));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-8388608.0f)), _mm256_set1_ps(8388607.0f)));
  }
  static AVX2_STEP void Write(__m256i v, uint8_t* at) {  // 28 bytes, the last four written over next
    const __m128i low3 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_shuffle_epi8(_mm256_castsi256_si128(v), low3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 12), _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), low3));
  }
};

template <>
struct Lanes<32> {
  static constexpr int kBytes = 32;
  static constexpr int kReach = 32;
  static AVX2_STEP __m256 Read(const uint8_t* at) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 2147483648.0f));
  }
  static AVX2_STEP __m256i Quantise(__m256 v) {
    v = _mm256_mul_ps(v, _mm256_set1_ps(2147483648.0f));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    const __m256i high = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    return _mm256_xor_si256(_mm256_cvttps_epi32(v), high);  // 0x80000000 past the top, as INT32_MAX
  }
  static AVX2_STEP void Write(__m256i v, uint8_t* at) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v); }
};

// Eight rows of eight 32-bit values, transposed.
AVX2_STEP void Transpose(__m256 (&r)[8]) {
  __m256 pairs[8], quads[8];
  for (int i = 0; i < 8; i += 2) {
    pairs[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    pairs[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    quads[i] = _mm256_shuffle_ps(pairs[i], pairs[i + 2], 0x44);
    quads[i + 1] = _mm256_shuffle_ps(pairs[i], pairs[i + 2], 0xEE);
    quads[i + 2] = _mm256_shuffle_ps(pairs[i + 1], pairs[i + 3], 0x44);
    quads[i + 3] = _mm256_shuffle_ps(pairs[i + 1], pairs[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(quads[i], quads[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(quads[i], quads[i + 4], 0x31);
  }
}

// Stereo 16-bit as a reader writes it by hand: a byte shuffle in each half puts four frames'
// left samples before their right ones, a quadword permute joins the halves' lefts and rights.
AVX2_STEP void UnpackStereo16(const uint8_t* group, float* const* planar, int f) {
  const __m256i apart = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i parted = _mm256_permute4x64_epi64(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)), apart), 0xD8);
  const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
  _mm256_storeu_ps(planar[0] + f,
                   _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(parted))), scale));
  _mm256_storeu_ps(
      planar[1] + f,
      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(parted, 1))), scale));
}

template <int Bits, int Channels>
AVX2_STEP void UnpackGroup(const uint8_t* group, float* const* planar, int f) {
  if constexpr (Bits == 16 && Channels == 2) return UnpackStereo16(group, planar, f);
  __m256 in[Channels];
  for (int r = 0; r < Channels; ++r) in[r] = Lanes<Bits>::Read(group + r * Lanes<Bits>::kBytes);
  if constexpr (Channels == 1) {
    _mm256_storeu_ps(planar[0] + f, in[0]);
    return;
  } else if constexpr (Channels == 8) {  // a register is a frame
    Transpose(in);
    for (int c = 0; c < 8; ++c) _mm256_storeu_ps(planar[c] + f, in[c]);
    return;
  }
  for (int c = 0; c < Channels; ++c) {
    __m256 out = _mm256_setzero_ps();
    for (int r = 0; r < Channels; ++r) {
      const Route& route = kRoutes.toChannel[Channels][c][r];
      const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(route.mask));
      const __m256 moved =
          _mm256_permutevar8x32_ps(in[r], _mm256_load_si256(reinterpret_cast<const __m256i*>(route.lane)));
      out = _mm256_blendv_ps(out, moved, _mm256_castsi256_ps(mask));
    }
    _mm256_storeu_ps(planar[c] + f, out);
  }
}

// Back: the saturated lefts and rights packed to 16 bits in each half, then a byte shuffle
// alternates them.
AVX2_STEP void PackStereo16(float* const* planar, int f, uint8_t* group) {
  const __m256i together = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                            0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i halves = _mm256_packs_epi32(Lanes<16>::Quantise(_mm256_loadu_ps(planar[0] + f)),
                                            Lanes<16>::Quantise(_mm256_loadu_ps(planar[1] + f)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(group), _mm256_shuffle_epi8(halves, together));
}

template <int Bits, int Channels>
AVX2_STEP void PackGroup(float* const* planar, int f, uint8_t* group) {
  if constexpr (Bits == 16 && Channels == 2) return PackStereo16(planar, f, group);
  if constexpr (Channels == 8) {  // a register is a frame
    __m256 frames[8];
    for (int c = 0; c < 8; ++c) frames[c] = _mm256_loadu_ps(planar[c] + f);
    Transpose(frames);
    for (int r = 0; r < 8; ++r) Lanes<Bits>::Write(Lanes<Bits>::Quantise(frames[r]), group + r * Lanes<Bits>::kBytes);
    return;
  }
  __m256i in[Channels];
  for (int c = 0; c < Channels; ++c) in[c] = Lanes<Bits>::Quantise(_mm256_loadu_ps(planar[c] + f));
  if constexpr (Channels == 1) {
    Lanes<Bits>::Write(in[0], group);
    return;
  }
  for (int r = 0; r < Channels; ++r) {
    __m256i out = _mm256_setzero_si256();
    for (int c = 0; c < Channels; ++c) {
      const Route& route = kRoutes.toFrame[Channels][r][c];
      const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(route.mask));
      const __m256i moved =
          _mm256_permutevar8x32_epi32(in[c], _mm256_load_si256(reinterpret_cast<const __m256i*>(route.lane)));
      out = _mm256_blendv_epi8(out, moved, mask);
    }
    Lanes<Bits>::Write(out, group + r * Lanes<Bits>::kBytes);
  }
}

// The URB's frames from `f` on, as the plain loop takes them.
template <typename Pointer>
void FromFrame(Pointer* const* planar, int channels, int f, Pointer** moved) {
  for (int c = 0; c < channels; ++c) moved[c] = planar[c] + f;
}

template <int Bits, int Channels>
AVX2_LOOP void Unpack(const uint8_t* bytes, float* const* planar, int frames) {
  using L = Lanes<Bits>;
  constexpr int kGroupBytes = Channels * L::kBytes;
  constexpr int kGroupReach = kGroupBytes - L::kBytes + L::kReach;
  const uint8_t* const end = bytes + static_cast<size_t>(frames) * Channels * Bits / 8;
  int f = 0;
  for (; f + kFrames <= frames; f += kFrames) {
    const uint8_t* group = bytes + static_cast<size_t>(f / kFrames) * kGroupBytes;
    if (end - group >= kGroupReach) {
      UnpackGroup<Bits, Channels>(group, planar, f);
    } else {
      alignas(32) uint8_t copy[kGroupReach];
      std::memcpy(copy, group, kGroupBytes);
      UnpackGroup<Bits, Channels>(copy, planar, f);
    }
  }
  if (f == frames) return;
  float* moved[8];
  FromFrame(planar, Channels, f, moved);
  plain::Unpack<Bits, Channels>(bytes + static_cast<size_t>(f / kFrames) * kGroupBytes, moved, frames - f);
}

template <int Bits, int Channels>
AVX2_LOOP void Pack(float* const* planar, uint8_t* bytes, int frames) {
  using L = Lanes<Bits>;
  constexpr int kGroupBytes = Channels * L::kBytes;
  constexpr int kGroupReach = kGroupBytes - L::kBytes + L::kReach;
  const uint8_t* const end = bytes + static_cast<size_t>(frames) * Channels * Bits / 8;
  int f = 0;
  for (; f + kFrames <= frames; f += kFrames) {
    uint8_t* group = bytes + static_cast<size_t>(f / kFrames) * kGroupBytes;
    if (end - group >= kGroupReach) {
      PackGroup<Bits, Channels>(planar, f, group);
    } else {
      alignas(32) uint8_t copy[kGroupReach];
      PackGroup<Bits, Channels>(planar, f, copy);
      std::memcpy(group, copy, kGroupBytes);
    }
  }
  if (f == frames) return;
  float* moved[8];
  FromFrame(planar, Channels, f, moved);
  plain::Pack<Bits, Channels>(moved, bytes + static_cast<size_t>(f / kFrames) * kGroupBytes, frames - f);
}

template <int Bits, int... Channels>
constexpr std::array<plain::Loop, 9> LoopsOf(std::integer_sequence<int, Channels...>) {
  return {plain::Loop{nullptr, nullptr}, plain::Loop{Unpack<Bits, Channels + 1>, Pack<Bits, Channels + 1>}...};
}

const plain::Loop& LoopFor(int bits, int channels) {
  static constexpr auto k16 = LoopsOf<16>(std::make_integer_sequence<int, 8>());
  static constexpr auto k24 = LoopsOf<24>(std::make_integer_sequence<int, 8>());
  static constexpr auto k32 = LoopsOf<32>(std::make_integer_sequence<int, 8>());
  return (bits == 16 ? k16 : bits == 24 ? k24 : k32)[channels];
}

bool Runs() { return __builtin_cpu_supports("avx2"); }

}  // namespace avx2

// A loop's planar runs and bytes against the engine's conversions of the same URB's first
// engine block, and of that block less a few frames (the vectorised loop's last group and its
// frames past it), values outside full scale and NaN included.
bool LoopDoesTheEnginesWork(const plain::Loop& loop, const std::vector<uint8_t>& urb,
                            const WAVEFORMATEXTENSIBLE& format, int frames) {
  const int channels = format.Format.nChannels;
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
    ours[c][frames / 2] = engines[c][frames / 2] = -1.5f * static_cast<float>(c - 4);
  }
  loop.pack(ours, ourBytes.data(), frames);
  return NT_SUCCESS(
             CStreamEngine::PlanarFloatToPcm(engineBytes.data(), engines, scratch.data(), ULONG(frames), format)) &&
         ourBytes == engineBytes;
}

bool LoopDoesTheEnginesWork(const plain::Loop& loop, const std::vector<uint8_t>& urb,
                            const WAVEFORMATEXTENSIBLE& format) {
  const int frames = static_cast<int>(std::min<size_t>(urb.size() / format.Format.nBlockAlign, kEngineBlockFrames));
  return LoopDoesTheEnginesWork(loop, urb, format, frames) &&
         (frames <= 5 || LoopDoesTheEnginesWork(loop, urb, format, frames - 5));
}

// Seconds of audio per second of CPU time of a loop on one URB, repeated.
double LoopRealtime(const plain::Loop& loop, std::vector<uint8_t> urb, const WAVEFORMATEXTENSIBLE& format) {
  const int channels = format.Format.nChannels;
  const int frames = static_cast<int>(urb.size() / format.Format.nBlockAlign);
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

// The engine's two conversions alone, called as the block path calls them (format and scratch
// as the benchmark sets them): the block path less its fixed cost a URB.
namespace conversions {

WAVEFORMATEXTENSIBLE gFormat;
float gScratch[kEngineMaxChannels * kEngineBlockFrames];

void Unpack(const uint8_t* bytes, float* const* planar, int frames) {
  CStreamEngine::PcmToPlanarFloat(bytes, const_cast<float**>(planar), gScratch, ULONG(frames), gFormat);
}

void Pack(float* const* planar, uint8_t* bytes, int frames) {
  CStreamEngine::PlanarFloatToPcm(bytes, const_cast<float**>(planar), gScratch, ULONG(frames), gFormat);
}

}  // namespace conversions

// CPU time of one call of `work`, in ns, over many calls.
template <typename Work>
double NsPerCall(Work work) {
  constexpr int kCalls = 100000;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kCalls; ++i) work();
  return 1e9 * (ThreadCpuSeconds() - start) / kCalls;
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
    // The block path's cost a URB whatever its length (the float mode, the engine's lock, the
    // calls and checks), as that of a URB of one frame, and the stand-in's spin lock's share of
    // it: its verifier records every holding.
    state.counters["fixed_ns"] = NsPerCall([&] { engine->ProcessLocked(urb.data(), format.Format.nBlockAlign); });
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    state.counters["lock_ns"] = NsPerCall([&] {
      KeAcquireSpinLockAtDpcLevel(&lock);
      KeReleaseSpinLockFromDpcLevel(&lock);
    });
  }
  if (!state.error_occurred()) {
    const double engineRealtime = 0.010 * static_cast<double>(state.iterations()) / cpuSeconds;
    const double memcpyRealtime = MemcpyRealtime(urb);
    state.counters["x_realtime"] = engineRealtime;
    state.counters["memcpy_x_realtime"] = memcpyRealtime;
    state.counters["memcpy_ratio"] = memcpyRealtime / engineRealtime;
    state.counters["ns_per_sample"] = 1e9 * cpuSeconds / static_cast<double>(state.iterations()) /
                                      static_cast<double>(static_cast<size_t>(frames) * channels);
    const int bitsPerSample = format.Format.wBitsPerSample;
    const plain::Loop& plainLoop = plain::LoopFor(bitsPerSample, channels);
    if (!LoopDoesTheEnginesWork(plainLoop, urb, format)) {
      state.SkipWithError("the plain loop does not do the engine's work");
    } else if (avx2::Runs() && !LoopDoesTheEnginesWork(avx2::LoopFor(bitsPerSample, channels), urb, format)) {
      state.SkipWithError("the AVX2 loop does not do the engine's work");
    } else {
      const double loopRealtime = LoopRealtime(plainLoop, urb, format);
      state.counters["plain_loop_x_realtime"] = loopRealtime;
      state.counters["engine_vs_plain_loop"] = engineRealtime / loopRealtime;
      if (avx2::Runs()) {
        const double vectorRealtime = LoopRealtime(avx2::LoopFor(bitsPerSample, channels), urb, format);
        state.counters["avx2_loop_x_realtime"] = vectorRealtime;
        state.counters["engine_vs_avx2_loop"] = engineRealtime / vectorRealtime;
        conversions::gFormat = format;
        state.counters["conversions_vs_avx2_loop"] =
            LoopRealtime(plain::Loop{conversions::Unpack, conversions::Pack}, urb, format) / vectorRealtime;
      }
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
