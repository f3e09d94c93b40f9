#include "StreamRun.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "EngineStreams.h"
#include "HalReport.h"
#include "StreamTerminals.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// What the device's data endpoint had seen before the run, so only the run's share counts.
struct EndpointMark {
  size_t packets = 0;
  uint64_t urbs = 0;
};

EndpointMark Mark(UsbDeviceModel& model, const StreamPath& path) {
  if (!path.dataEndpoint) return {};
  AudioEndpoints& endpoints = model.Endpoints();
  return {endpoints.Recorded(*path.dataEndpoint).packetBytes.size(), endpoints.CompletedUrbs(*path.dataEndpoint)};
}

struct DeviceSide {
  uint64_t frames = 0;
  uint64_t packets = 0;
  uint32_t minPacketBytes = 0;
  uint32_t maxPacketBytes = 0;
};

// Render: the OUT packets the device recorded during the run.
DeviceSide RenderSide(UsbDeviceModel& model, uint8_t endpoint, const EndpointMark& mark, ULONG blockAlign) {
  const EndpointRecord record = model.Endpoints().Recorded(endpoint);
  DeviceSide side;
  for (size_t i = std::min(mark.packets, record.packetBytes.size()); i < record.packetBytes.size(); ++i) {
    const uint32_t bytes = record.packetBytes[i];
    side.minPacketBytes = side.packets == 0 ? bytes : std::min(side.minPacketBytes, bytes);
    side.maxPacketBytes = std::max(side.maxPacketBytes, bytes);
    side.frames += bytes / blockAlign;
    ++side.packets;
  }
  return side;
}

// Capture: the device records no IN packets, so its side is what its completed transfers
// carried to the client, spread over the packets of each transfer (one per millisecond at full
// speed, eight at high speed) in whole frames.
DeviceSide CaptureSide(UsbDeviceModel& model, uint8_t endpoint, const EndpointMark& mark,
                       const EngineClientCounts& counts) {
  const uint64_t packetsPerUrb = uint64_t(counts.urbLengthMs) * (model.HighSpeed() ? 8 : 1);
  DeviceSide side;
  side.frames = counts.framesDelivered;
  side.packets = (model.Endpoints().CompletedUrbs(endpoint) - mark.urbs) * packetsPerUrb;
  const uint64_t bytesPerFrameSlot = packetsPerUrb * counts.format.Format.nBlockAlign;
  if (bytesPerFrameSlot != 0 && counts.transfers != 0) {
    const uint64_t blockAlign = counts.format.Format.nBlockAlign;
    side.minPacketBytes = static_cast<uint32_t>(counts.minTransferBytes / bytesPerFrameSlot * blockAlign);
    side.maxPacketBytes =
        static_cast<uint32_t>((counts.maxTransferBytes + bytesPerFrameSlot - 1) / bytesPerFrameSlot * blockAlign);
  }
  return side;
}

ordered_json StreamSection(const EngineClientCounts& counts, const DeviceSide& device) {
  return {{"status", HexText("0x%08X", static_cast<unsigned>(counts.status))},
          {"frames_delivered", counts.framesDelivered},
          {"frames_at_device", device.frames},
          {"packets", device.packets},
          {"min_packet_bytes", device.minPacketBytes},
          {"max_packet_bytes", device.maxPacketBytes},
          {"errors", counts.errors}};
}

}  // namespace

double RunStreams(AudioHalInterface* hal, UsbDeviceModel& model, double seconds, ordered_json& engines) {
  const std::vector<StreamPath> paths = StreamPaths(model.File().configurationDescriptor);
  EngineStreams streams(hal);
  streams.Start();
  // The window opens once every engine runs and closes before stopping drains what is in
  // flight: start-up and drain count nowhere, on either side.
  std::vector<EndpointMark> marks;
  for (const StreamPath& path : paths) marks.push_back(Mark(model, path));
  const std::vector<EngineClientCounts> before = streams.Counts();
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(opened + std::chrono::duration<double>(seconds));
  std::vector<EngineClientCounts> counts = streams.Counts();
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  std::vector<DeviceSide> devices(counts.size());
  for (size_t i = 0; i < counts.size() && i < engines.size(); ++i) {
    counts[i].framesDelivered -= before[i].framesDelivered;
    const ULONG blockAlign = counts[i].format.Format.nBlockAlign;
    if (i < paths.size() && paths[i].dataEndpoint && blockAlign != 0) {
      const bool capture = engines[i]["direction"] == "capture";
      devices[i] = capture ? CaptureSide(model, *paths[i].dataEndpoint, marks[i], counts[i])
                           : RenderSide(model, *paths[i].dataEndpoint, marks[i], blockAlign);
    }
  }
  streams.Stop();
  // Steps that failed while stopping still count as errors.
  const std::vector<EngineClientCounts> stopped = streams.Counts();
  for (size_t i = 0; i < counts.size() && i < engines.size(); ++i) {
    counts[i].status = stopped[i].status;
    counts[i].errors = stopped[i].errors;
    engines[i]["stream"] = StreamSection(counts[i], devices[i]);
  }
  return window;
}

}  // namespace testbed
