/*
 * Simulates the isochronous and interrupt endpoints of a virtual audio device: Take holds each
 * transfer until the frame it is due, and a 1 ms timer DPC serves the due ones and completes them.
 * OUT transfers are measured and can be recorded, IN transfers are filled with a generated signal
 * scaled by the gains AudioControls reports for the stream's path, and feedback endpoints report
 * the stream's rate. Interrupt transfers are held only when a message queued by RaiseInterrupt
 * waits for them. One mutex guards the held list, the per-endpoint state and the flags, and
 * completion routines run without it. Stop, which the destructor also runs, cancels the timer,
 * flushes DPCs and completes what is left as cancelled.
 */
#include "AudioEndpoints.h"

#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace testbed {
namespace {

// Upper bound on packets per transfer; PacketsFit rejects more, and Fail never walks past it.
constexpr ULONG kMaxIsoPackets = 1024;
// Rate used for IN and feedback packets when StreamRate gives 0.
constexpr uint32_t kFallbackRate = 48000;
constexpr uint32_t kMicroframesPerFrame = 8;
// 8000 microframes per second, the divisor of the per-packet frame accumulator in ServeIn.
constexpr uint32_t kMicroframesPerSecond = 1000 * kMicroframesPerFrame;
// bInterval is clamped to 1..16, so a packet goes out every 1 to 32768 microframes.
constexpr uint32_t kMaxIntervalExponent = 16;

// Frame numbers wrap; a is at or after b when the distance fits a signed 32-bit value.
bool AtOrAfter(ULONG a, ULONG b) { return static_cast<LONG>(a - b) >= 0; }

// The bytes packet i may use: up to the next packet's offset, the last up to the buffer's end.
ULONG PacketSpan(const _URB_ISOCH_TRANSFER& iso, ULONG i) {
  // Offsets 0, 192 and 384 in a 576-byte buffer give each packet 192 bytes. Serve calls the Serve*
  // helpers that use this only after PacketsFit has passed.
  const ULONG end = i + 1 < iso.NumberOfPackets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
  return end - iso.IsoPacket[i].Offset;
}

// Rejects zero or more than 1024 packets, a null buffer with a nonzero length, and offsets that go
// backwards or past the buffer's end. Equal offsets pass and give an empty packet.
bool PacketsFit(const _URB_ISOCH_TRANSFER& iso) {
  if (iso.NumberOfPackets == 0 || iso.NumberOfPackets > kMaxIsoPackets) return false;
  if (iso.TransferBuffer == nullptr && iso.TransferBufferLength > 0) return false;
  ULONG previous = 0;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    const ULONG offset = iso.IsoPacket[i].Offset;
    if (offset < previous || offset > iso.TransferBufferLength) return false;
    previous = offset;
  }
  return true;
}

// The low 11 bits of wMaxPacketSize give the size, and bits 11-12 give the extra transactions per
// microframe. For example, 0x1400 gives 1024 * 3 = 3072 bytes. With no endpoint there is no cap,
// so only the packet's span limits it.
uint32_t PacketCapacity(const EndpointInfo* endpoint) {
  if (endpoint == nullptr) return UINT32_MAX;
  return (endpoint->maxPacket & 0x7FFu) * (1u + (endpoint->maxPacket >> 11 & 3u));
}

void PutLittle(uint8_t* out, int64_t value, size_t bytes) {
  // Little-endian two's complement, truncated to the given width; bytes past the eighth are
  // written as zero.
  for (size_t i = 0; i < bytes; ++i) out[i] = i < 8 ? static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)) : 0;
}

// A sample in the wire's form; a subframe of no form the model writes takes the integer as it is.
void PutSample(const SampleFormat& wire, uint8_t* out, int64_t value, size_t subframe) {
  // Otherwise the integer goes out raw, little-endian, over the whole subframe.
  if (wire.Known()) {
    wire.PutInteger(out, value);
  } else {
    PutLittle(out, value, subframe);
  }
}

