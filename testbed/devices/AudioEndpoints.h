// The isochronous and interrupt endpoints of a virtual audio device, on the USB frame clock.
// It takes isochronous URBs and completes each once its frames have passed, at DISPATCH_LEVEL
// from a 1 ms timer DPC that runs only while URBs are held: OUT packets are taken and IN packets
// carry the endpoint's signal in the current alternate setting's format at the stream's rate,
// both counted per endpoint, kept (unless told not to) and shown to the endpoint's tap as they
// pass; feedback endpoints report the nominal rate (10.14 in
// 3 bytes at full speed, 16.16 in 4 bytes at high speed). Faults are injected per endpoint.
// Interrupt status messages complete the interrupt transfer the function driver keeps pending
// on the bus.
//
// Take runs at the submitter's IRQL (up to DISPATCH_LEVEL); the rest from any thread; Stop and
// the destructor at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <testing/usb_bus.h>

#include "AudioControls.h"

namespace testbed {

// What an IN data endpoint sends: silence, a sine tone on every channel, the test tones (channel
// c a tone of TestToneHz(c) at TestToneLevel, the default, so a capture shows which channel went
// where), a running frame counter (every channel of frame n carries n, counted from 1,
// little-endian in the subframe) or samples played in a loop. The tones and samples pass the
// mutes and volumes of the feature units on the endpoint's path as a device's source would;
// the counter, like a packet marker, is a pattern of the endpoint itself and passes unchanged.
struct Signal {
  enum class Kind { Silence, Tone, TestTones, Counter, Samples };
  // Frames of left-justified 32-bit samples; a device channel past the source's gets silence.
  struct Source {
    uint16_t channels = 0;
    std::vector<int32_t> samples;
  };

  Kind kind = Kind::TestTones;
  double frequencyHz = 1000;
  double level = 0.5;  // of full scale
  std::shared_ptr<const Source> source{};

  static Signal Silence() { return {Kind::Silence}; }
  static Signal Tone(double frequencyHz, double level) { return {Kind::Tone, frequencyHz, level}; }
  static Signal TestTones() { return {}; }
  static Signal Counter() { return {Kind::Counter, 0, 0}; }
  static Signal Samples(std::shared_ptr<const Source> source) { return {Kind::Samples, 0, 0, std::move(source)}; }
};

// Apart by more than a level matrix's resolution and no one a low harmonic of another, each a
// whole number of cycles in a quarter second.
inline double TestToneHz(unsigned channel) { return 404 + 128.0 * channel; }
inline constexpr double kTestToneLevel = 0.25;

// What a data endpoint received (OUT) or sent (IN), in order: every packet that did not fail.
struct EndpointRecord {
  std::vector<uint8_t> bytes;         // the data of every packet (kept up to kMaxRecordedBytes)
  std::vector<uint32_t> packetBytes;  // each packet's size
  uint32_t minPacketBytes = 0;
  uint32_t maxPacketBytes = 0;

  static constexpr size_t kMaxRecordedBytes = 64u << 20;
};

// The running counts of a data endpoint, kept whether or not its packets are: every packet that
// did not fail, the audio frames in them (in the endpoint's format at the time) and the packet
// sizes since the tally was last opened.
struct EndpointTally {
  uint64_t packets = 0;
  uint64_t frames = 0;
  uint32_t minPacketBytes = 0;
  uint32_t maxPacketBytes = 0;
  uint64_t packetsSinceOpened = 0;
};

// Sees each packet of an endpoint as it passes (on the bus's DPC, with the endpoints' lock held):
// the format it is in and its bytes, empty ones included.
using PacketTap = std::function<void(const StreamingFormat& format, const uint8_t* data, uint32_t length)>;

enum class EndpointState { Running, Stalled, Gone };

class AudioEndpoints {
 public:
  // alternateOf gives the interface's current alternate setting.
  AudioEndpoints(const AudioControls& controls, bool highSpeed, std::function<uint8_t(uint8_t)> alternateOf);
  ~AudioEndpoints();
  AudioEndpoints(const AudioEndpoints&) = delete;
  AudioEndpoints& operator=(const AudioEndpoints&) = delete;

  // The device side of a transfer: true when taken (and completed later), false to leave it
  // pending on the bus.
  bool Take(PDEVICE_OBJECT pdo, PIRP irp, PURB urb);
  // The device went away: every held transfer completes as gone at the next frame.
  void DeviceGone();
  // Completes every held transfer as cancelled and takes no more.
  void Stop();

  void SetSignal(uint8_t endpoint, Signal signal);
  // The first IN packet sent in that bus frame or later carries full scale on every sample
  // instead of the signal: a marker whose time of sending is known.
  void MarkPacket(uint8_t endpoint, ULONG frame);
  // Feedback reports this rate instead of the stream's nominal one; nothing restores it.
  void SetFeedbackRate(uint8_t endpoint, std::optional<double> hz);
  EndpointRecord Recorded(uint8_t endpoint) const;
  // Off: packets are counted but their bytes and sizes not kept, so a long run stays small.
  void KeepPackets(bool keep);
  EndpointTally Tally(uint8_t endpoint) const;
  // The tally now, its packet sizes counted afresh from here on.
  EndpointTally OpenTally(uint8_t endpoint);
  // Replaces the endpoint's tap (an empty one removes it).
  void SetTap(uint8_t endpoint, PacketTap tap);
  uint64_t CompletedUrbs(uint8_t endpoint) const;
  // Transfers the endpoint completed with a failure (scripted, stalled, gone, malformed or
  // started inside one still held, faster than the endpoint's interval); those cancelled when
  // the model stops are not counted.
  uint64_t FailedUrbs(uint8_t endpoint) const;

