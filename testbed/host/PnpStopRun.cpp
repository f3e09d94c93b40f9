/*
 * Runs a client session through a device stop and restart and records what happened. PnpStopRun
 * taps every data endpoint in its constructor to count bytes. Its Follow is called by the session
 * loop about once a millisecond and moves through three stages: stop at second AT, start
 * kPnpRestartSeconds later, then decide whether the client went on or had to reopen.
 * PlayAcrossPnpStop and StreamAcrossPnpStop are such loops: each wraps its client in an Open/Close
 * struct, hands Follow a progress figure and a reopen lambda, and keeps going while Settling
 * holds. Section turns the counts, statuses and decisions into the report.
 */
#include "PnpStopRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <testing/platform.h>

#include "EngineStreams.h"
#include "HostOptions.h"
#include "HalReport.h"
#include "StartedFilters.h"
#include "ks/WavTransfer.h"
#include "WaveTransfers.h"
#include "adapter/Adapter.h"
#include "ks/KsClient.h"
#include "ks/WavFile.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// As --play's client: deep enough that a busy host does not let the device run dry.
constexpr ULONG kPlayBufferMs = 500;
// A playback is given up this long after the file's length and the restart.
constexpr double kPlayGraceSeconds = 2;

ordered_json Status(NTSTATUS status) { return HexText("0x%08X", static_cast<unsigned>(status)); }

// Each loop turn is one millisecond on either clock: the virtual clock is advanced explicitly, and
// the real one is slept on.
void WaitOneMs() {
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    platform::AdvanceMs(1);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Now counts 100 ns ticks: 15,000,000 ticks since begin give 1.5 s.
double SecondsSince(LONGLONG begin) { return static_cast<double>(platform::Now() - begin) / 1e7; }

}  // namespace

PnpStopRun::PnpStopRun(double at, PnpManager& pnp, UsbDeviceModel& model, const std::vector<uint8_t>& endpoints)
    : at_(at), pnp_(pnp), model_(model) {
  for (uint8_t address : endpoints) {
    // Each Endpoint lives on the heap so the pointer captured by its tap stays valid as endpoints_
    // grows.
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->address = address;
    Endpoint* counted = endpoint.get();
    // The tap counts every packet's bytes, then passes the packet on to whatever Watch installed.
    model_.Endpoints().SetTap(address, [counted](const StreamingFormat& format, const uint8_t* data, uint32_t length) {
      counted->bytes += length;
      if (counted->watch) counted->watch(format, data, length);
    });
    endpoints_.push_back(std::move(endpoint));
  }
}

PnpStopRun::~PnpStopRun() {
  // Clears the taps so the model no longer calls lambdas that point at Endpoints about to be
  // freed.
  for (const auto& endpoint : endpoints_) model_.Endpoints().SetTap(endpoint->address, {});
}

// On the virtual clock time moves while the request waits (for the transfers in flight to end),
// as it would while Windows stops or starts the device.
NTSTATUS PnpStopRun::WhileTimeMoves(NTSTATUS (PnpManager::*request)()) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto send = [&] { status = (pnp_.*request)(); };
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    // Lets the virtual clock advance while the request runs, so a stop or start that waits on
    // transfers in flight can finish.
    platform::RunWhileTimeMoves(send);
  } else {
    send();
  }
  return status;
}

void PnpStopRun::Watch(uint8_t address, PacketTap tap) {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->address == address) endpoint->watch = std::move(tap);
  }
}

// Example with AT 2: false before the stop, so the session may end and the section reports the
// missed stop. True from the stop at 2.0, through the start at 2.5, until 0.1 s after the client
// is decided. False once either request failed.
bool PnpStopRun::Settling(double sessionSeconds) const {
  if (!stopStatus_) return false;
  if (!NT_SUCCESS(*stopStatus_)) return false;
  if (!startStatus_) return true;
  if (!NT_SUCCESS(*startStatus_)) return false;
  return !clientDecided_ || sessionSeconds < decidedAt_ + kPnpProbeSeconds;
}

void PnpStopRun::Mark(uint64_t Endpoint::*mark) {
  // Snapshots each endpoint's running byte count into the field mark names (atStop or atStart).
  for (const auto& endpoint : endpoints_) (*endpoint).*mark = endpoint->bytes;
}