// Copies as much of a status message as the transfer holds.
void PutMessage(_URB_BULK_OR_INTERRUPT_TRANSFER& transfer, const std::vector<uint8_t>& message) {
  // A null buffer counts as no room. The length is rewritten to the bytes copied, so a longer
  // message arrives truncated.
  const ULONG room = transfer.TransferBuffer != nullptr ? transfer.TransferBufferLength : 0;
  const ULONG n = std::min<ULONG>(static_cast<ULONG>(message.size()), room);
  if (n > 0) std::memcpy(transfer.TransferBuffer, message.data(), n);
  transfer.TransferBufferLength = n;
}

}  // namespace

// alternateOf reports an interface's current alternate setting, and every served transfer reads it
// again. The timer is armed only by EnsureTickingLocked.
AudioEndpoints::AudioEndpoints(const AudioControls& controls, bool highSpeed,
                               std::function<uint8_t(uint8_t)> alternateOf)
    : controls_(controls), highSpeed_(highSpeed), alternateOf_(std::move(alternateOf)) {
  KeInitializeDpc(&dpc_, Tick, this);
  KeInitializeTimerEx(&timer_, NotificationTimer);
}

// Completes held transfers as cancelled and makes sure no DPC still runs on this object.
AudioEndpoints::~AudioEndpoints() { Stop(); }

const AlternateSetting* AudioEndpoints::CurrentSetting(uint8_t interfaceNumber) const {
  // Null when the interface has no such setting; callers then treat the endpoint as unknown.
  return controls_.Function().Setting(interfaceNumber, alternateOf_(interfaceNumber));
}

const EndpointInfo* AudioEndpoints::InterruptEndpoint() const {
  const auto& endpoints = controls_.Function().interruptEndpoints;
  // Only the first interrupt endpoint the function declares is served.
  return endpoints.empty() ? nullptr : &endpoints.front();
}

// A high-speed isochronous endpoint sends one packet every 2^(bInterval - 1) microframes; at
// full speed every frame, whatever bInterval says.
uint32_t AudioEndpoints::MicroframesPerPacket(const EndpointInfo& endpoint) const {
  // At high speed, bInterval 1 gives a packet every microframe and bInterval 4 gives one every 8
  // (one per frame). A bInterval of 0 clamps to 1.
  if (!highSpeed_) return kMicroframesPerFrame;
  return 1u << (std::clamp<uint32_t>(endpoint.interval, 1, kMaxIntervalExponent) - 1);
}

// Returns true when the transfer is now held and will be completed by Tick. False leaves the
// transfer to the caller: other URB functions, undecodable pipes, or a stopped or gone device.
bool AudioEndpoints::Take(PDEVICE_OBJECT pdo, PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  if (function != URB_FUNCTION_ISOCH_TRANSFER && function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return false;
  UCHAR interfaceNumber = 0;
  UCHAR address = 0;
  const USBD_PIPE_HANDLE pipe = function == URB_FUNCTION_ISOCH_TRANSFER ? urb->UrbIsochronousTransfer.PipeHandle
                                                                        : urb->UrbBulkOrInterruptTransfer.PipeHandle;
  if (!platform::usb::DecodePipeHandle(pipe, &interfaceNumber, &address)) return false;
  std::lock_guard lock(mutex_);
  if (stopped_ || gone_) return false;
  // Kept so RaiseInterrupt can complete interrupt transfers left pending on the bus.
  pdo_ = pdo;
  if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    return TakeInterruptLocked(irp, urb, interfaceNumber, address);
  }
  TakeIsochronousLocked(irp, urb, interfaceNumber, address);
  return true;
}

bool AudioEndpoints::TakeInterruptLocked(PIRP irp, PURB urb, uint8_t interfaceNumber, uint8_t address) {
  // Interrupt transfers stay pending on the bus (where they can be cancelled) unless a status
  // message waits for them.
  const EndpointInfo* interrupt = InterruptEndpoint();
  // False makes the caller leave the transfer pending, where RaiseInterrupt can later fill it.
  if (interrupt == nullptr || interrupt->address != address || interruptMessages_.empty()) return false;
  const ULONG now = platform::usb::CurrentFrame();
  // Start and due are both now, so the next tick completes it with the oldest queued message.
  held_.push_back({irp, urb, interfaceNumber, address, now, now, std::move(interruptMessages_.front()), false});
  interruptMessages_.erase(interruptMessages_.begin());
  EnsureTickingLocked();
  return true;
}

