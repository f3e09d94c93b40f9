// Each effect of the effects library on 60 s of 8-channel 48 kHz float, in 10 ms blocks as the
// render path runs them, beside the ffmpeg filter that does the nearest job on the same input.
// Multiples of real time are seconds of audio per second of CPU time of the effect alone, both
// sides measured the same way: our loop less the same loop that only copies the blocks in, and
// ffmpeg's command less the same command with a filter that only passes the channels the
// effect puts out ("anull", or the front pair for a stereo result), so that both runs write
// the same output (pairs repeated until their difference is stable; ffmpeg reads the programme
// as many times over as makes a run long enough to measure a cheap filter). Three rounds, each
// side's min/median/max, and the ratio of the medians. Where the two sides do different work
// (the surround engine's convolution beside afir's) the rows say what each convolves, and a
// row of equal work stands beside them.
//
// Usage: bench_effects SCRATCH_DIR [--digest] [EFFECT] (the input and impulse-response WAV
// files go there; --digest prints a digest of each effect's output instead, to check that a
// change of the code leaves the output bit-identical; EFFECT keeps only the rows whose name
// starts with it).
#include <sys/resource.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "effects/ChannelMixer.h"
#include "effects/EffectBlockProcessor.h"
#include "effects/HrtfVirtualizer.h"
#include "effects/SpeakerShiftPanner.h"
#include "effects/SurroundEffect.h"
#include "effects/USB20ChannelConversion.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kChannels = 8;
constexpr ULONG kSeconds = 60;
constexpr ULONG kFrames = kRate * kSeconds;
constexpr ULONG kBlock = kRate / 100;
constexpr ULONG kBenchTag = MakePoolTag("Bnch");
constexpr ULONG kSurroundTaps = 1024 + 7168;  // early part, then the longest late part
// What the surround engine convolves for each ear: five sources' 1024-tap early filters and
// the 7168-tap late filter of their sum.
constexpr ULONG kSurroundEarTaps = 5 * 1024 + 7168;
// pan's own plain copy of the front pair: cheaper than channelmap (which costs more than the
// down-mix itself), and the same output the stereo effects write.
constexpr const char* kFrontPair = "pan=stereo|FL=FL|FR=FR";

using Planar = std::vector<std::vector<float>>;

// Tones and noise at a music-like level, with a loud burst every second for the limiter.
Planar Programme() {
  Planar ch(kChannels, std::vector<float>(kFrames));
  unsigned x = 1;
  for (ULONG c = 0; c < kChannels; ++c) {
    for (ULONG i = 0; i < kFrames; ++i) {
      x = x * 1664525u + 1013904223u;
      const float t = static_cast<float>(i) / kRate;
      const float noise = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
      const float level = (i % kRate) < kRate / 10 ? 2.5f : 0.4f;
      ch[c][i] = level * (0.5f * std::sin(6.2831853f * (110.0f * (c + 1)) * t) + 0.2f * noise);
    }
  }
  return ch;
}

void Put16(FILE* f, uint16_t v) { std::fwrite(&v, 2, 1, f); }
void Put32(FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }

// 32-bit float WAVE_FORMAT_EXTENSIBLE; 8 channels carry the 7.1 mask so filters see FL..SR.
void WriteWav(const std::string& path, const Planar& ch, ULONG rate) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  const uint32_t channels = static_cast<uint32_t>(ch.size());
  const uint32_t frames = static_cast<uint32_t>(ch[0].size());
  const uint32_t data = frames * channels * 4;
  std::fwrite("RIFF", 1, 4, f);
  Put32(f, 4 + 8 + 40 + 8 + data);
  std::fwrite("WAVEfmt ", 1, 8, f);
  Put32(f, 40);
  Put16(f, 0xFFFE);
  Put16(f, static_cast<uint16_t>(channels));
  Put32(f, rate);
  Put32(f, rate * channels * 4);
  Put16(f, static_cast<uint16_t>(channels * 4));
  Put16(f, 32);
  Put16(f, 22);
  Put16(f, 32);
  Put32(f, channels == 8 ? 0x63F : 0);
  const uint8_t floatGuid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  std::fwrite(floatGuid, 1, 16, f);
  std::fwrite("data", 1, 4, f);
  Put32(f, data);
  std::vector<float> frame(channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) frame[c] = ch[c][i];
    std::fwrite(frame.data(), 4, channels, f);
  }
  std::fclose(f);
}

