// Round-trip latency through the ASIO path to the virtual UAC1 headset whose chip offers the
// interface, on the virtual clock, per latency table entry (the ASIO buffer is that many ms;
// URBs of 1 ms at the smallest). Counters in ms of that clock; wall time means nothing here.
// - output: a marker written one buffer ahead of the kernel's read position, as a double-
//   buffering client fills the half after the one playing, until the device receives it;
// - input: the buffer the client takes to process a switch plus the one URB a capture push
//   delivers (derived from the URB geometry, not measured);
// - theory: the latency table's figure, each way; the goal is within one URB of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <testing/platform.h>
#include <testing/usb_bus.h>

#include "AsioFormats.h"
#include "asio/AsioClient.h"
#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"

namespace {

using namespace testbed::asio;

constexpr uint8_t kRenderEndpoint = 0x01;
constexpr ULONG kFramesPerMs = 48;
constexpr int kMarkers = 10;
const ULONG kLatencyMs[] = {4, 6, 8, 10, 20, 30, 40, 50};

LONGLONG NowMs() { return platform::Now() / 10000; }

bool Signalled(PKEVENT event) {
  LARGE_INTEGER zero{};
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

void WaitForSwitch(PKEVENT event) {
  for (int ms = 0; ms < 1000 && !Signalled(event); ++ms) platform::AdvanceMs(1);
}

void AsioRoundTrip(benchmark::State& state) {
  const ULONG index = static_cast<ULONG>(state.range(0));
  const ULONG latency = kLatencyMs[index];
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
      const ULONG frames = kFramesPerMs * latency;
      if (client.CreateBuffers(frames, {{0, 0}, {0, 1}, {1, 0}}) != STATUS_SUCCESS) {
        state.SkipWithError("CreateBuffers failed");
        break;
      }
      const double urbMs = ComputeAsioUrbGeometry(frames, kFramesPerMs).UrbLengthMs;
      client.Start();
      AsioRingHeader* render = client.Header(0);
      uint8_t* renderData = client.Data(0);
      const ULONG bufferBytes = frames * 4;
      for (int marker = 0; marker < kMarkers; ++marker) {
        WaitForSwitch(client.SwitchEvent());
        // Input: a capture push delivers the frames of one URB, so the newest frame a switch
        // announces is at most one URB old; the client then takes one buffer.
        inputSum += latency + urbMs;
        // Output: a marker one buffer ahead of the kernel's read position.
        const uint8_t value = static_cast<uint8_t>(0x40 + marker);
        const ULONG at = (render->Position + bufferBytes) % render->Size;
        renderData[at] = value;
        const LONGLONG written = NowMs();
        const size_t from = model.Endpoints().Recorded(kRenderEndpoint).bytes.size();
        for (int ms = 0; ms < 1000; ++ms) {
          const auto played = model.Endpoints().Recorded(kRenderEndpoint).bytes;
          if (std::find(played.begin() + static_cast<std::ptrdiff_t>(from), played.end(), value) != played.end()) break;
          platform::AdvanceMs(1);
        }
        outputSum += NowMs() - written;
        renderData[at] = 0;
        ++measured;
      }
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
  state.counters["latency_table_ms"] = latency;
  state.counters["output_ms"] = output;
  state.counters["input_ms"] = input;
  state.counters["round_trip_ms"] = output + input;
  state.counters["theory_round_trip_ms"] = 2.0 * latency;
}

BENCHMARK(AsioRoundTrip)->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
