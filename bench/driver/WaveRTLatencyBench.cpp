// Render and capture latency to a virtual UAC1 headset on the virtual clock, in milliseconds of
// that clock (the counters; wall time means nothing here). The headset is started through Plug
// and Play with the real driver.
// - Through WaveRT, as an application plays and records (the driver's URB configuration for
//   WaveRT: render 10 ms x 2 URBs, capture 5 ms x 3), per cyclic buffer length: render is the
//   time from a frame written at the client's write position to the end of the USB frame that
//   carried it to the device; capture is the age of the oldest and of the newest frame each read
//   delivers, counted from the end of the USB frame that carried it.
// - Through the USB stream the WaveRT stream acquires, per URB configuration (length x count):
//   render from the pull that copied a frame to its frame on the wire, capture the ages of the
//   frames each push delivers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <testing/platform.h>
#include <testing/usb_bus.h>

#include "BenchMain.h"
#include "adapter/Adapter.h"
#include "interfaces/StreamEngineInterface.h"
#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "ks/KsClient.h"
#include "pnp/PnpManager.h"

namespace {

constexpr uint8_t kRenderEndpoint = 0x01;
constexpr uint8_t kCaptureEndpoint = 0x82;
constexpr ULONG kFramesPerMs = 48;
constexpr ULONG kStartFrameDelay = 5;  // clients start the stream at the current frame + 5
constexpr int kMarkers = 20;
constexpr int kStopLimitMs = 5000;
const uint8_t kMarker[4] = {0x11, 0x22, 0x33, 0x44};
const WAVEFORMATEX kStereo16 = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
const WAVEFORMATEX kMono16 = {WAVE_FORMAT_PCM, 1, 48000, 48000 * 2, 2, 16, 0};

LONGLONG NowMs() { return platform::Now() / 10000; }

// The class-compliant UAC1 headset with explicit feedback, started and found as a client finds it.
class Headset {
 public:
  Headset() {
    platform::ResetState();
    auto loaded = testbed::LoadDeviceFile(std::string(KORVEL_TESTBED_DEVICES) + "/uac1-feedback-headset.json");
    if (!loaded.file) {
      return;
    }
    model_ = std::make_unique<testbed::UsbDeviceModel>(*loaded.file);
    pdo_ = platform::usb::PlugIn(*model_);
    pnp_ = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
    started_ = NT_SUCCESS(pnp_->LoadDriver()) && NT_SUCCESS(pnp_->AddDevice(pdo_)) && NT_SUCCESS(pnp_->StartDevice());
    if (started_) {
      filters_ = testbed::ks::FindFilters(pnp_->FunctionalDevice());
    }
  }
  ~Headset() {
    filters_ = {};
    if (pnp_ != nullptr) {
      if (pnp_->FunctionalDevice() != nullptr) {
        pnp_->RemoveDevice();
      }
      pnp_->UnloadDriver();
      pnp_.reset();
      platform::usb::Remove(pdo_);
    }
  }
  bool Started() const { return started_; }
  IMiniportWaveRT* Filter(bool capture) const { return filters_.First(capture); }
  testbed::UsbDeviceModel& Device() { return *model_; }
  // The first engine of that direction.
  StreamEngineBaseInterface* Engine(bool capture) const {
    AudioHalInterface* hal = GetAdapterExtension(pnp_->FunctionalDevice())->Hal;
    for (ULONG i = 0; hal != nullptr && i < hal->GetStreamEngineCount(); ++i) {
      StreamEngineBaseInterface* engine = nullptr;
      if (NT_SUCCESS(hal->GetStreamEngine(i, &engine)) && (engine->GetType() != 0) == capture) {
        return engine;
      }
    }
    return nullptr;
  }
  // Its USB stream, with a reference.
  StreamEngineInterface* UsbStream(bool capture) const {
    StreamEngineBaseInterface* engine = Engine(capture);
    PVOID stream = nullptr;
    return engine != nullptr && NT_SUCCESS(engine->QueryInterface(IID_StreamEngineInterface, &stream))
               ? static_cast<StreamEngineInterface*>(stream)
               : nullptr;
  }

