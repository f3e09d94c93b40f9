// Round-trip latency through the ASIO path to the virtual UAC1 headset whose chip offers the
// interface, on the virtual clock, per latency table entry (the ASIO buffer is that many ms;
// URBs of 1 ms at the smallest). Counters in ms of that clock; wall time means nothing here.
// The client double-buffers as a user-mode ASIO driver does: at every switch it takes the
// capture data new since the last one, and each time a whole buffer has come in it announces
// that input half and fills an output half, starting at the kernel's read position (the half
// that plays meanwhile is already in the transfers in flight).
// - output: a marker written as the first sample of an output half, until the device receives it;
// - input: a marker the device sends in the first packet after a half was announced, until it
//   appears in an announced input half;
// - theory: input one buffer; output the URBs the kernel queues for that buffer (those in flight
//   and the one its next pull fills), which is the buffer up to 20 ms and 25 ms above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include <testing/platform.h>
#include <testing/usb_bus.h>

#include "BenchMain.h"
#include "asio/AsioFormats.h"
#include "asio/AsioClient.h"
#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"

namespace {

using namespace testbed::asio;

constexpr uint8_t kRenderEndpoint = 0x01;
constexpr uint8_t kCaptureEndpoint = 0x82;
constexpr size_t kRenderRing = 0;  // rings in stream-engine order: render, then capture
constexpr size_t kCaptureRing = 1;
constexpr ULONG kFramesPerMs = 48;
constexpr ULONG kCaptureFrameBytes = 2;    // mono, 16 bits
constexpr uint16_t kInputMarker = 0x7FFF;  // full scale, as the device model marks a packet
constexpr int kMarkers = 10;
constexpr int kGiveUpMs = 1000;
const ULONG kLatencyMs[] = {4, 6, 8, 10, 20, 30, 40, 50};

LONGLONG NowMs() { return platform::Now() / 10000; }

bool Signalled(PKEVENT event) {
  LARGE_INTEGER zero{};
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

// The client's view of the capture ring: what it has taken, and how far its input half is filled.
class InputHalves {
 public:
  InputHalves(const AsioRingHeader* header, const uint8_t* data, ULONG halfFrames)
      : header_(header), data_(data), halfFrames_(halfFrames) {}

  // Takes the frames new since the last switch; returns the halves they completed and tells
  // whether the input marker came in one of them.
  int TakeNewFrames(bool* markerArrived) {
    int announced = 0;
    const ULONG size = header_->Size;
    for (const ULONG position = header_->Position; taken_ != position; taken_ = (taken_ + kCaptureFrameBytes) % size) {
      const auto sample = static_cast<uint16_t>(data_[taken_] | data_[taken_ + 1] << 8);
      markerInHalf_ = markerInHalf_ || sample == kInputMarker;
      if (++halfFill_ < halfFrames_) continue;
      ++announced;
      *markerArrived = *markerArrived || markerInHalf_;
      halfFill_ = 0;
      markerInHalf_ = false;
    }
    return announced;
  }

 private:
  const AsioRingHeader* header_;
  const uint8_t* data_;
  ULONG halfFrames_;
  ULONG taken_ = 0;
  ULONG halfFill_ = 0;
  bool markerInHalf_ = false;
};

bool DeviceReceived(testbed::UsbDeviceModel& model, size_t from, uint8_t value) {
  const auto played = model.Endpoints().Recorded(kRenderEndpoint).bytes;
  return std::find(played.begin() + static_cast<std::ptrdiff_t>(from), played.end(), value) != played.end();
}

void AsioRoundTrip(benchmark::State& state) {
  const ULONG index = static_cast<ULONG>(state.range(0));
  const ULONG latency = kLatencyMs[index];
  const ULONG frames = kFramesPerMs * latency;
  const AsioUrbGeometry geometry = ComputeAsioUrbGeometry(frames, kFramesPerMs);
  double outputSum = 0;
  double inputSum = 0;
  int measured = 0;
  for (auto _ : state) {
    platform::ResetState();
    auto loaded = testbed::LoadDeviceFile(std::string(KORVEL_TESTBED_DEVICES) + "/uac1-asio-headset.json");
    testbed::UsbDeviceModel model(*loaded.file);
    PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
    {
      testbed::PnpManager pnp(testbed::BuildDriverEntry());
      if (!NT_SUCCESS(pnp.LoadDriver()) || !NT_SUCCESS(pnp.AddDevice(pdo)) || !NT_SUCCESS(pnp.StartDevice())) {
        state.SkipWithError("the ASIO headset did not start");
        break;
      }
      AsioClient client;
      client.Open();
      if (client.CreateBuffers(frames, {{0, 0}, {0, 1}, {1, 0}}) != STATUS_SUCCESS) {
        state.SkipWithError("CreateBuffers failed");
        break;
      }
      PKEVENT switchEvent = nullptr;
      HANDLE handle = platform::CreateUserEvent(client.Process(), SynchronizationEvent, &switchEvent);
      // Started with the clock still, as render and capture start within one frame on a bus:
      // while time moved between the two starts, render would trail capture by a phase.
      const auto start = client.Send(kStart, client.HandleBytes(handle), 0);
      if (!start->Completed() || start->Status() != STATUS_SUCCESS) {
        state.SkipWithError("Start failed");
        break;
      }
      platform::SetAutoAdvance(false);
      AsioRingHeader* render = client.Header(kRenderRing);
      uint8_t* renderData = client.Data(kRenderRing);
      InputHalves input(client.Header(kCaptureRing), client.Data(kCaptureRing), frames);
      const auto nextHalf = [&] {
        for (int ms = 0; ms < kGiveUpMs; ++ms) {
          platform::AdvanceMs(1);
          bool unused = false;
          if (Signalled(switchEvent) && input.TakeNewFrames(&unused) > 0) return true;
        }
        return false;
      };
      // The first half settles the start; a marker pair goes out at each half after it.
      bool halves = nextHalf();
      for (int marker = 0; halves && marker < kMarkers; ++marker) {
        halves = nextHalf();
        if (!halves) break;
        const LONGLONG announced = NowMs();
        const auto value = static_cast<uint8_t>(0x40 + marker);
        const ULONG at = render->Position;
        renderData[at] = value;
        const size_t from = model.Endpoints().Recorded(kRenderEndpoint).bytes.size();
        model.Endpoints().MarkPacket(kCaptureEndpoint, platform::usb::CurrentFrame());
        LONGLONG outputAt = 0;
        LONGLONG inputAt = 0;
        for (int ms = 0; ms < kGiveUpMs && (outputAt == 0 || inputAt == 0); ++ms) {
          platform::AdvanceMs(1);
          bool arrived = false;
          if (Signalled(switchEvent)) input.TakeNewFrames(&arrived);
          if (arrived && inputAt == 0) inputAt = NowMs();
          if (outputAt == 0 && DeviceReceived(model, from, value)) outputAt = NowMs();
        }
        renderData[at] = 0;
        if (outputAt == 0 || inputAt == 0) {
          state.SkipWithError("a marker did not arrive");
          break;
        }
        outputSum += static_cast<double>(outputAt - announced);
        inputSum += static_cast<double>(inputAt - announced);
        ++measured;
      }
      if (!halves) state.SkipWithError("no input half was announced");
      platform::SetAutoAdvance(true);
      client.Stop();
      client.Close();
      pnp.RemoveDevice();
      pnp.UnloadDriver();
    }
    platform::usb::Remove(pdo);
  }
  if (measured == 0) return;
  const double output = outputSum / measured;
  const double input = inputSum / measured;
  const double theoryInput = latency;
  const double theoryOutput = (geometry.InFlight + 1.0) * geometry.UrbLengthMs;
  state.counters["latency_table_ms"] = latency;
  state.counters["urb_ms"] = geometry.UrbLengthMs;
  state.counters["output_ms"] = output;
  state.counters["input_ms"] = input;
  state.counters["round_trip_ms"] = output + input;
  state.counters["theory_output_ms"] = theoryOutput;
  state.counters["theory_input_ms"] = theoryInput;
  state.counters["theory_round_trip_ms"] = theoryOutput + theoryInput;
}

BENCHMARK(AsioRoundTrip)->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
KORVEL_BENCHMARK_MAIN()
