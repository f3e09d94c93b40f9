#include "StreamRun.h"

#include <testing/platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "EngineStreams.h"
#include "HalReport.h"
#include "StreamPaths.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

constexpr uint8_t kSetInterface = 0x0B;

// The zero-bandwidth setting selected on the interface: every recovery of its stream starts so.
std::function<bool(const SetupPacket&)> ZeroBandwidthSelection(uint8_t interfaceNumber) {
  return [interfaceNumber](const SetupPacket& s) {
    return s.requestType == 0x01 && s.request == kSetInterface && s.value == 0 && s.index == interfaceNumber;
  };
}

// What the device end of one engine's path had seen: read before and after the window, so only
// the window's share counts. Opening the window restarts the endpoint's packet sizes.
struct DeviceMark {
  EndpointTally tally;
  uint64_t failedUrbs = 0;
  size_t zeroBandwidthSelections = 0;
};

DeviceMark Mark(UsbDeviceModel& model, const StreamPath& path, bool opening) {
  AudioEndpoints& endpoints = model.Endpoints();
  return {opening ? endpoints.OpenTally(*path.dataEndpoint) : endpoints.Tally(*path.dataEndpoint),
          endpoints.FailedUrbs(*path.dataEndpoint), model.CountRequests(ZeroBandwidthSelection(path.interfaceNumber))};
}

// The packets the data endpoint received (render) or sent (capture) in the window, whatever the
// client saw of them, their frames in the device's format, and the faults on the way.
struct DeviceSide {
  uint64_t frames = 0;
  uint64_t packets = 0;
  uint32_t minPacketBytes = 0;
  uint32_t maxPacketBytes = 0;
  uint64_t urbErrors = 0;
  uint64_t recoveries = 0;
};

DeviceSide Measure(UsbDeviceModel& model, const StreamPath& path, const DeviceMark& from) {
  const DeviceMark to = Mark(model, path, false);
  DeviceSide side;
  side.frames = to.tally.frames - from.tally.frames;
  side.packets = to.tally.packets - from.tally.packets;
  side.minPacketBytes = to.tally.minPacketBytes;
  side.maxPacketBytes = to.tally.maxPacketBytes;
  side.urbErrors = to.failedUrbs - from.failedUrbs;
  side.recoveries = to.zeroBandwidthSelections - from.zeroBandwidthSelections;
  return side;
}

// What the device end must have moved: what the client moved, and on the virtual clock, where
// the window is exact, also the rate over the window, less what the start lets no device move.
uint64_t FramesDue(const EngineClientCounts& counts, double window) {
  if (platform::GetClockMode() != platform::ClockMode::Virtual) return counts.framesDelivered;
  const double running = std::max(0.0, window - counts.leadInMs / 1000.0);
  const auto paced = static_cast<uint64_t>(std::floor(counts.format.Format.nSamplesPerSec * running));
  return std::max(counts.framesDelivered, paced);
}

ordered_json StreamSection(const EngineClientCounts& counts, const DeviceSide& device, double window) {
  return {
      {"status", HexText("0x%08X", static_cast<unsigned>(counts.status))},
      {"frames_delivered", counts.framesDelivered},
      {"frames_at_device", device.frames},
      {"frames_due", FramesDue(counts, window)},
      {"packets", device.packets},
      {"min_packet_bytes", device.minPacketBytes},
      {"max_packet_bytes", device.maxPacketBytes},
      {"errors", counts.failedCalls + device.urbErrors + device.recoveries},
      {"error_counts",
       {{"failed_calls", counts.failedCalls}, {"urb_errors", device.urbErrors}, {"recoveries", device.recoveries}}}};
}

// Starts the engines and gives the device end of each: the path of the setting the driver
// selected while starting it, whichever interfaces before it the HAL left out.
std::vector<std::optional<StreamPath>> StartEngines(EngineStreams& streams, UsbDeviceModel& model,
                                                    const ordered_json& engines) {
  std::vector<bool> capture;
  for (const ordered_json& engine : engines) capture.push_back(engine["direction"] == "capture");
  std::vector<std::optional<StreamPath>> paths(capture.size());
  std::mutex mutex;
  size_t starting = 0;
  {
    const SelectionWatch watch(model, [&](const StreamPath& path) {
      std::lock_guard guard(mutex);
      if (starting < paths.size() && path.Capture() == capture[starting]) paths[starting] = path;
    });
    streams.Start([&](size_t engine) {
      std::lock_guard guard(mutex);
      starting = engine;
    });
  }
  return paths;
}

}  // namespace

double RunStreams(AudioHalInterface* hal, UsbDeviceModel& model, double seconds, ordered_json& engines) {
  EngineStreams streams(hal);
  const std::vector<std::optional<StreamPath>> paths = StartEngines(streams, model, engines);
  // The window opens once every engine runs and closes before stopping drains what is in
  // flight: start-up and drain count nowhere, on either side.
  std::vector<DeviceMark> marks;
  for (const auto& path : paths) marks.push_back(path ? Mark(model, *path, true) : DeviceMark{});
  const std::vector<EngineClientCounts> before = streams.Counts();
  // On the virtual clock the window is exactly the time asked for, however busy the machine is.
  const LONGLONG opened = platform::Now();
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    platform::AdvanceClock(std::llround(seconds * 1e7));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  std::vector<EngineClientCounts> counts = streams.Counts();
  const double window = static_cast<double>(platform::Now() - opened) / 1e7;
  std::vector<DeviceSide> devices(counts.size());
  for (size_t i = 0; i < counts.size() && i < paths.size(); ++i) {
    counts[i].framesDelivered -= before[i].framesDelivered;
    if (paths[i]) devices[i] = Measure(model, *paths[i], marks[i]);
  }
  streams.Stop();
  // Steps that failed while stopping still count.
  const std::vector<EngineClientCounts> stopped = streams.Counts();
  for (size_t i = 0; i < counts.size() && i < engines.size(); ++i) {
    counts[i].status = stopped[i].status;
    counts[i].failedCalls = stopped[i].failedCalls;
    engines[i]["stream"] = StreamSection(counts[i], devices[i], window);
  }
  return window;
}

}  // namespace testbed