void AudioEndpoints::TakeIsochronousLocked(PIRP irp, PURB urb, uint8_t interfaceNumber, uint8_t address) {
  const auto& iso = urb->UrbIsochronousTransfer;
  const AlternateSetting* setting = CurrentSetting(interfaceNumber);
  const EndpointInfo* info = setting != nullptr ? setting->Endpoint(address) : nullptr;
  // For an endpoint outside the current setting, one packet per microframe at high speed and one
  // per frame at full speed.
  const uint32_t microframes = info != nullptr ? MicroframesPerPacket(*info) : (highSpeed_ ? 1 : kMicroframesPerFrame);
  const uint64_t microframesNeeded = uint64_t{iso.NumberOfPackets} * microframes;
  // Rounded up to whole frames with a minimum of one. For example, 10 packets at 8 microframes
  // each need 10 frames, and 4 packets at one microframe each need 1.
  const ULONG frames =
      std::max<ULONG>(1, static_cast<ULONG>((microframesNeeded + kMicroframesPerFrame - 1) / kMicroframesPerFrame));
  // Creates the endpoint's state on first use.
  Endpoint& endpoint = endpoints_[address];
  // As soon as possible means after the transfers already scheduled on the pipe.
  const ULONG now = platform::usb::CurrentFrame();
  const bool asap = (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
  // An ASAP start in the past (the pipe idle) starts now.
  const ULONG start = asap ? (AtOrAfter(endpoint.nextFrame, now) ? endpoint.nextFrame : now) : iso.StartFrame;
  const ULONG due = start + frames;
  // A start frame inside a transfer still held on the pipe sends packets faster than the
  // endpoint's interval: the driver's fault, failed as a bad start frame.
  const bool early = !asap && std::any_of(held_.begin(), held_.end(), [&](const Held& other) {
    return other.endpoint == address && AtOrAfter(start, other.startFrame) && !AtOrAfter(start, other.dueFrame);
  });
  // nextFrame only moves forward, using the wrap-safe comparison.
  if (AtOrAfter(due, endpoint.nextFrame)) endpoint.nextFrame = due;
  // An early transfer is still held; it is failed only when it comes due.
  held_.push_back({irp, urb, interfaceNumber, address, start, due, {}, early});
  EnsureTickingLocked();
}

void AudioEndpoints::EnsureTickingLocked() {
  // Started once per idle period; TickLocked clears ticking_ when the list empties, and the next
  // held transfer re-arms it.
  if (ticking_ || stopped_) return;
  ticking_ = true;
  // Tells Stop whether a DPC may have been queued and must be flushed.
  everTicked_ = true;
  LARGE_INTEGER due;
  due.QuadPart = -10000;  // 1 ms
  // A negative due time is relative, in 100 ns units. The period is 1 ms.
  KeSetTimerEx(&timer_, due, 1, &dpc_);
}

void AudioEndpoints::Tick(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<AudioEndpoints*>(context);
  std::vector<Done> done;
  {
    std::lock_guard lock(self->mutex_);
    // Stop sets stopped_ before flushing DPCs, so a late tick leaves held_ for Stop to complete.
    if (self->stopped_) return;
    self->TickLocked(platform::usb::CurrentFrame(), done);
  }
  // Completion routines may submit again, so they run without the lock.
  for (const Done& d : done) platform::usb::CompleteTransfer(d.irp, d.status);
}

void AudioEndpoints::TickLocked(ULONG now, std::vector<Done>& done) {
  auto it = held_.begin();
  while (it != held_.end()) {
    // Once the device is gone, every held transfer completes on this tick regardless of its due
    // frame.
    if (!gone_ && !AtOrAfter(now, it->dueFrame)) {
      ++it;
      continue;
    }
    done.push_back({it->irp, Serve(*it)});
    it = held_.erase(it);
  }
  // An empty list stops the periodic timer.
  if (held_.empty()) {
    KeCancelTimer(&timer_);
    ticking_ = false;
  }
}

// Reports the failure in the URB: for isochronous transfers each packet gets the status and a zero
// length, and ErrorCount counts them all. Returns irpStatus so callers can pass it straight on.
NTSTATUS AudioEndpoints::Fail(PURB urb, USBD_STATUS status, NTSTATUS irpStatus) {
  urb->UrbHeader.Status = status;
  if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
    auto& iso = urb->UrbIsochronousTransfer;
    const ULONG packets = std::min(iso.NumberOfPackets, kMaxIsoPackets);
    for (ULONG i = 0; i < packets; ++i) {
      iso.IsoPacket[i].Status = status;
      iso.IsoPacket[i].Length = 0;
    }
    iso.ErrorCount = packets;
  } else {
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  }
  return irpStatus;
}

