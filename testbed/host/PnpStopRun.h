// --pnp-stop: the device stopped (IRP_MN_STOP_DEVICE, as Windows stops a device to rebalance
// its resources) at second AT of a client's session and started again 0.5 s later, while each
// data endpoint's bytes are counted. After the start each client first goes on with what it
// holds; when that moves nothing for a while it lets it go and opens the restarted device anew,
// as an application whose stream stopped does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <portcls.h>

#include "devices/UsbDeviceModel.h"
#include "pnp/PnpManager.h"

namespace testbed {

// How long a client goes on with what it held after the start before it opens the device anew;
// a session lasts until its client has streamed that long on the restarted device.
constexpr double kPnpProbeSeconds = 0.1;

class PnpStopRun {
 public:
  PnpStopRun(double at, PnpManager& pnp, UsbDeviceModel& model, const std::vector<uint8_t>& endpoints);
  ~PnpStopRun();
  PnpStopRun(const PnpStopRun&) = delete;
  PnpStopRun& operator=(const PnpStopRun&) = delete;

  // Called by the session's loop as its time passes, with what the client's stream has moved so
  // far (bytes, frames or switches): stops the device at second AT and starts it 0.5 s after.
  // After the start the client went on once its stream moves again; when it has not within
  // kPnpProbeSeconds, reopen lets go of what it held and opens the device anew.
  void Follow(double sessionSeconds, uint64_t progress, const char* client, const std::function<NTSTATUS()>& reopen);
  // True while the device is stopped or its client has not yet streamed for kPnpProbeSeconds
  // on the restarted device: a session asked to end meanwhile goes on until then, so that what
  // moved after the start is in its figures.
  bool Settling(double sessionSeconds) const;
  PDEVICE_OBJECT Device() const { return pnp_.FunctionalDevice(); }
  UsbDeviceModel& Model() const { return model_; }
  // The endpoint's packets also go to tap (set before the session's streams start).
  void Watch(uint8_t address, PacketTap tap);

  // "pnp_stop": statuses, per data endpoint the bytes between stop and start and after the
  // start (up to now), and the clients.
  nlohmann::ordered_json Section() const;

 private:
  struct Endpoint {
    uint8_t address;
    std::atomic<uint64_t> bytes{0};
    PacketTap watch;
    uint64_t atStop = 0;
    uint64_t atStart = 0;
  };
  NTSTATUS WhileTimeMoves(NTSTATUS (PnpManager::*request)());
  void Mark(uint64_t Endpoint::*mark);
  void AddClient(const char* client, bool wentOn, NTSTATUS reopen);

  double at_;
  PnpManager& pnp_;
  UsbDeviceModel& model_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::optional<NTSTATUS> stopStatus_;
  std::optional<NTSTATUS> startStatus_;
  double startedAt_ = 0;
  std::optional<uint64_t> progressAtStart_;
  bool clientDecided_ = false;
  double decidedAt_ = 0;
  nlohmann::ordered_json clients_ = nlohmann::ordered_json::array();
};

// --play with --pnp-stop: the file plays through the first render filter as PlayWav plays it,
// the stop at second AT of the playback; a client that has to reopen plays on from where the
// device had got to. Adds "play", "levels" and "device_recording" as PlayFile does, the render
// endpoint measured across the restart (PlayCheck).
void PlayAcrossPnpStop(PnpStopRun& run, const std::string& path, const std::string& deviceRecording,
                       nlohmann::ordered_json& report);

// --stream with --pnp-stop: every engine runs for seconds, as --stream runs them; a client that
// has to reopen acquires the restarted device's engines. Adds "stream" to each entry of engines
// (the report's stream_engines): the engine client's last status and the frames it moved and
// the steps that failed over every opening. Returns the "stream" section: the status of the
// last opening and the seconds run.
nlohmann::ordered_json StreamAcrossPnpStop(PnpStopRun& run, double seconds, nlohmann::ordered_json& engines);

}  // namespace testbed
