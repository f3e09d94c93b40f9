// A render client for the chip stream tests: it fills every pull with consecutive frames of
// a pattern that tells frame and channel apart on the front pair, the other channels silent so
// that the stream's down-mix leaves the pair bit for bit, and records the size of every pull
// and every bytes-done message.
#pragma once

#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "interfaces/StreamEngineInterface.h"
#include "uac1/StreamClient.h"

namespace chiptest {

// The sample of channel c in client frame f: distinct in every byte that packing moves.
inline uint32_t SampleValue(uint32_t frame, uint32_t channel) { return (frame << 4 | channel) * 0x01010101u ^ 0x00A5005Au; }

// A render client that records the size of every pull and bytes-done message and fills each
// pull with consecutive frames of SampleValue on the front pair.
struct PatternClient {
  std::mutex mutex;
  std::vector<ULONG> pulls;
  std::vector<ULONG> done;
  ULONG frames = 0;
  WAVEFORMATEXTENSIBLE format = {};

  static void Callback(PVOID context, PVOID argument, PVOID) {
    auto* self = static_cast<PatternClient*>(context);
    auto* message = static_cast<StreamNotifyMessage*>(argument);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (message->Type == kStreamNotifyBytesDone) self->done.push_back(message->Payload.BytesDone.Bytes);
    if (message->Type != kStreamNotifyRenderPull) return;
    self->pulls.push_back(message->Payload.Data.Bytes);
    const ULONG sampleBytes = self->format.Format.wBitsPerSample / 8;
    auto* out = static_cast<uint8_t*>(message->Payload.Data.Buffer);
    for (ULONG f = 0; f < message->Payload.Data.Bytes / self->format.Format.nBlockAlign; ++f, ++self->frames) {
      for (ULONG c = 0; c < self->format.Format.nChannels; ++c, out += sampleBytes) {
        const uint32_t value = c < 2 ? SampleValue(self->frames, c) : 0;
        std::memcpy(out, &value, sampleBytes);
      }
    }
  }
};

// The client on the stream, urbCount URBs in flight, for ms of virtual time.
inline void RunPatternClient(StreamEngineInterface* stream, PatternClient& client, const WAVEFORMATEXTENSIBLE& format,
                             ULONG urbCount, ULONG ms) {
  client.format = format;
  uac1test::RunningClient running(stream, format, urbCount, PatternClient::Callback, &client);
  ASSERT_EQ(running.Status, STATUS_SUCCESS);
  platform::AdvanceMs(ms);
}

// The first device frame (deviceChannels slots of the client's sample size) that is not the
// first two samples of client frame (frame - delay) followed by silence, or all silence before
// the delay has passed; none when all are.
inline std::optional<size_t> FirstWrongDeviceFrame(const std::vector<uint8_t>& device,
                                                   const WAVEFORMATEXTENSIBLE& format, ULONG deviceChannels,
                                                   size_t delayFrames) {
  const ULONG sampleBytes = format.Format.wBitsPerSample / 8;
  const uint32_t mask = sampleBytes == 4 ? 0xFFFFFFFFu : (1u << (8 * sampleBytes)) - 1;
  for (size_t frame = 0; (frame + 1) * deviceChannels * sampleBytes <= device.size(); ++frame) {
    for (ULONG c = 0; c < deviceChannels; ++c) {
      uint32_t got = 0;
      std::memcpy(&got, &device[(frame * deviceChannels + c) * sampleBytes], sampleBytes);
      const bool sounds = c < 2 && frame >= delayFrames;
      const uint32_t expected = sounds ? SampleValue(uint32_t(frame - delayFrames), c) & mask : 0;
      if (got != expected) return frame;
    }
  }
  return std::nullopt;
}

// The same for a stereo device.
inline std::optional<size_t> FirstWrongPair(const std::vector<uint8_t>& device, const WAVEFORMATEXTENSIBLE& format,
                                            size_t delayFrames) {
  return FirstWrongDeviceFrame(device, format, 2, delayFrames);
}

}  // namespace chiptest