 private:
  std::unique_ptr<testbed::UsbDeviceModel> model_;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::unique_ptr<testbed::PnpManager> pnp_;
  testbed::ks::DeviceFilters filters_;
  bool started_ = false;
};

struct Latency {
  double Sum = 0;
  double Max = 0;
  double Min = 1e9;
  int Count = 0;
  void Add(double ms) {
    Sum += ms;
    Max = std::max(Max, ms);
    Min = std::min(Min, ms);
    ++Count;
  }
  void Report(benchmark::State& state) const {
    if (Count == 0) {
      state.SkipWithError("no latency measured");
      return;
    }
    state.counters["mean_ms"] = Sum / Count;
    state.counters["min_ms"] = Min;
    state.counters["max_ms"] = Max;
    state.counters["samples"] = Count;
  }
};

// Where the device heard the marker: the end of the USB frame of its packet, or -1. The last
// packet recorded went out in the frame before now.
double MarkerHeardAt(const testbed::EndpointRecord& record, size_t* scanned) {
  for (size_t at = *scanned; at + sizeof(kMarker) <= record.bytes.size(); at += sizeof(kMarker)) {
    if (std::memcmp(record.bytes.data() + at, kMarker, sizeof(kMarker)) != 0) {
      continue;
    }
    *scanned = at + sizeof(kMarker);
    size_t packet = 0;
    for (size_t bytes = 0; packet < record.packetBytes.size(); ++packet) {
      bytes += record.packetBytes[packet];
      if (bytes > at) {
        break;
      }
    }
    return double(NowMs() - LONGLONG(record.packetBytes.size() - packet) + 1);
  }
  *scanned = record.bytes.size() / sizeof(kMarker) * sizeof(kMarker);
  return -1;
}

// A delivery of captured frames: the age of its oldest and of its newest frame, the stream's
// first frame having gone out at firstFrame.
struct CaptureLatency {
  Latency Oldest;
  Latency Newest;
  void Add(uint64_t before, uint64_t after, double firstFrame) {
    const double now = double(NowMs());
    Oldest.Add(now - (firstFrame + double(before) / kFramesPerMs));
    Newest.Add(now - (firstFrame + double(after) / kFramesPerMs));
  }
  void Report(benchmark::State& state) const {
    if (Oldest.Count == 0) {
      state.SkipWithError("nothing captured");
      return;
    }
    state.counters["oldest_mean_ms"] = Oldest.Sum / Oldest.Count;
    state.counters["oldest_max_ms"] = Oldest.Max;
    state.counters["newest_mean_ms"] = Newest.Sum / Newest.Count;
    state.counters["deliveries"] = Oldest.Count;
  }
};

void RenderThroughWaveRT(benchmark::State& state) {
  const ULONG bufferMs = static_cast<ULONG>(state.range(0));
  Latency latency;
  for (auto _ : state) {
    Headset headset;
    if (!headset.Started()) {
      state.SkipWithError("the headset did not start");
      return;
    }
    testbed::ks::WaveRTClient client(headset.Filter(false), false);
    if (!NT_SUCCESS(client.Open(kStereo16, bufferMs))) {
      state.SkipWithError("no render pin");
      return;
    }
    const std::vector<uint8_t> silence(kStereo16.nAvgBytesPerSec, 0);
    client.Write(silence.data(), silence.size());
    client.Run();
    size_t scanned = 0;
    for (int marker = 0; marker < kMarkers; ++marker) {
      for (int ms = 0; ms < 7 + marker % 10; ++ms) {
        platform::AdvanceMs(1);
        client.Write(silence.data(), silence.size());
      }
      platform::AdvanceMs(1);
      const LONGLONG written = NowMs();
      client.Write(kMarker, sizeof(kMarker));
      double heard = -1;
      for (ULONG ms = 0; heard < 0 && ms < 4 * bufferMs + 100; ++ms) {
        platform::AdvanceMs(1);
        client.Write(silence.data(), silence.size());
        heard = MarkerHeardAt(headset.Device().Endpoints().Recorded(kRenderEndpoint), &scanned);
      }
      if (heard >= 0) {
        latency.Add(heard - double(written));
      }
    }
    client.Stop();
  }
  latency.Report(state);
}

void CaptureThroughWaveRT(benchmark::State& state) {
  const ULONG bufferMs = static_cast<ULONG>(state.range(0));
  CaptureLatency latency;
  for (auto _ : state) {
    Headset headset;
    if (!headset.Started()) {
      state.SkipWithError("the headset did not start");
      return;
    }
    headset.Device().Endpoints().SetSignal(kCaptureEndpoint, testbed::Signal::Counter());
    testbed::ks::WaveRTClient client(headset.Filter(true), true);
    if (!NT_SUCCESS(client.Open(kMono16, bufferMs))) {
      state.SkipWithError("no capture pin");
      return;
    }
    const ULONG urbMs = headset.Engine(true)->GetDefaultUrbLength();
    client.Run();
    // The first URB completes once its last frame has passed: the stream began urbMs before.
    double firstFrame = -1;
    std::vector<uint8_t> captured;
    for (int ms = 0; ms < 600; ++ms) {
      platform::AdvanceMs(1);
      if (firstFrame < 0 && headset.Device().Endpoints().CompletedUrbs(kCaptureEndpoint) > 0) {
        firstFrame = double(NowMs()) - urbMs;
      }
      const size_t before = captured.size();
      client.Read(&captured);
      if (captured.size() > before && firstFrame >= 0) {
        latency.Add(before / kMono16.nBlockAlign, captured.size() / kMono16.nBlockAlign, firstFrame);
      }
    }
    client.Stop();
  }
  latency.Report(state);
}

// A client of the USB stream with its own URB geometry, as the WaveRT stream is one.
class UsbStreamClient {
 public:
  UsbStreamClient(StreamEngineInterface* stream, const WAVEFORMATEX& format, ULONG urbLengthMs, ULONG urbCount)
      : stream_(stream) {
    WAVEFORMATEXTENSIBLE extensible = {};
    extensible.Format = format;
    extensible.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    extensible.Format.cbSize = 22;
    extensible.Samples.wValidBitsPerSample = format.wBitsPerSample;
    extensible.dwChannelMask = format.nChannels == 1 ? 0x4 : 0x3;
    extensible.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (stream_ == nullptr || !NT_SUCCESS(stream_->AcquireStream(kClientTypeWaveRT, &extensible, urbLengthMs, urbCount,
                                                                 Callback, this, &record_))) {
      return;
    }
    ULONG length = 0;
    ULONG frame = 0;
    if (NT_SUCCESS(stream_->PrepareStream(record_->Registration, &length, &frame))) {
      Running = NT_SUCCESS(stream_->StartStream(record_->Registration, frame + kStartFrameDelay, &length, nullptr));
    }
  }
  ~UsbStreamClient() {
    if (record_ == nullptr) {
      return;
    }
    PVOID id = record_->Registration;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      stream_->PauseStream(id, nullptr);
      stream_->UnprepareStream(id);
      stopped = true;
    });
    for (int ms = 0; !stopped && ms < kStopLimitMs; ++ms) {
      platform::AdvanceMs(1);
    }
    stopper.join();
    stream_->ReleaseStream(id);
  }

  bool Running = false;
  std::atomic<bool> MarkWanted{false};
  std::atomic<LONGLONG> MarkedAt{-1};
  std::atomic<uint64_t> FramesPushed{0};

 private:
  static void Callback(PVOID context, PVOID argument, PVOID) {
    auto* that = static_cast<UsbStreamClient*>(context);
    const auto* message = static_cast<const StreamNotifyMessage*>(argument);
    auto* data = static_cast<uint8_t*>(message->Payload.Data.Buffer);
    if (message->Type == kStreamNotifyRenderPull && data != nullptr) {
      std::memset(data, 0, message->Payload.Data.Bytes);
      if (that->MarkWanted.exchange(false) && message->Payload.Data.Bytes >= sizeof(kMarker)) {
        std::memcpy(data, kMarker, sizeof(kMarker));
        that->MarkedAt = NowMs();
      }
    } else if (message->Type == kStreamNotifyCapturePush) {
      that->FramesPushed += message->Payload.Data.Bytes / kMono16.nBlockAlign;
    }
  }

  StreamEngineInterface* stream_;
  StreamClientRecord* record_ = nullptr;
};

