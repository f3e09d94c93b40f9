/*
 * Drives each stream engine the HAL publishes as one streaming client. The constructor wraps every
 * engine index in a Client. Start asks each engine for its stream interface, acquires a stream
 * with the engine's first format and a notify callback, then prepares and starts it. Stop undoes
 * those steps in reverse, but only as far as Start got. The callback runs on transfer completions:
 * it fills render buffers with the tone and adds the frames of each pull or push to an atomic
 * counter, which Counts reads next to the step figures, so Counts can be called while streams run.
 */
#include "EngineStreams.h"

#include <atomic>
#include <cstdint>

#include "HalReport.h"

namespace testbed {
namespace {

constexpr double kToneHz = 997;
constexpr double kToneDbfs = -6;
// As the WaveRT stream keeps them in flight, and as far ahead as it starts.
constexpr ULONG kRenderUrbs = 2;
constexpr ULONG kCaptureUrbs = 3;
constexpr ULONG kStartFrameDelay = 5;

}  // namespace

struct EngineStreams::Client {
  StreamEngineBaseInterface* engine = nullptr;
  StreamEngineInterface* stream = nullptr;
  StreamClientRecord* record = nullptr;
  WAVEFORMATEXTENSIBLE format = {};
  bool capture = false;
  bool prepared = false;
  bool started = false;
  ToneSignal tone{kToneHz, kToneDbfs};
  EngineClientCounts counts;  // the steps' fields; the frames are counted apart as they pass
  std::atomic<uint64_t> frames{0};

  // Returns whether the step succeeded. On failure only the first failing status is kept in
  // counts.status, and every failure adds one to failedCalls.
  bool Step(NTSTATUS status) {
    if (NT_SUCCESS(status)) return true;
    if (NT_SUCCESS(counts.status)) counts.status = status;
    ++counts.failedCalls;
    return false;
  }

  // Runs at DISPATCH_LEVEL from the stream's transfer completions.
  static VOID OnNotify(PVOID context, PVOID argument, PVOID) {
    auto* client = static_cast<Client*>(context);
    const auto* message = static_cast<const StreamNotifyMessage*>(argument);
    // context is the Client passed as `this` to AcquireStream, and argument carries the completion
    // message.
    if (client == nullptr || message == nullptr) return;
    const ULONG blockAlign = client->format.Format.nBlockAlign;
    const bool pull = message->Type == kStreamNotifyRenderPull && !client->capture;
    const bool push = message->Type == kStreamNotifyCapturePush && client->capture;
    // A zero block align would divide by zero below. A message of the other direction (a push to a
    // render client, a pull to a capture client) is ignored.
    if (blockAlign == 0 || (!pull && !push)) return;
    const ULONG bytes = message->Payload.Data.Bytes;
    auto* buffer = static_cast<uint8_t*>(message->Payload.Data.Buffer);
    if (pull && buffer != nullptr) client->tone.Fill(client->format, buffer, bytes);
    // Whole frames of this transfer: 1920 bytes at a block align of 4 add 480 frames. Render
    // counts them even when the buffer was null.
    client->frames += bytes / blockAlign;
  }

  void Start() {
    PVOID face = nullptr;
    if (!Step(engine->QueryInterface(IID_StreamEngineInterface, &face))) return;
    stream = static_cast<StreamEngineInterface*>(face);
    if (!FirstEngineFormat(engine, &format)) {
      Step(STATUS_NO_MATCH);
      return;
    }
    // Type 0 is render and any other type is capture, the same rule the report's direction uses.
    capture = engine->GetType() != 0;
    if (!Step(stream->AcquireStream(kClientTypeWaveRT, &format, engine->GetDefaultUrbLength(),
                                    capture ? kCaptureUrbs : kRenderUrbs, OnNotify, this, &record))) {
      // Clearing the record makes Stop skip pause, unprepare and release for a stream that was
      // never acquired.
      record = nullptr;
      return;
    }
    ULONG urbLength = 0;
    ULONG frame = 0;
    prepared = Step(stream->PrepareStream(record->Registration, &urbLength, &frame));
    // StartStream is asked only after a successful prepare, for kStartFrameDelay frames past the
    // frame PrepareStream returned.
    started =
        prepared && Step(stream->StartStream(record->Registration, frame + kStartFrameDelay, &urbLength, nullptr));
    counts.format = format;
    counts.leadInMs = kStartFrameDelay + urbLength;
  }

  void Stop() {
    // stream is null when QueryInterface failed or Stop already ran, so a second Stop (as from the
    // destructor) does nothing.
    if (stream == nullptr) return;
    if (record != nullptr) {
      PVOID id = record->Registration;
      if (started) Step(stream->PauseStream(id, nullptr));
      if (prepared) Step(stream->UnprepareStream(id));
      Step(stream->ReleaseStream(id));
      record = nullptr;
    }
    started = prepared = false;
    stream->Release();
    stream = nullptr;
  }
};

EngineStreams::EngineStreams(AudioHalInterface* hal) {
  const ULONG count = hal != nullptr ? hal->GetStreamEngineCount() : 0;
  for (ULONG i = 0; i < count; ++i) {
    auto client = std::make_unique<Client>();
    // An engine the HAL cannot return keeps its slot, with STATUS_NOT_FOUND, so Counts still has
    // one entry per HAL index; Start skips it.
    if (!NT_SUCCESS(hal->GetStreamEngine(i, &client->engine)) || client->engine == nullptr) {
      client->engine = nullptr;
      client->Step(STATUS_NOT_FOUND);
    }
    clients_.push_back(std::move(client));
  }
}

EngineStreams::~EngineStreams() { Stop(); }

void EngineStreams::Start(const std::function<void(size_t engine)>& starting) {
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i]->engine == nullptr) continue;
    if (starting) starting(i);
    clients_[i]->Start();
  }
}

void EngineStreams::Stop() {
  for (auto& client : clients_) client->Stop();
}

std::vector<EngineClientCounts> EngineStreams::Counts() const {
  std::vector<EngineClientCounts> counts;
  for (const auto& client : clients_) {
    EngineClientCounts c = client->counts;
    // Atomic load of the callback's running total.
    c.framesDelivered = client->frames;
    counts.push_back(c);
  }
  return counts;
}

}  // namespace testbed
