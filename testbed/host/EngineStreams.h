// --stream: every stream engine of a started device acquired as the WaveRT stream acquires it
// (WaveRT client type, the engine's first format and default URB length), started together and
// run for a while on the real-time clock. Render clients answer each pull with a 997 Hz tone at
// -6 dBFS; capture clients take what the device sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "interfaces/AudioHalInterface.h"
#include "interfaces/StreamEngineInterface.h"
#include "ToneSignal.h"

namespace testbed {

// What the client side of one engine saw.
struct EngineClientCounts {
  NTSTATUS status = STATUS_SUCCESS;  // the first failing step, or success
  uint64_t framesDelivered = 0;      // render: frames handed to the stream; capture: frames received
  uint64_t failedCalls = 0;          // steps that failed
  WAVEFORMATEXTENSIBLE format = {};  // the client's
  // Of a window opened once the engine started, what its device end cannot have moved: the
  // time before the stream's start frame and one transfer, counted whole as it completes.
  ULONG leadInMs = 0;
};

class EngineStreams {
 public:
  explicit EngineStreams(AudioHalInterface* hal);
  ~EngineStreams();  // stops whatever still runs
  EngineStreams(const EngineStreams&) = delete;
  EngineStreams& operator=(const EngineStreams&) = delete;

  // Acquires, prepares and starts every engine, one after another, each told to `starting` (by
  // its index) before its first step; an engine that fails a step stays out.
  void Start(const std::function<void(size_t engine)>& starting = {});
  // Pauses, unprepares and releases every started engine.
  void Stop();
  // One entry per engine, in the HAL's order; also while the engines run.
  std::vector<EngineClientCounts> Counts() const;

 private:
  struct Client;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace testbed