  // Faults, counted per endpoint: IN packet numbers from the endpoint's first packet on.
  void MissPackets(uint8_t endpoint, std::vector<uint64_t> packetNumbers);  // sent with no data
  void FailPackets(uint8_t endpoint, std::vector<uint64_t> packetNumbers, USBD_STATUS status);
  void FailUrbs(uint8_t endpoint, uint32_t count, USBD_STATUS status);  // the next count URBs, STATUS_UNSUCCESSFUL
  void SetState(uint8_t endpoint, EndpointState state);

  // Completes the pending interrupt IN transfer of the control interface with this message, or
  // keeps it for the next one; false when the device has no such endpoint. Only while the
  // device's physical device object exists.
  bool RaiseInterrupt(std::vector<uint8_t> message);

 private:
  struct Held {
    PIRP irp;
    PURB urb;
    uint8_t interfaceNumber;
    uint8_t endpoint;
    ULONG startFrame;
    ULONG dueFrame;
    std::vector<uint8_t> message;  // an interrupt transfer's status message
    bool early;                    // starts before a transfer held on its pipe ends
  };
  struct Endpoint {
    Signal signal;
    std::optional<double> feedbackRate;
    EndpointRecord record;
    EndpointTally tally;
    PacketTap tap;
    uint64_t completedUrbs = 0;
    uint64_t failedUrbs = 0;
    uint64_t packets = 0;  // IN packets sent so far
    uint64_t frames = 0;   // IN audio frames sent so far
    uint64_t rateRemainder = 0;
    ULONG nextFrame = 0;  // where an ASAP transfer starts
    std::optional<ULONG> markerFrame;
    std::set<uint64_t> missing;
    std::map<uint64_t, USBD_STATUS> packetErrors;
    uint32_t failUrbs = 0;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    EndpointState state = EndpointState::Running;
  };
  struct Done {
    PIRP irp;
    NTSTATUS status;
  };

  bool TakeInterruptLocked(PIRP irp, PURB urb, uint8_t interfaceNumber, uint8_t address);
  void TakeIsochronousLocked(PIRP irp, PURB urb, uint8_t interfaceNumber, uint8_t address);
  static void Tick(PKDPC dpc, PVOID context, PVOID, PVOID);
  void TickLocked(ULONG now, std::vector<Done>& done);
  void EnsureTickingLocked();
  NTSTATUS Serve(const Held& held);
  // Fails the whole transfer; returns the IRP's status.
  static NTSTATUS Fail(PURB urb, USBD_STATUS status, NTSTATUS irpStatus);
  // Fail, counted as the endpoint's failure.
  static NTSTATUS FailCounted(Endpoint& endpoint, PURB urb, USBD_STATUS status, NTSTATUS irpStatus);
  // Counts, keeps (while packets are kept) and taps one packet.
  void Record(Endpoint& endpoint, const StreamingFormat* format, const uint8_t* data, uint32_t length);
  // Counts the packet and applies a scripted packet error; true when it failed.
  static bool PacketFailed(Endpoint& endpoint, USBD_ISO_PACKET_DESCRIPTOR& packet, _URB_ISOCH_TRANSFER& iso);
  void ServeOut(Endpoint& endpoint, const StreamingFormat* format, _URB_ISOCH_TRANSFER& iso);
  void ServeIn(Endpoint& endpoint, const AlternateSetting* setting, const EndpointInfo* info, ULONG startFrame,
               _URB_ISOCH_TRANSFER& iso);
  // True once for the packet of that frame when a marker waits for it.
  static bool TakeMarker(Endpoint& endpoint, ULONG packetFrame);
  static void WriteMarker(const StreamingFormat& format, uint8_t* out, uint32_t frames);
  void ServeFeedback(Endpoint& endpoint, const AlternateSetting& setting, _URB_ISOCH_TRANSFER& iso);
  // The linear gain the path's feature units give each channel of an IN setting (0: silenced).
  std::vector<double> ChannelGains(const AlternateSetting& setting) const;
  static void WriteFrames(Endpoint& endpoint, const StreamingFormat& format, uint32_t rate,
                          std::span<const double> gains, uint8_t* out, uint32_t frames);
  const AlternateSetting* CurrentSetting(uint8_t interfaceNumber) const;
  const EndpointInfo* InterruptEndpoint() const;
  uint32_t MicroframesPerPacket(const EndpointInfo& endpoint) const;

  const AudioControls& controls_;
  const bool highSpeed_;
  std::function<uint8_t(uint8_t)> alternateOf_;
  mutable std::mutex mutex_;
  std::map<uint8_t, Endpoint> endpoints_;
  std::vector<Held> held_;
  std::vector<std::vector<uint8_t>> interruptMessages_;
  PDEVICE_OBJECT pdo_ = nullptr;
  KTIMER timer_;
  KDPC dpc_;
  bool ticking_ = false;
  bool everTicked_ = false;
  bool gone_ = false;
  bool stopped_ = false;
  bool keepPackets_ = true;
};

}  // namespace testbed