void RenderThroughUsbStream(benchmark::State& state) {
  Latency latency;
  for (auto _ : state) {
    Headset headset;
    StreamEngineInterface* stream = headset.Started() ? headset.UsbStream(false) : nullptr;
    {
      UsbStreamClient client(stream, kStereo16, ULONG(state.range(0)), ULONG(state.range(1)));
      if (!client.Running) {
        state.SkipWithError("the USB stream did not start");
        break;
      }
      platform::AdvanceMs(100);
      size_t scanned = 0;
      for (int marker = 0; marker < kMarkers; ++marker) {
        platform::AdvanceMs(7 + marker % 10);
        client.MarkedAt = -1;
        client.MarkWanted = true;
        double heard = -1;
        for (int ms = 0; heard < 0 && ms < 500; ++ms) {
          platform::AdvanceMs(1);
          if (client.MarkedAt >= 0) {
            heard = MarkerHeardAt(headset.Device().Endpoints().Recorded(kRenderEndpoint), &scanned);
          }
        }
        if (heard >= 0) {
          latency.Add(heard - double(client.MarkedAt));
        }
      }
    }
    if (stream != nullptr) {
      stream->Release();
    }
  }
  latency.Report(state);
}

void CaptureThroughUsbStream(benchmark::State& state) {
  CaptureLatency latency;
  for (auto _ : state) {
    Headset headset;
    StreamEngineInterface* stream = headset.Started() ? headset.UsbStream(true) : nullptr;
    if (stream != nullptr) {
      headset.Device().Endpoints().SetSignal(kCaptureEndpoint, testbed::Signal::Counter());
    }
    {
      UsbStreamClient client(stream, kMono16, ULONG(state.range(0)), ULONG(state.range(1)));
      if (!client.Running) {
        state.SkipWithError("the USB stream did not start");
        break;
      }
      // The first push comes when the first URB's last frame has passed.
      double firstFrame = -1;
      for (int ms = 0; ms < 600; ++ms) {
        const uint64_t before = client.FramesPushed;
        platform::AdvanceMs(1);
        if (client.FramesPushed > before) {
          if (firstFrame < 0) {
            firstFrame = double(NowMs()) - double(client.FramesPushed) / kFramesPerMs;
          }
          latency.Add(before, client.FramesPushed, firstFrame);
        }
      }
    }
    if (stream != nullptr) {
      stream->Release();
    }
  }
  latency.Report(state);
}

void UrbConfigurations(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"urb_ms", "urbs"});
  for (const auto& [length, count] : {std::pair{1, 2}, {2, 2}, {2, 4}, {5, 2}, {5, 3}, {10, 2}, {10, 4}}) {
    bench->Args({length, count});
  }
}

BENCHMARK(RenderThroughWaveRT)->ArgName("buffer_ms")->Arg(30)->Arg(50)->Arg(100)->Iterations(1);
BENCHMARK(CaptureThroughWaveRT)->ArgName("buffer_ms")->Arg(30)->Arg(50)->Arg(100)->Iterations(1);
BENCHMARK(RenderThroughUsbStream)->Apply(UrbConfigurations)->Iterations(1);
BENCHMARK(CaptureThroughUsbStream)->Apply(UrbConfigurations)->Iterations(1);

}  // namespace

KORVEL_BENCHMARK_MAIN()