// The HRTF virtualizer's own impulse responses, one ear pair per input channel (left, right),
// taken by running a unit impulse through it.
Planar HrtfImpulseResponses() {
  constexpr ULONG kLength = 64;
  Planar ir(2 * kChannels, std::vector<float>(kLength));
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(HrtfVirtualizer), kBenchTag);
  RtlZeroMemory(memory, sizeof(HrtfVirtualizer));
  for (ULONG c = 0; c < kChannels; ++c) {
    HrtfVirtualizer* v = HrtfVirtualizer::Construct(memory);
    v->Allocate();
    v->SetSampleRate(kRate);
    Planar block(kChannels, std::vector<float>(kLength, 0.0f));
    block[c][0] = 1.0f;
    float* p[kChannels];
    for (ULONG k = 0; k < kChannels; ++k) p[k] = block[k].data();
    v->Process(p, nullptr, kLength);
    ir[2 * c] = block[0];
    ir[2 * c + 1] = block[1];
    v->Free();
    RtlZeroMemory(memory, sizeof(HrtfVirtualizer));
  }
  ExFreePoolWithTag(memory, kBenchTag);
  return ir;
}

// A decaying noise response on every channel, a unit impulse at the start of the first two.
Planar DecayingNoise(ULONG channels, ULONG taps, unsigned seed) {
  Planar ir(channels, std::vector<float>(taps));
  unsigned x = seed;
  for (auto& c : ir)
    for (ULONG i = 0; i < taps; ++i) {
      x = x * 1664525u + 1013904223u;
      c[i] = 0.05f * std::exp(-static_cast<float>(i) / 1500.0f) * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
  ir[0][0] = ir[1][0] = 1.0f;
  return ir;
}

// Of the surround engine's convolution length, on every channel.
Planar SurroundLengthResponse() { return DecayingNoise(kChannels, kSurroundTaps, 7); }

// One response per ear of the length the engine convolves per ear: afir on a stereo pair with
// it does the engine's convolution work.
Planar EqualWorkResponse() { return DecayingNoise(2, kSurroundEarTaps, 11); }

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double ChildCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// CPU seconds of a run over the programme in 10 ms blocks, in place on a working copy of each
// block, at DISPATCH_LEVEL; with a digest, FNV-1a over the bits of every output sample.
double RunBlocks(const Planar& programme, const std::function<void(float**, ULONG)>& process,
                 uint64_t* digest = nullptr) {
  Planar work(kChannels, std::vector<float>(kBlock));
  float* p[kChannels];
  for (ULONG c = 0; c < kChannels; ++c) p[c] = work[c].data();
  platform::ScopedIrql dispatch;
  const double start = CpuSeconds();
  for (ULONG at = 0; at + kBlock <= kFrames; at += kBlock) {
    for (ULONG c = 0; c < kChannels; ++c) std::copy_n(programme[c].data() + at, kBlock, p[c]);
    process(p, kBlock);
    if (digest == nullptr) continue;
    for (ULONG c = 0; c < kChannels; ++c)
      for (ULONG i = 0; i < kBlock; ++i) {
        uint32_t bits;
        std::memcpy(&bits, p[c] + i, sizeof(bits));
        *digest = (*digest ^ bits) * 1099511628211ull;
      }
  }
  return CpuSeconds() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The median difference of (measured, plain) pairs of runs, repeated until one more pair moves
// the median by under 3 % (at least 3 pairs, at most 9), since on a shared machine one
// difference is small beside the noise of one run. Both sides are measured so.
double StableDifference(const std::function<double()>& measured, const std::function<double()>& plain) {
  constexpr int kMinPairs = 3;
  constexpr int kMaxPairs = 9;
  constexpr double kStable = 0.03;
  std::vector<double> differences;
  double median = 0.0;
  for (int pair = 0; pair < kMaxPairs; ++pair) {
    const double base = plain();
    differences.push_back(measured() - base);
    const double next = Median(differences);
    const bool stable = pair + 1 >= kMinPairs && std::fabs(next - median) < kStable * std::fabs(next);
    median = next;
    if (stable) break;
  }
  return median;
}

// The effect's own CPU seconds: its run less a run that only copies the blocks in.
double OurSeconds(const Planar& programme, const std::function<void(float**, ULONG)>& process) {
  return StableDifference([&] { return RunBlocks(programme, process); },
                          [&] { return RunBlocks(programme, [](float**, ULONG) {}); });
}

double CommandCpu(const std::string& command) {
  const double before = ChildCpuSeconds();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return ChildCpuSeconds() - before;
}

const std::string kFfmpeg = "ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -filter_complex_threads 1 ";
const std::string kNullOutput = " -c:a pcm_f32le -f null -";

// ffmpeg reads the programme passes times (the other inputs once).
std::string Command(int passes, const std::string& inputs, const std::string& filter) {
  return kFfmpeg + "-stream_loop " + std::to_string(passes - 1) + " " + inputs + " -filter_complex '" + filter + "'" +
         kNullOutput;
}

// Passes over the programme that give a filtered run two and a half seconds of work beyond
// ffmpeg's start-up (itself near half a second), so that a cheap filter's time rises clearly
// above the noise of the plain run beside it. A pass's cost is that of three less one.
int PassesFor(const std::string& inputs, const std::string& filter) {
  constexpr double kLongEnough = 2.5;
  constexpr int kMostPasses = 40;
  const double pass = 0.5 * (CommandCpu(Command(3, inputs, filter)) - CommandCpu(Command(1, inputs, filter)));
  return std::clamp(static_cast<int>(std::ceil(kLongEnough / std::max(pass, 1e-3))), 1, kMostPasses);
}

// The filter's own CPU seconds per pass: its runs less plain runs on the same inputs.
double FilterSeconds(int passes, const std::string& inputs, const std::string& filter, const std::string& plainFilter) {
  return StableDifference([&] { return CommandCpu(Command(passes, inputs, filter)); },
                          [&] { return CommandCpu(Command(passes, inputs, "[0:a]" + plainFilter)); }) /
         passes;
}

struct Spread {
  double min, median, max;
};

Spread OfRounds(const std::vector<double>& xRealtime) {
  return {*std::min_element(xRealtime.begin(), xRealtime.end()), Median(xRealtime),
          *std::max_element(xRealtime.begin(), xRealtime.end())};
}

double Realtime(double seconds) { return seconds > 0.0 ? kSeconds / seconds : 0.0; }

WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT bits) {
  WAVEFORMATEXTENSIBLE f = {};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = kChannels;
  f.Format.nSamplesPerSec = kRate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<USHORT>(kChannels * bits / 8);
  f.Format.nAvgBytesPerSec = kRate * f.Format.nBlockAlign;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = 0x63F;
  f.SubFormat = tag == WAVE_FORMAT_PCM ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

template <typename T>
T* ZeroedObject() {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), kBenchTag);
  RtlZeroMemory(memory, sizeof(T));
  return T::Construct(memory);
}