NTSTATUS AudioEndpoints::FailCounted(Endpoint& endpoint, PURB urb, USBD_STATUS status, NTSTATUS irpStatus) {
  ++endpoint.failedUrbs;
  return Fail(urb, status, irpStatus);
}

NTSTATUS AudioEndpoints::Serve(const Held& held) {
  // Interrupt transfers touch no endpoint counters; their message was attached when held.
  if (held.urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    if (gone_) return Fail(held.urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    PutMessage(held.urb->UrbBulkOrInterruptTransfer, held.message);
    held.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  Endpoint& endpoint = endpoints_[held.endpoint];
  // Counts every served isochronous transfer, including the ones failed below, so FailedUrbs is
  // always a subset.
  ++endpoint.completedUrbs;
  // Checks run in precedence order: device gone, endpoint gone, stalled, injected failures, early
  // start, malformed packets.
  if (gone_ || endpoint.state == EndpointState::Gone) {
    return FailCounted(endpoint, held.urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
  }
  if (endpoint.state == EndpointState::Stalled) {
    return FailCounted(endpoint, held.urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
  }
  // FailUrbs(ep, 2, s) fails the next two transfers served on ep with status s.
  if (endpoint.failUrbs > 0) {
    --endpoint.failUrbs;
    return FailCounted(endpoint, held.urb, endpoint.urbStatus, STATUS_UNSUCCESSFUL);
  }
  if (held.early) return FailCounted(endpoint, held.urb, USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL);
  auto& iso = held.urb->UrbIsochronousTransfer;
  if (!PacketsFit(iso)) return FailCounted(endpoint, held.urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  iso.ErrorCount = 0;
  const AlternateSetting* setting = CurrentSetting(held.interfaceNumber);
  const EndpointInfo* info = setting != nullptr ? setting->Endpoint(held.endpoint) : nullptr;
  // Bit 7 of the address marks IN. OUT data is only recorded, and an IN endpoint is either a
  // feedback endpoint or a data endpoint.
  if ((held.endpoint & 0x80) == 0) {
    ServeOut(endpoint, info != nullptr ? &setting->format : nullptr, iso);
  } else if (info != nullptr && setting->IsFeedback(*info)) {
    ServeFeedback(endpoint, *setting, iso);
  } else {
    ServeIn(endpoint, setting, info, held.startFrame, iso);
  }
  iso.Hdr.Status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

// Every packet on an endpoint takes the next number from one counter that runs across transfers,
// including failed packets. FailPackets and MissPackets name packets by this number.
bool AudioEndpoints::PacketFailed(Endpoint& endpoint, USBD_ISO_PACKET_DESCRIPTOR& packet, _URB_ISOCH_TRANSFER& iso) {
  const uint64_t number = endpoint.packets++;
  const auto error = endpoint.packetErrors.find(number);
  packet.Status = USBD_STATUS_SUCCESS;
  if (error == endpoint.packetErrors.end()) return false;
  packet.Status = error->second;
  packet.Length = 0;
  ++iso.ErrorCount;
  return true;
}

// The tally is always kept. The record is kept only while keepPackets_ is set, and a packet whose
// bytes would pass kMaxRecordedBytes has its length logged but not its bytes. For example, 192
// bytes of 2-channel 16-bit audio count 48 frames.
void AudioEndpoints::Record(Endpoint& endpoint, const StreamingFormat* format, const uint8_t* data, uint32_t length) {
  EndpointTally& tally = endpoint.tally;
  // The first packet since OpenTally seeds the minimum.
  tally.minPacketBytes = tally.packetsSinceOpened == 0 ? length : std::min(tally.minPacketBytes, length);
  tally.maxPacketBytes = std::max(tally.maxPacketBytes, length);
  ++tally.packetsSinceOpened;
  ++tally.packets;
  const uint32_t blockAlign = format != nullptr ? uint32_t{format->channels} * format->subframeBytes : 0;
  if (blockAlign != 0) tally.frames += length / blockAlign;
  if (keepPackets_) {
    EndpointRecord& record = endpoint.record;
    record.minPacketBytes = record.packetBytes.empty() ? length : std::min(record.minPacketBytes, length);
    record.maxPacketBytes = std::max(record.maxPacketBytes, length);
    record.packetBytes.push_back(length);
    if (length > 0 && record.bytes.size() + length <= EndpointRecord::kMaxRecordedBytes)
      record.bytes.insert(record.bytes.end(), data, data + length);
  }
  // The tap sees only packets whose endpoint belongs to the current setting.
  if (endpoint.tap && format != nullptr) endpoint.tap(*format, data, length);
}

void AudioEndpoints::ServeOut(Endpoint& endpoint, const StreamingFormat* format, _URB_ISOCH_TRANSFER& iso) {
  const auto* buffer = static_cast<const uint8_t*>(iso.TransferBuffer);
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    if (PacketFailed(endpoint, packet, iso)) continue;
    // OUT packets are taken whole, using the full span the driver left for them.
    packet.Length = PacketSpan(iso, i);
    Record(endpoint, format, buffer + packet.Offset, packet.Length);
  }
}

void AudioEndpoints::ServeIn(Endpoint& endpoint, const AlternateSetting* setting, const EndpointInfo* info,
                             ULONG startFrame, _URB_ISOCH_TRANSFER& iso) {
  // Without a streaming setting that has this endpoint the device sends nothing.
  const StreamingFormat* format = info != nullptr ? &setting->format : nullptr;
  const uint32_t blockAlign = format != nullptr ? uint32_t{format->channels} * format->subframeBytes : 0;
  const uint32_t rate = setting != nullptr ? controls_.StreamRate(*setting) : 0;
  const uint32_t microframes = info != nullptr ? MicroframesPerPacket(*info) : kMicroframesPerFrame;
  const std::vector<double> gains = format != nullptr ? ChannelGains(*setting) : std::vector<double>{};
  auto* buffer = static_cast<uint8_t*>(iso.TransferBuffer);
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    packet.Length = 0;
    // Read before PacketFailed advances the counter, so missing and failing packets share one
    // numbering.
    const uint64_t number = endpoint.packets;
    if (PacketFailed(endpoint, packet, iso)) continue;
    // A missing packet, or one without a format to send, goes out empty.
    if (endpoint.missing.count(number) != 0 || blockAlign == 0) {
      Record(endpoint, format, nullptr, 0);
      continue;
    }
    // Whole frames at the stream's rate: 44.1 kHz gives nine packets of 44 frames, then one of 45.
    endpoint.rateRemainder += uint64_t{rate != 0 ? rate : kFallbackRate} * microframes;
    // At 44.1 kHz with a packet every 8 microframes, 352800 / 8000 gives 44 frames and leaves 800;
    // the tenth packet brings the remainder to 8000 and adds a frame.
    uint64_t frames = endpoint.rateRemainder / kMicroframesPerSecond;
    endpoint.rateRemainder -= frames * kMicroframesPerSecond;
    // Limited to whole frames that fit both the packet's span and the endpoint's capacity. The
    // accumulator has already been reduced by the uncapped count.
    frames = std::min<uint64_t>(frames, std::min(PacketSpan(iso, i), PacketCapacity(info)) / blockAlign);
    WriteFrames(endpoint, *format, rate != 0 ? rate : kFallbackRate, gains, buffer + packet.Offset,
                static_cast<uint32_t>(frames));
    // The frame a packet falls in is the transfer's start plus its microframe offset, divided by
    // 8.
    if (frames > 0 && TakeMarker(endpoint, startFrame + i * microframes / kMicroframesPerFrame)) {
      WriteMarker(*format, buffer + packet.Offset, static_cast<uint32_t>(frames));
    }
    packet.Length = static_cast<ULONG>(frames * blockAlign);
    Record(endpoint, format, buffer + packet.Offset, packet.Length);
  }
}

std::vector<double> AudioEndpoints::ChannelGains(const AlternateSetting& setting) const {
  std::vector<double> gains;
  for (const std::optional<double>& db : controls_.PathGainsDb(setting.terminalLink, setting.format.channels)) {
    // A dB gain becomes a linear factor 10^(dB/20), so -6 dB gives about 0.501. A silenced channel
    // gets 0.
    gains.push_back(db ? std::pow(10.0, *db / 20) : 0.0);
  }
  return gains;
}

void AudioEndpoints::WriteFrames(Endpoint& endpoint, const StreamingFormat& format, uint32_t rate,
                                 std::span<const double> gains, uint8_t* out, uint32_t frames) {
  const size_t subframe = format.subframeBytes;
  const SampleFormat wire = WireSampleFormat(format);
  // Containers wider than 4 bytes are scaled as 32-bit. fullScale is 32767 for 2-byte subframes
  // and 8388607 for 3-byte ones.
  const int containerBits = static_cast<int>(8 * std::min<size_t>(subframe, 4));
  const double fullScale = std::ldexp(1.0, containerBits - 1) - 1;
  const Signal& signal = endpoint.signal;
  const Signal::Source* source = signal.kind == Signal::Kind::Samples ? signal.source.get() : nullptr;
  const size_t sourceFrames =
      source != nullptr && source->channels != 0 ? source->samples.size() / source->channels : 0;
  const auto sine = [&](double hz, double level, uint64_t frame) {
    // endpoint.frames carries on across packets and starts at 1, so the phase is continuous and
    // begins at zero.
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(frame - 1) / rate;
    return level * std::sin(phase) * fullScale;
  };
  // The audio through the path's controls, within the container's range.
  const auto controlled = [&](double value, uint8_t channel) {
    const double gain = channel < gains.size() ? gains[channel] : 1.0;
    // Clamped to the container's range, -32768..32767 for 16 bits. Channels with no gain entry
    // pass unscaled.
    return std::llround(std::clamp(value * gain, -fullScale - 1, fullScale));
  };
  for (uint32_t f = 0; f < frames; ++f) {
    const uint64_t frame = ++endpoint.frames;
    for (uint8_t c = 0; c < format.channels; ++c, out += subframe) {
      int64_t value = 0;
      switch (signal.kind) {
        case Signal::Kind::Silence:
          break;
        case Signal::Kind::Counter:
          // The counter and silence bypass the path gains, so the raw frame number is readable on
          // the wire.
          value = static_cast<int64_t>(frame);
          break;
        case Signal::Kind::Tone:
          value = controlled(sine(signal.frequencyHz, signal.level, frame), c);
          break;
        case Signal::Kind::TestTones:
          value = controlled(sine(TestToneHz(c), kTestToneLevel, frame), c);
          break;
        case Signal::Kind::Samples:
          if (sourceFrames != 0 && c < source->channels) {
            // The source loops, and channels it lacks stay silent.
            const int32_t sample = source->samples[(frame - 1) % sourceFrames * source->channels + c];
            // Samples are 32-bit; an arithmetic shift keeps the top bits, 16 of them for a 2-byte
            // container.
            value = controlled(static_cast<double>(sample >> (32 - containerBits)), c);
          }
          break;
      }
      PutSample(wire, out, value, subframe);
    }
  }
}

bool AudioEndpoints::TakeMarker(Endpoint& endpoint, ULONG packetFrame) {
  // One-shot: the first non-empty packet at or after the marked frame takes the marker and clears
  // it.
  if (!endpoint.markerFrame.has_value() || !AtOrAfter(packetFrame, *endpoint.markerFrame)) return false;
  endpoint.markerFrame.reset();
  return true;
}

void AudioEndpoints::WriteMarker(const StreamingFormat& format, uint8_t* out, uint32_t frames) {
  const size_t subframe = format.subframeBytes;
  const int64_t fullScale = (int64_t{1} << (8 * std::min<size_t>(subframe, 4) - 1)) - 1;
  const SampleFormat wire = WireSampleFormat(format);
  // Overwrites every sample of the packet with positive full scale, after the signal was written.
  for (uint32_t s = 0; s < frames * format.channels; ++s, out += subframe) PutSample(wire, out, fullScale, subframe);
}

void AudioEndpoints::ServeFeedback(Endpoint& endpoint, const AlternateSetting& setting, _URB_ISOCH_TRANSFER& iso) {
  const uint32_t nominal = controls_.StreamRate(setting);
  // SetFeedbackRate overrides the stream's nominal rate.
  const double rate = endpoint.feedbackRate.value_or(nominal != 0 ? nominal : kFallbackRate);
  uint32_t value = 0;
  if (highSpeed_) {
    // Samples per packet interval of the data endpoint it paces, in 16.16.
    uint32_t microframes = 1;
    for (const EndpointInfo& data : setting.endpoints) {
      // Type 1 is isochronous, so this is the setting's OUT isochronous data endpoint, whose
      // interval sets the feedback period.
      if (!data.IsIn() && data.Type() == 1) microframes = MicroframesPerPacket(data);
    }
    // 48000 Hz with a data packet every microframe gives 6 samples, so the value is 393216 (6 *
    // 65536).
    value = static_cast<uint32_t>(rate / (1000.0 * kMicroframesPerFrame / microframes) * 65536.0);
  } else {
    // 48000 Hz gives 48 * 16384 = 786432.
    value = static_cast<uint32_t>(rate / 1000.0 * 16384.0);  // samples per frame in 10.14
  }
  const ULONG bytes = highSpeed_ ? 4 : 3;
  auto* buffer = static_cast<uint8_t*>(iso.TransferBuffer);
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    if (PacketFailed(endpoint, packet, iso)) continue;
    // 3 bytes at full speed and 4 at high speed, fewer if the packet's span is smaller.
    packet.Length = std::min(bytes, PacketSpan(iso, i));
    PutLittle(buffer + packet.Offset, value, packet.Length);
  }
}

void AudioEndpoints::DeviceGone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  pdo_ = nullptr;  // nothing is pending on a bus that lost the device
  // Arms the timer so the next tick fails every held transfer as device gone; Take refuses new
  // ones from now on.
  if (!held_.empty()) EnsureTickingLocked();
}

// Runs at most once. The timer is cancelled and stopped_ set under the lock; then queued DPCs are
// flushed outside it, because a running Tick takes the lock. Only after that is held_ emptied and
// each transfer completed as cancelled.
void AudioEndpoints::Stop() {
  bool flush = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    pdo_ = nullptr;
    KeCancelTimer(&timer_);
    ticking_ = false;
    flush = everTicked_;
  }
  if (flush) KeFlushQueuedDpcs();
  std::vector<Held> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(held_);
  }
  platform::ScopedIrql dispatch;
  for (const Held& held : left) {
    platform::usb::CompleteTransfer(held.irp, Fail(held.urb, USBD_STATUS_CANCELED, STATUS_CANCELLED));
  }
}