void PnpStopRun::Follow(double sessionSeconds, uint64_t progress, const char* client,
                        const std::function<NTSTATUS()>& reopen) {
  // The counts are marked after the stop request returns, so bytes moved during the stop count as
  // before it.
  if (!stopStatus_ && sessionSeconds >= at_) {
    stopStatus_ = WhileTimeMoves(&PnpManager::StopDevice);
    Mark(&Endpoint::atStop);
    return;
  }
  // A device that refused the stop still runs: there is nothing to start.
  if (!stopStatus_ || !NT_SUCCESS(*stopStatus_)) return;
  if (!startStatus_) {
    if (sessionSeconds < at_ + kPnpRestartSeconds) return;
    // Marked before the start request, so bytes moved while the device starts count as after it.
    // Time and progress are taken as of the start for the probe below.
    Mark(&Endpoint::atStart);
    startStatus_ = WhileTimeMoves(&PnpManager::StartDevice);
    startedAt_ = sessionSeconds;
    progressAtStart_ = progress;
    return;
  }
  if (clientDecided_) return;
  // Progress past the figure at the start means the client's stream went on. With none by
  // startedAt_ + kPnpProbeSeconds, reopen runs and its status is recorded. With AT 2: stop at 2.0,
  // start at 2.5, reopen at the first call at or after 2.6.
  if (progress > *progressAtStart_) {
    clientDecided_ = true;
    AddClient(client, true, STATUS_SUCCESS);
  } else if (sessionSeconds >= startedAt_ + kPnpProbeSeconds) {
    clientDecided_ = true;
    AddClient(client, false, reopen());
  }
  // Updated on every undecided call and skipped after the decision by the early return, so it ends
  // as the decision's second, from which Settling counts.
  decidedAt_ = sessionSeconds;
}

void PnpStopRun::AddClient(const char* client, bool wentOn, NTSTATUS reopen) {
  // A failing reopen status turns "reopened" into "reopen failed"; a client that went on has no
  // reopen_status.
  ordered_json entry = {{"client", client}, {"after_start", wentOn ? "went on" : "reopened"}};
  if (!wentOn) {
    entry["reopen_status"] = Status(reopen);
    if (!NT_SUCCESS(reopen)) entry["after_start"] = "reopen failed";
  }
  clients_.push_back(entry);
}

ordered_json PnpStopRun::Section() const {
  ordered_json section = {{"at", at_},
                          {"stop_status", stopStatus_ ? Status(*stopStatus_) : nullptr},
                          {"start_status", startStatus_ ? Status(*startStatus_) : nullptr}};
  // A missed stop leaves both statuses null and every byte count 0.
  if (!stopStatus_) section["error"] = "the session ended before second AT";
  ordered_json endpoints = ordered_json::array();
  for (const auto& endpoint : endpoints_) {
    const uint64_t now = endpoint->bytes;
    // Without a start, everything after the stop counts as between, and bytes_after stays 0.
    const uint64_t started = startStatus_ ? endpoint->atStart : now;
    endpoints.push_back({{"endpoint", endpoint->address},
                         {"bytes_between", stopStatus_ ? started - endpoint->atStop : 0},
                         {"bytes_after", startStatus_ ? now - endpoint->atStart : 0}});
  }
  section["endpoints"] = endpoints;
  section["clients"] = clients_;
  return section;
}

namespace {

// The render client of the moment: the filters it found and its pin.
struct PlayClient {
  std::unique_ptr<StartedFilters> filters;
  std::unique_ptr<ks::WaveRTClient> pin;
  std::optional<ks::WavAudio> converted;  // the file in the engine's own format
  PlayCheck* check = nullptr;             // told the audio as played before the first pin runs