struct Row {
  const char* effect;
  std::function<void(float**, ULONG)> process;
  const char* filterName;  // null: no ffmpeg filter does this job
  std::string inputs;
  std::string filter;
  bool stereoOut;              // the effect leaves a stereo pair: ffmpeg's plain run keeps the front pair
  const char* work = nullptr;  // what each side computes, where the two differ
};

std::string Load() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR [--digest] [EFFECT]\n", argv[0]);
    return 2;
  }
  int next = 2;
  const bool digestOnly = argc > next && std::strcmp(argv[next], "--digest") == 0;
  if (digestOnly) ++next;
  const std::string only = argc > next ? argv[next] : "";
  const std::string dir = argv[1];
  const std::string input = dir + "/programme.wav";
  const std::string hrir = dir + "/hrtf-ir.wav";
  const std::string longIr = dir + "/surround-length-ir.wav";
  const std::string equalIr = dir + "/surround-equal-work-ir.wav";
  const Planar programme = Programme();
  WriteWav(input, programme, kRate);
  WriteWav(hrir, HrtfImpulseResponses(), kRate);
  WriteWav(longIr, SurroundLengthResponse(), kRate);
  WriteWav(equalIr, EqualWorkResponse(), kRate);

  EffectBlockProcessor* limiter = ZeroedObject<EffectBlockProcessor>();
  limiter->Allocate();
  limiter->SetMode(0);
  limiter->SetParameter(1.0f);
  limiter->SetGain(1.0f);
  const WAVEFORMATEXTENSIBLE floats = Format(WAVE_FORMAT_IEEE_FLOAT, 32);
  limiter->SetFormat(&floats);

  auto* conversion = new (NonPagedPoolNx, kBenchTag) CUSB20ChannelConversion(nullptr);
  conversion->NonDelegatingAddRef();
  conversion->Init();
  conversion->SetOutputChannels(2);
  const WAVEFORMATEXTENSIBLE pcm = Format(WAVE_FORMAT_PCM, 24);
  conversion->StartDSP(&pcm);

  HrtfVirtualizer* hrtf = ZeroedObject<HrtfVirtualizer>();
  hrtf->Allocate();
  hrtf->SetSampleRate(kRate);

  SurroundEffect* surround = ZeroedObject<SurroundEffect>();
  surround->SetFormat(&floats);
  surround->SetActive(1);
  surround->SetEnabled(1);
  surround->SetOnMode(0);  // mode code 3: the 7168-tap late part
  surround->SetOnPreset(40);
  surround->SetSize(3);
  surround->SetEngineFlag(1);  // late part on

  SpeakerShiftPanner* panner = ZeroedObject<SpeakerShiftPanner>();
  panner->Allocate();
  for (ULONG c = 0; c < 7; ++c) panner->SetChannelPosition(c, 20.0f + c, -170.0f + 50.0f * c);

  const std::string pan = "pan=stereo|FL=FL+0.707*FC+LFE+BL+SL|FR=FR+0.707*FC+LFE+BR+SR";
  const std::string alimiter = "alimiter=limit=1:level=disabled";
  const std::string programmeIn = "-i " + input;
  // The surround engine convolves in 512-frame partitions: afir is held to the same partition
  // size (its default is one 8192 partition) and to single precision, on the engine's length.
  std::vector<Row> rows = {
      {"limiter (8 ch)", [&](float** p, ULONG n) { limiter->Process(p, n); }, "alimiter", programmeIn,
       "[0:a]" + alimiter, false},
      {"down-mix 8 to 2", [](float** p, ULONG n) { ChannelMixer(p, 8, 2, n, 1); }, "pan", programmeIn, "[0:a]" + pan,
       true},
      {"channel conversion", [&](float** p, ULONG n) { conversion->Process(&pcm, p, n); }, "pan,alimiter", programmeIn,
       "[0:a]" + pan + "," + alimiter, true},
      {"HRTF virtualizer", [&](float** p, ULONG n) { hrtf->Process(p, nullptr, n); }, "headphone",
       programmeIn + " -i " + hrir, "[0:a][1:a]headphone=map=FL|FR|FC|LFE|BL|BR|SL|SR:hrir=multich", true},
      {"surround engine", [&](float** p, ULONG n) { surround->Process(p, n); }, "afir", programmeIn + " -i " + longIr,
       "[0:a][1:a]afir=minp=512:maxp=512:precision=float", false,
       "ours: 8 inputs filtered, 5 sources x 2 ears x 1024 taps + 2 ears x 7168 taps of the sources' sum = 24,576 "
       "taps a frame, 2 outputs; afir: 8 channels x 8192 taps = 65,536 taps a frame, 8 outputs"},
      {"surround, equal work", [&](float** p, ULONG n) { surround->Process(p, n); }, "afir",
       programmeIn + " -i " + equalIr,
       std::string("[0:a]") + kFrontPair + "[s];[s][1:a]afir=minp=512:maxp=512:precision=float", true,
       "ours as above; afir: the front pair x 12,288 taps (an ear's 5 x 1024 + 7168) = 24,576 taps a frame, "
       "2 outputs"},
      {"speaker shift panner", [&](float** p, ULONG n) { panner->Process(p, p, n); }, nullptr, "", "", false},
  };
  std::erase_if(rows, [&only](const Row& r) { return std::string(r.effect).rfind(only, 0) != 0; });

  if (digestOnly) {
    for (const Row& r : rows) {
      uint64_t digest = 14695981039346656037ull;
      RunBlocks(programme, r.process, &digest);
      std::printf("%-22s %016llx\n", r.effect, static_cast<unsigned long long>(digest));
    }
  } else {
    const std::string loadBefore = Load();
    constexpr int kRounds = 3;
    std::vector<std::vector<double>> ours(rows.size()), theirs(rows.size());
    std::vector<int> passes(rows.size(), 1);
    for (size_t k = 0; k < rows.size(); ++k)
      if (rows[k].filterName != nullptr) passes[k] = PassesFor(rows[k].inputs, rows[k].filter);
    for (int round = 0; round < kRounds; ++round)
      for (size_t k = 0; k < rows.size(); ++k) {
        ours[k].push_back(Realtime(OurSeconds(programme, rows[k].process)));
        if (rows[k].filterName != nullptr)
          theirs[k].push_back(Realtime(
              FilterSeconds(passes[k], rows[k].inputs, rows[k].filter, rows[k].stereoOut ? kFrontPair : "anull")));
      }
    std::printf("60 s of 8-channel 48 kHz float, effect time only, x real time (min/median/max of %d rounds)\n",
                kRounds);
    std::printf("load average before %s, after %s\n\n", loadBefore.c_str(), Load().c_str());
    std::printf("%-22s %-22s  %-13s %-22s %8s %7s\n", "effect", "ours", "ffmpeg", "ffmpeg's", "ratio", "passes");
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row& r = rows[k];
      const Spread our = OfRounds(ours[k]);
      char oursText[48], theirsText[48] = "-", ratio[16] = "-";
      std::snprintf(oursText, sizeof(oursText), "%.0f/%.0f/%.0f", our.min, our.median, our.max);
      if (r.filterName != nullptr) {
        const Spread peer = OfRounds(theirs[k]);
        std::snprintf(theirsText, sizeof(theirsText), "%.0f/%.0f/%.0f", peer.min, peer.median, peer.max);
        if (peer.median > 0.0) std::snprintf(ratio, sizeof(ratio), "%.1f", our.median / peer.median);
      }
      std::printf("%-22s %-22s  %-13s %-22s %8s %7d\n", r.effect, oursText, r.filterName ? r.filterName : "-",
                  theirsText, ratio, passes[k]);
    }
    std::printf("\nwork where the sides differ\n");
    for (const Row& r : rows)
      if (r.work != nullptr) std::printf("%-22s %s\n", r.effect, r.work);
  }

  limiter->Free();
  ExFreePoolWithTag(limiter, kBenchTag);
  conversion->NonDelegatingRelease();
  hrtf->Free();
  ExFreePoolWithTag(hrtf, kBenchTag);
  delete surround;
  delete panner;
  return 0;
}