void AudioEndpoints::SetSignal(uint8_t endpoint, Signal signal) {
  std::lock_guard lock(mutex_);
  // Takes effect from the next IN packet written on that endpoint.
  endpoints_[endpoint].signal = signal;
}

void AudioEndpoints::MarkPacket(uint8_t endpoint, ULONG frame) {
  std::lock_guard lock(mutex_);
  // The frame is matched against packet frames in ServeIn; a second mark before the first is taken
  // replaces it.
  endpoints_[endpoint].markerFrame = frame;
}

void AudioEndpoints::SetFeedbackRate(uint8_t endpoint, std::optional<double> hz) {
  std::lock_guard lock(mutex_);
  // An empty value returns feedback to the stream's nominal rate.
  endpoints_[endpoint].feedbackRate = hz;
}

EndpointRecord AudioEndpoints::Recorded(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(endpoint);
  // A copy; an endpoint that has not been seen gives an empty record.
  return it != endpoints_.end() ? it->second.record : EndpointRecord{};
}

void AudioEndpoints::KeepPackets(bool keep) {
  std::lock_guard lock(mutex_);
  keepPackets_ = keep;
}

EndpointTally AudioEndpoints::Tally(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(endpoint);
  return it != endpoints_.end() ? it->second.tally : EndpointTally{};
}

