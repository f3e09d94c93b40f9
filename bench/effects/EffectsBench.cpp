// Each effect of the effects library on 60 s of 8-channel 48 kHz float, in 10 ms blocks as the
// render path runs them, beside the ffmpeg filter that does the nearest job on the same input.
// Multiples of real time are seconds of audio per second of CPU time; ffmpeg's decode and
// write-out are excluded by subtracting the CPU time of the same command with "anull".
//
// Usage: bench_effects SCRATCH_DIR (the input and impulse-response WAV files go there).
#include <sys/resource.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ChannelMixer.h"
#include "EffectBlockProcessor.h"
#include "HrtfVirtualizer.h"
#include "SpeakerShiftPanner.h"
#include "SurroundEffect.h"
#include "USB20ChannelConversion.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kChannels = 8;
constexpr ULONG kSeconds = 60;
constexpr ULONG kFrames = kRate * kSeconds;
constexpr ULONG kBlock = kRate / 100;
constexpr ULONG kBenchTag = MakePoolTag("Bnch");
constexpr ULONG kSurroundTaps = 1024 + 7168;  // early part, then the longest late part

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

// A decaying noise response of the surround engine's convolution length on every channel.
Planar SurroundLengthResponse() {
  Planar ir(kChannels, std::vector<float>(kSurroundTaps));
  unsigned x = 7;
  for (auto& c : ir)
    for (ULONG i = 0; i < kSurroundTaps; ++i) {
      x = x * 1664525u + 1013904223u;
      c[i] = 0.05f * std::exp(-static_cast<float>(i) / 1500.0f) * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
  ir[0][0] = ir[1][0] = 1.0f;
  return ir;
}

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

// Multiple of real time of an effect run over the programme in 10 ms blocks, in place on a
// working copy of each block (the copy is part of the time), at DISPATCH_LEVEL.
double RunEffect(const Planar& programme, const std::function<void(float**, ULONG)>& process) {
  Planar work(kChannels, std::vector<float>(kBlock));
  float* p[kChannels];
  for (ULONG c = 0; c < kChannels; ++c) p[c] = work[c].data();
  platform::ScopedIrql dispatch;
  const double start = CpuSeconds();
  for (ULONG at = 0; at + kBlock <= kFrames; at += kBlock) {
    for (ULONG c = 0; c < kChannels; ++c) std::copy_n(programme[c].data() + at, kBlock, p[c]);
    process(p, kBlock);
  }
  return kSeconds / (CpuSeconds() - start);
}

// The least CPU time of three runs: on a shared machine the difference to anull is small
// beside the noise of one run.
double FfmpegCpu(const std::string& args) {
  constexpr int kRuns = 3;
  const std::string command = "ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -filter_complex_threads 1 " + args + " -f null -";
  double best = 0.0;
  for (int run = 0; run < kRuns; ++run) {
    const double before = ChildCpuSeconds();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      return -1.0;
    }
    const double cpu = ChildCpuSeconds() - before;
    best = run == 0 || cpu < best ? cpu : best;
  }
  return best;
}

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
  double ours;
  const char* filter;
  std::string ffmpegArgs;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string input = dir + "/programme.wav";
  const std::string hrir = dir + "/hrtf-ir.wav";
  const std::string longIr = dir + "/surround-length-ir.wav";
  const Planar programme = Programme();
  WriteWav(input, programme, kRate);
  WriteWav(hrir, HrtfImpulseResponses(), kRate);
  WriteWav(longIr, SurroundLengthResponse(), kRate);

  std::vector<Row> rows;

  EffectBlockProcessor* limiter = ZeroedObject<EffectBlockProcessor>();
  limiter->Allocate();
  limiter->SetMode(0);
  limiter->SetParameter(1.0f);
  limiter->SetGain(1.0f);
  const WAVEFORMATEXTENSIBLE floats = Format(WAVE_FORMAT_IEEE_FLOAT, 32);
  limiter->SetFormat(&floats);
  rows.push_back({"limiter (8 ch)", RunEffect(programme, [&](float** p, ULONG n) { limiter->Process(p, n); }),
                  "alimiter", "-i " + input + " -af 'alimiter=limit=1:level=disabled'"});
  limiter->Free();
  ExFreePoolWithTag(limiter, kBenchTag);

  const std::string pan = "pan=stereo|FL=FL+0.707*FC+LFE+BL+SL|FR=FR+0.707*FC+LFE+BR+SR";
  rows.push_back({"down-mix 8 to 2", RunEffect(programme, [](float** p, ULONG n) { ChannelMixer(p, 8, 2, n, 1); }),
                  "pan", "-i " + input + " -af '" + pan + "'"});

  auto* conversion = new (NonPagedPoolNx, kBenchTag) CUSB20ChannelConversion(nullptr);
  conversion->NonDelegatingAddRef();
  conversion->Init();
  conversion->SetOutputChannels(2);
  const WAVEFORMATEXTENSIBLE pcm = Format(WAVE_FORMAT_PCM, 24);
  conversion->StartDSP(&pcm);
  rows.push_back({"channel conversion", RunEffect(programme, [&](float** p, ULONG n) { conversion->Process(&pcm, p, n); }),
                  "pan", "-i " + input + " -af '" + pan + "'"});
  conversion->NonDelegatingRelease();

  HrtfVirtualizer* hrtf = ZeroedObject<HrtfVirtualizer>();
  hrtf->Allocate();
  hrtf->SetSampleRate(kRate);
  rows.push_back({"HRTF virtualizer", RunEffect(programme, [&](float** p, ULONG n) { hrtf->Process(p, nullptr, n); }),
                  "headphone", "-i " + input + " -i " + hrir +
                                   " -filter_complex '[0:a][1:a]headphone=map=FL|FR|FC|LFE|BL|BR|SL|SR:hrir=multich'"});
  hrtf->Free();
  ExFreePoolWithTag(hrtf, kBenchTag);

  SurroundEffect* surround = ZeroedObject<SurroundEffect>();
  surround->SetFormat(&floats);
  surround->SetActive(1);
  surround->SetEnabled(1);
  surround->SetOnMode(0);      // mode code 3: the 7168-tap late part
  surround->SetOnPreset(40);
  surround->SetSize(3);
  surround->SetEngineFlag(1);  // late part on
  rows.push_back({"surround engine", RunEffect(programme, [&](float** p, ULONG n) { surround->Process(p, n); }),
                  "afir", "-i " + input + " -i " + longIr + " -filter_complex '[0:a][1:a]afir'"});
  delete surround;

  SpeakerShiftPanner* panner = ZeroedObject<SpeakerShiftPanner>();
  panner->Allocate();
  for (ULONG c = 0; c < 7; ++c) panner->SetChannelPosition(c, 20.0f + c, -170.0f + 50.0f * c);
  rows.push_back({"speaker shift panner", RunEffect(programme, [&](float** p, ULONG n) { panner->Process(p, p, n); }),
                  nullptr, ""});
  delete panner;

  const double anull = FfmpegCpu("-i " + input + " -af anull");
  std::printf("60 s of 8-channel 48 kHz float; ffmpeg's anull run took %.2f s of CPU\n\n", anull);
  std::printf("%-22s %12s  %-10s %12s %8s\n", "effect", "x realtime", "ffmpeg", "x realtime", "ratio");
  for (const Row& r : rows) {
    if (r.filter == nullptr) {
      std::printf("%-22s %12.0f  %-10s %12s %8s\n", r.effect, r.ours, "-", "-", "-");
      continue;
    }
    const double cpu = FfmpegCpu(r.ffmpegArgs) - anull;
    const double theirs = cpu > 0 ? kSeconds / cpu : 0.0;
    std::printf("%-22s %12.0f  %-10s %12.0f %8.1f\n", r.effect, r.ours, r.filter, theirs, theirs > 0 ? r.ours / theirs : 0.0);
  }
  return 0;
}
