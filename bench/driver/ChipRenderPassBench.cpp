// The chip render pass as a 4M62 render stream runs it on every URB: the client's PCM to planar
// float, the engine's DSP chain with the chip effect unit, float back to PCM, the stream's
// limiter pass (PCM to float, limiter, back) and the stereo packing. One iteration is one 10 ms
// URB, the client's copy into the URB buffer included. "x_realtime" is seconds of audio per
// second of CPU time on one core. Arguments: bits per sample, effect unit (0 absent, 1 on).
// BM_ChipDeviceFrames is the packing alone (the client's 7.1 frames made device frames of a
// setting's channels, in place) on one 10 ms URB: "pack_ns" is its time a URB, less that of the
// copy that restores the client's frames before each pass. It checks the bytes it made, so an
// optimiser that drops or breaks the packing fails the program.
#include <benchmark/benchmark.h>
#include <testing/platform.h>

#include <time.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchFormat.h"
#include "chips/common/ChipRenderStream.h"
#include "chips/4m62/USB4M62Units.h"

namespace {

constexpr ULONG kBenchTag = MakePoolTag("Bnch");
constexpr ULONG kRate = 48000;
constexpr USHORT kChannels = 8;
constexpr ULONG kPackets = 10;

// The effect unit's switch owner: it takes every value.
class SwitchOwner : public FeatureOnOffInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  SwitchOwner() : CUnknown(nullptr) {}
  NTSTATUS GetOnOffValue(ULONG, ULONG, UCHAR* value) override {
    *value = m_Value;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetOnOffValue(ULONG, ULONG, UCHAR value) override {
    m_Value = value;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetNumOfSupportOnOffChannel(ULONG, ULONG* count) override {
    *count = 1;
    return STATUS_SUCCESS;
  }
  NTSTATUS InitFeatureUnit() override { return STATUS_SUCCESS; }

 private:
  UCHAR m_Value = 0;
};

NTSTATUS SwitchOwner::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_FeatureOnOffInterface)) return STATUS_INVALID_PARAMETER;
  return AnswerInterface(static_cast<FeatureOnOffInterface*>(this), out);
}

// The stream with its pass in reach: the engine's processing, then the chip data step.
class BenchChipRender : public CUSB4M62Render {
 public:
  BenchChipRender() : CUSB4M62Render(nullptr, 1) {}
  bool Ready(const WAVEFORMATEXTENSIBLE& format) {
    m_CurrentFormat = format;
    if (m_EffectProcessor == nullptr) return false;
    m_EffectProcessor->SetFormat(&m_CurrentFormat);
    return true;
  }
  NTSTATUS Pass(UrbContext* context, ULONG clientBytes) {
    context->Bytes = clientBytes;
    auto& iso = context->Urb->UrbIsochronousTransfer;
    const ULONG packetBytes = clientBytes / kPackets;
    for (ULONG i = 0; i < kPackets; ++i) {
      iso.IsoPacket[i].Offset = i * packetBytes;
      iso.IsoPacket[i].Length = packetBytes;
    }
    iso.TransferBufferLength = clientBytes;
    const NTSTATUS status = ProcessLocked(context->Buffer, clientBytes);
    if (NT_SUCCESS(status)) FinishDataUrb(context, TRUE);
    return status;
  }
};

WAVEFORMATEXTENSIBLE Format(USHORT bits) {
  WAVEFORMATEXTENSIBLE f = BenchPcmFormat(kChannels, kRate, bits);
  f.dwChannelMask = 0x63F;
  return f;
}

// A tone at -12 dBFS on every channel, so neither the limiter nor flush-to-zero idles.
std::vector<uint8_t> ClientPcm(const WAVEFORMATEXTENSIBLE& format, ULONG frames) {
  const ULONG sampleBytes = format.Format.wBitsPerSample / 8;
  std::vector<uint8_t> pcm(static_cast<size_t>(frames) * format.Format.nBlockAlign);
  uint8_t* out = pcm.data();
  for (ULONG i = 0; i < frames; ++i) {
    for (ULONG c = 0; c < kChannels; ++c, out += sampleBytes) {
      const double x = 0.25 * std::sin(2.0 * 3.14159265358979 * 997.0 * (c + 1) * i / kRate);
      const auto value = static_cast<int32_t>(x * 2147483647.0);
      std::memcpy(out, reinterpret_cast<const uint8_t*>(&value) + (4 - sampleBytes), sampleBytes);
    }
  }
  return pcm;
}

// One 10 ms URB: the client's PCM, and the buffer and packet table a pass works on in place.
struct ClientUrb {
  explicit ClientUrb(const WAVEFORMATEXTENSIBLE& format)
      : client(ClientPcm(format, kRate / 100)), buffer(client.size()), urb(GET_ISO_URB_SIZE(kPackets)) {
    context.Urb = reinterpret_cast<PURB>(urb.data());
    context.Buffer = buffer.data();
    context.Urb->UrbIsochronousTransfer.NumberOfPackets = kPackets;
  }
  ClientUrb(const ClientUrb&) = delete;
  ClientUrb& operator=(const ClientUrb&) = delete;

  const std::vector<uint8_t> client;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> urb;
  UrbContext context = {};
};