// Returns the tally as it stood, then resets only the per-open counters. The cumulative packet and
// frame counts carry on.
EndpointTally AudioEndpoints::OpenTally(uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  EndpointTally& tally = endpoints_[endpoint].tally;
  const EndpointTally now = tally;
  tally.packetsSinceOpened = 0;
  tally.minPacketBytes = tally.maxPacketBytes = 0;
  return now;
}

void AudioEndpoints::SetTap(uint8_t endpoint, PacketTap tap) {
  std::lock_guard lock(mutex_);
  endpoints_[endpoint].tap = std::move(tap);
}

uint64_t AudioEndpoints::CompletedUrbs(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(endpoint);
  return it != endpoints_.end() ? it->second.completedUrbs : 0;
}

uint64_t AudioEndpoints::FailedUrbs(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(endpoint);
  return it != endpoints_.end() ? it->second.failedUrbs : 0;
}

void AudioEndpoints::MissPackets(uint8_t endpoint, std::vector<uint64_t> packetNumbers) {
  std::lock_guard lock(mutex_);
  // Packet numbers follow the per-endpoint counter used by PacketFailed; a packet listed by both
  // FailPackets and MissPackets fails.
  endpoints_[endpoint].missing.insert(packetNumbers.begin(), packetNumbers.end());
}