  // Opens the device's first render filter's pin for the file (OpenToPlay: converted when its
  // format is not offered) and runs it from byte offset of the audio as played; what failed goes
  // to error.
  NTSTATUS Open(PDEVICE_OBJECT fdo, const ks::WavAudio& file, size_t offset, size_t* written, std::string* error) {
    // Each opening builds its own StartedFilters from the functional device, so a reopen finds the
    // restarted device's filters.
    filters = std::make_unique<StartedFilters>(fdo);
    const platform::ComRef<IMiniportWaveRT> render = filters->FirstWave(false);
    if (!render) {
      *error = "no render WaveRT filter is registered";
      return STATUS_DEVICE_NOT_READY;
    }
    pin = std::make_unique<ks::WaveRTClient>(render.get(), false);
    NTSTATUS status = ks::OpenToPlay(*pin, render.get(), file, kPlayBufferMs, &converted);
    if (!NT_SUCCESS(status)) {
      *error = "opening the render pin in the file's format failed";
      return status;
    }
    const ks::WavAudio& audio = Played(file);
    if (check != nullptr) check->Playing(audio);
    check = nullptr;  // a reopened pin plays on in the same format: RestartAt holds what was compared
    *written = offset + pin->Write(audio.Data.data() + offset, audio.Data.size() - offset);
    status = pin->Run();
    if (!NT_SUCCESS(status)) *error = "running the render pin failed";
    return status;
  }
  const ks::WavAudio& Played(const ks::WavAudio& file) const { return converted ? *converted : file; }
  uint64_t Completed() const { return pin ? pin->Completed() : 0; }
  void Close() {
    // The pin goes before the filters it was found through.
    pin.reset();
    filters.reset();
  }
};

}  // namespace

void PlayAcrossPnpStop(PnpStopRun& run, const std::string& path, const std::string& deviceRecording,
                       ordered_json& report) {
  ordered_json& section = report["play"] = {{"file", path}};
  const ks::WavResult file = ks::ReadWavFile(path);
  // Zero block alignment or byte rate is refused because the limit divides by the byte rate and a
  // reopen rounds to whole blocks.
  if (!file.Audio || file.Audio->Format.nBlockAlign == 0 || file.Audio->Format.nAvgBytesPerSec == 0) {
    section["status"] = Status(STATUS_INVALID_PARAMETER);
    section["error"] = file.Audio ? path + ": no audio format" : path + ": " + file.Error;
    return;
  }
  const ks::WavAudio& fileAudio = *file.Audio;
  if (const std::string empty = NoFramesError(path, fileAudio); !empty.empty()) {
    section["status"] = Status(STATUS_INVALID_PARAMETER);
    section["error"] = empty;
    return;
  }
  PlayCheck check(run.Model(), fileAudio, !deviceRecording.empty());
  const std::vector<uint8_t> endpoints = DataEndpoints(run.Model().Controls().Function(), false);
  for (uint8_t endpoint : endpoints) {
    run.Watch(endpoint, [&check, endpoint](const StreamingFormat& format, const uint8_t* data, uint32_t length) {
      check.Add(endpoint, format, data, length);
    });
  }
  PlayClient client;
  client.check = &check;
  size_t written = 0;
  std::string error;
  uint64_t playedBefore = 0;  // what the device played for the clients before this one
  NTSTATUS status = client.Open(run.Device(), fileAudio, 0, &written, &error);
  const ks::WavAudio& audio = client.Played(fileAudio);
  const size_t size = audio.Data.size();
  // The file's duration plus the restart, probe and grace times: a 10 s file gets 10 + 0.5 + 0.1 +
  // 2 = 12.6 s.
  const double limit = static_cast<double>(size) / audio.Format.nAvgBytesPerSec + kPnpRestartSeconds +
                       kPnpProbeSeconds + kPlayGraceSeconds;
  // A client that must reopen plays on from where the device had got to, in whole frames.
  auto reopen = [&] {
    // With nBlockAlign 4, 1003 completed bytes round down to 1000, so the new pin starts on a
    // frame boundary and RestartAt learns where the played audio resumes.
    playedBefore += client.Completed();
    playedBefore -= playedBefore % audio.Format.nBlockAlign;
    client.Close();
    check.RestartAt(static_cast<size_t>(playedBefore));
    status = client.Open(run.Device(), fileAudio, static_cast<size_t>(playedBefore), &written, &error);
    return status;
  };
  const LONGLONG begin = platform::Now();
  // Ends on a failed status (a failed open or reopen), once the whole file has played across every
  // pin, or at the limit. Follow's progress is only the current pin's completed bytes.
  while (NT_SUCCESS(status) && playedBefore + client.Completed() < size && SecondsSince(begin) < limit) {
    WaitOneMs();
    run.Follow(SecondsSince(begin), client.Completed(), "play", reopen);
    // Tops the pin up with whatever it takes of what remains unwritten; skipped after a failed
    // reopen.
    if (NT_SUCCESS(status)) written += client.pin->Write(audio.Data.data() + written, size - written);
  }
  const uint64_t played = playedBefore + client.Completed();
  client.Close();
  // The watches hold check by reference and are cleared before it goes out of scope; run's own
  // byte counting goes on.
  for (uint8_t endpoint : endpoints) run.Watch(endpoint, {});
  // Running out of time while still successful means the device stopped taking audio; this is
  // reported as STATUS_IO_TIMEOUT.
  if (NT_SUCCESS(status) && played < size) {
    status = STATUS_IO_TIMEOUT;
    error = "the device stopped taking audio";
  }
  section["status"] = Status(status);
  if (!error.empty()) section["error"] = error;
  section["bytes"] = played < size ? played : size;
  check.Report(deviceRecording, report);
}