void BM_ChipRenderPass(benchmark::State& state) {
  const auto bits = static_cast<USHORT>(state.range(0));
  const bool withEffect = state.range(1) != 0;
  const WAVEFORMATEXTENSIBLE format = Format(bits);

  auto* stream = new (NonPagedPoolNx, kBenchTag) BenchChipRender();
  stream->NonDelegatingAddRef();
  auto* owner = new (NonPagedPoolNx, kBenchTag) SwitchOwner();
  owner->NonDelegatingAddRef();
  auto* effect = new (NonPagedPoolNx, kBenchTag) CUSB4M62EffectUnit(nullptr, 3);
  effect->NonDelegatingAddRef();
  bool ready = NT_SUCCESS(stream->Init(0, nullptr, 0)) && NT_SUCCESS(stream->InitBuffers()) && stream->Ready(format);
  if (ready && withEffect) {
    ready = NT_SUCCESS(effect->Init(static_cast<FeatureOnOffInterface*>(owner), 0x8C, nullptr)) &&
            effect->Processes() && NT_SUCCESS(effect->StartDSP(&format)) && NT_SUCCESS(effect->SetSwitchValue(1)) &&
            NT_SUCCESS(stream->InsertDspUnit(static_cast<DspUnitInterface*>(effect)));
  }
  if (!ready) state.SkipWithError("stream set-up failed");

  ClientUrb pass(format);
  {
    platform::ScopedIrql dispatch;
    for (auto _ : state) {
      std::memcpy(pass.buffer.data(), pass.client.data(), pass.client.size());
      if (!NT_SUCCESS(stream->Pass(&pass.context, static_cast<ULONG>(pass.client.size())))) {
        state.SkipWithError("the stream refused the format");
        break;
      }
      benchmark::DoNotOptimize(pass.buffer.data());
      benchmark::ClobberMemory();
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["device_bytes"] = pass.context.Bytes;
  effect->NonDelegatingRelease();
  owner->NonDelegatingRelease();
  stream->NonDelegatingRelease();
}

BENCHMARK(BM_ChipRenderPass)->ArgNames({"bits", "effect"})->ArgsProduct({{16, 24}, {0, 1}});

double ThreadCpuNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

// The first device frame whose slots are not the client frame's first two samples and then
// zeros, or -1.
long FirstWrongDeviceFrame(const std::vector<uint8_t>& client, const uint8_t* device, ULONG frames, ULONG clientAlign,
                           ULONG sampleBytes, ULONG deviceChannels) {
  const ULONG pairBytes = (deviceChannels < 2 ? deviceChannels : 2) * sampleBytes;
  const ULONG deviceAlign = deviceChannels * sampleBytes;
  for (ULONG f = 0; f < frames; ++f) {
    const uint8_t* got = device + static_cast<size_t>(f) * deviceAlign;
    bool right = std::memcmp(got, client.data() + static_cast<size_t>(f) * clientAlign, pairBytes) == 0;
    for (ULONG b = pairBytes; b < deviceAlign; ++b) right = right && got[b] == 0;
    if (!right) return static_cast<long>(f);
  }
  return -1;
}

// Arguments: bits per sample, the device setting's channels.
void BM_ChipDeviceFrames(benchmark::State& state) {
  const auto bits = static_cast<USHORT>(state.range(0));
  const auto deviceChannels = static_cast<ULONG>(state.range(1));
  const WAVEFORMATEXTENSIBLE format = Format(bits);
  const ULONG frames = kRate / 100;
  ClientUrb pass(format);
  const std::vector<uint8_t>& client = pass.client;
  std::vector<uint8_t>& buffer = pass.buffer;
  UrbContext& context = pass.context;
  auto& iso = context.Urb->UrbIsochronousTransfer;
  const auto clientBytes = static_cast<ULONG>(client.size());
  const ULONG packetBytes = clientBytes / kPackets;
  auto restore = [&] {
    std::memcpy(buffer.data(), client.data(), client.size());
    for (ULONG i = 0; i < kPackets; ++i) iso.IsoPacket[i] = {i * packetBytes, packetBytes, 0};
    iso.TransferBufferLength = clientBytes;
    context.Bytes = clientBytes;
  };
  double packed = 0;
  {
    platform::ScopedIrql dispatch;
    const double start = ThreadCpuNanoseconds();
    for (auto _ : state) {
      restore();
      ChipFillDeviceFrames(&context, format.Format, deviceChannels);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
    packed = ThreadCpuNanoseconds() - start;
  }
  const long wrong =
      FirstWrongDeviceFrame(client, buffer.data(), frames, format.Format.nBlockAlign, bits / 8, deviceChannels);
  if (wrong >= 0 || context.Bytes != frames * deviceChannels * (bits / 8)) {
    state.SkipWithError(("device frame " + std::to_string(wrong) + " is not the client's pair and silence").c_str());
    return;
  }
  const double start = ThreadCpuNanoseconds();
  for (int64_t i = 0; i < state.iterations(); ++i) {
    restore();
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  const double copied = ThreadCpuNanoseconds() - start;
  state.counters["pack_ns"] = (packed - copied) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ChipDeviceFrames)->ArgNames({"bits", "device_channels"})->ArgsProduct({{16, 24, 32}, {2, 4, 8}});

}  // namespace

KORVEL_BENCHMARK_MAIN()