void AudioEndpoints::FailPackets(uint8_t endpoint, std::vector<uint64_t> packetNumbers, USBD_STATUS status) {
  std::lock_guard lock(mutex_);
  for (uint64_t number : packetNumbers) endpoints_[endpoint].packetErrors[number] = status;
}

void AudioEndpoints::FailUrbs(uint8_t endpoint, uint32_t count, USBD_STATUS status) {
  std::lock_guard lock(mutex_);
  // Replaces any count still outstanding rather than adding to it.
  endpoints_[endpoint].failUrbs = count;
  endpoints_[endpoint].urbStatus = status;
}

void AudioEndpoints::SetState(uint8_t endpoint, EndpointState state) {
  std::lock_guard lock(mutex_);
  // Checked per transfer as each comes due, so transfers already held are affected too.
  endpoints_[endpoint].state = state;
}

// First tries to fill one transfer pending on the bus for the interrupt endpoint; the fill
// callback accepts only the first match. Without one, or before any Take recorded pdo_, the
// message is queued for the next interrupt transfer Take sees. Returns false only with no
// interrupt endpoint or after Stop.
bool AudioEndpoints::RaiseInterrupt(std::vector<uint8_t> message) {
  PDEVICE_OBJECT pdo = nullptr;
  uint8_t address = 0;
  {
    std::lock_guard lock(mutex_);
    const EndpointInfo* interrupt = InterruptEndpoint();
    if (interrupt == nullptr || stopped_) return false;
    pdo = pdo_;
    address = interrupt->address;
  }
  bool filled = false;
  const auto fill = [&](PURB urb) {
    if (filled || urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return false;
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    UCHAR endpoint = 0;
    if (!platform::usb::DecodePipeHandle(transfer.PipeHandle, nullptr, &endpoint) || endpoint != address) return false;
    PutMessage(transfer, message);
    filled = true;
    return true;
  };
  // Called without the lock, since completing a transfer can run code that submits again.
  if (pdo != nullptr && platform::usb::CompletePendingTransfers(pdo, STATUS_SUCCESS, USBD_STATUS_SUCCESS, fill) > 0)
    return true;
  std::lock_guard lock(mutex_);
  interruptMessages_.push_back(std::move(message));
  return true;
}

}  // namespace testbed