ordered_json StreamAcrossPnpStop(PnpStopRun& run, double seconds, ordered_json& engines) {
  // The engines' client holds the HAL they belong to, as a WaveRT miniport does; what each
  // engine moved counts over every opening.
  struct Client {
    AudioHalInterface* hal = nullptr;
    std::unique_ptr<EngineStreams> streams;
    std::vector<EngineClientCounts> moved;

    NTSTATUS Open(PDEVICE_OBJECT fdo) {
      // The HAL reference taken here is released in Close. A null device or no started HAL gives
      // STATUS_DEVICE_NOT_READY.
      hal = fdo != nullptr ? ReferenceStartedHal(fdo) : nullptr;
      if (hal == nullptr) return STATUS_DEVICE_NOT_READY;
      streams = std::make_unique<EngineStreams>(hal);
      streams->Start();
      // The first engine whose start failed gives the opening's status; the streams stay open
      // until Close either way.
      for (const EngineClientCounts& counts : streams->Counts()) {
        if (!NT_SUCCESS(counts.status)) return counts.status;
      }
      return STATUS_SUCCESS;
    }
    uint64_t Frames() const {
      uint64_t frames = 0;
      if (streams) {
        // Progress for Follow counts only this opening's streams.
        for (const EngineClientCounts& counts : streams->Counts()) frames += counts.framesDelivered;
      }
      return frames;
    }
    void Close() {
      if (streams) {
        streams->Stop();
        const std::vector<EngineClientCounts> counts = streams->Counts();
        // Counts merge by engine index across openings. Frames and failed calls add up, while the
        // status is the latest opening's: 4800 frames before the stop and 9600 after a reopen
        // report 14400.
        moved.resize(std::max(moved.size(), counts.size()));
        for (size_t i = 0; i < counts.size(); ++i) {
          moved[i].status = counts[i].status;
          moved[i].framesDelivered += counts[i].framesDelivered;
          moved[i].failedCalls += counts[i].failedCalls;
        }
      }
      streams.reset();
      if (hal != nullptr) hal->Release();
      hal = nullptr;
    }
    // Closing in the destructor releases the HAL reference on every way out.
    ~Client() { Close(); }
  } client;
  NTSTATUS status = client.Open(run.Device());
  auto reopen = [&] {
    client.Close();
    status = client.Open(run.Device());
    return status;
  };
  const LONGLONG begin = platform::Now();
  // Runs for at least seconds, then on while Settling holds, so a stop near the end still gets its
  // restart and probe counted. The loop goes on even after a failed reopen.
  while (SecondsSince(begin) < seconds || run.Settling(SecondsSince(begin))) {
    WaitOneMs();
    run.Follow(SecondsSince(begin), client.Frames(), "stream", reopen);
  }
  const double ran = SecondsSince(begin);
  client.Close();
  // Only engines present both in the report and in the counts get a "stream" entry.
  for (size_t i = 0; i < engines.size() && i < client.moved.size(); ++i) {
    const EngineClientCounts& moved = client.moved[i];
    engines[i]["stream"] = {
        {"status", Status(moved.status)}, {"frames_delivered", moved.framesDelivered}, {"errors", moved.failedCalls}};
  }
  // The status is the last opening's. Seconds are rounded to the millisecond, so 3.41567 becomes
  // 3.416.
  return {{"status", Status(status)}, {"seconds", std::round(ran * 1000) / 1000}};
}

}  // namespace testbed
