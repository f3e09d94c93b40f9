// What a configuration descriptor declares of a USB audio function, read once and safely (it is
// device data): the Audio Control entities with their bytes, the streaming alternate settings
// with their formats and endpoints, and the interrupt endpoints of the control interface.
// Descriptors too short for their fixed fields or their counted arrays are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "devices/SampleFormat.h"

namespace testbed {

enum class UacVersion { One, Two };

// Audio Control descriptor subtypes (both versions; clock entities are UAC2 only).
enum AudioSubtype : uint8_t {
  kHeader = 1,
  kInputTerminal = 2,
  kOutputTerminal = 3,
  kMixer = 4,
  kSelector = 5,
  kFeature = 6,
  kClockSource = 10,
  kClockSelector = 11,
  kClockMultiplier = 12,
};

struct EndpointInfo {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  uint8_t synchAddress = 0;   // UAC1: the endpoint that carries this one's feedback
  uint8_t classControls = 0;  // bmAttributes (UAC1) or bmControls (UAC2) of the class endpoint descriptor

  bool IsIn() const { return (address & 0x80) != 0; }
  uint8_t Type() const { return attributes & 0x03; }        // 1 isochronous, 3 interrupt
  uint8_t Usage() const { return attributes >> 4 & 0x03; }  // 1 feedback
};

struct StreamingFormat {
  uint8_t channels = 0;
  uint8_t subframeBytes = 0;
  uint8_t bits = 0;
  // From the AS general descriptor: IEEE float (UAC1 wFormatTag 3, UAC2 bmFormats bit 2) or PCM,
  // and PCM8 (UAC1 tag 2, UAC2 bit 1 alone), whose one-byte samples are unsigned.
  SampleKind kind = SampleKind::Pcm;
  bool unsignedBytes = false;
  bool continuous = false;      // rates holds the lower and upper bound
  std::vector<uint32_t> rates;  // UAC1 only; UAC2 rates come from the clock source
};

struct AlternateSetting {
  uint8_t interfaceNumber = 0;
  uint8_t alternate = 0;
  bool general = false;      // an AS general descriptor was read; 0 is a terminal ID like any
  uint8_t terminalLink = 0;  // of the AS general descriptor
  uint8_t controls = 0;      // UAC2 AS general bmControls
  StreamingFormat format;
  std::vector<EndpointInfo> endpoints;

  const EndpointInfo* Endpoint(uint8_t address) const;
  // The endpoint the setting's audio travels on, by direction: the first OUT isochronous endpoint of
  // data usage (0 or 2) that no other endpoint names as its synch one, else the first such IN one;
  // endpoint 0 is never one.
  std::optional<uint8_t> DataEndpoint() const;
  // An IN isochronous endpoint beside an OUT data endpoint: the one that paces it.
  bool IsFeedback(const EndpointInfo& endpoint) const;
};

struct AudioEntity {
  uint8_t id = 0;
  uint8_t subtype = 0;
  std::vector<uint8_t> bytes;  // the whole class-specific descriptor
};

struct AudioFunction {
  UacVersion version = UacVersion::One;
  std::optional<uint8_t> controlInterface;
  std::vector<AudioEntity> entities;
  std::vector<AlternateSetting> settings;
  std::vector<EndpointInfo> interruptEndpoints;  // of the control interface

  const AudioEntity* Entity(uint8_t id) const;
  const AlternateSetting* Setting(uint8_t interfaceNumber, uint8_t alternate) const;
  // Channels of the cluster an entity puts out, following sources where the entity keeps them.
  uint8_t ClusterChannels(uint8_t id) const;
  // The same cluster whole in the UAC2 layout: bNrChannels, bmChannelConfig, iChannelNames;
  // what the descriptor does not hold stays zero.
  std::vector<uint8_t> Uac2Cluster(uint8_t id) const;

 private:
  // The entity whose descriptor holds that cluster and the offset of its bNrChannels.
  std::pair<const AudioEntity*, size_t> ClusterOrigin(uint8_t id) const;
};

AudioFunction ParseAudioFunction(std::span<const uint8_t> configuration);

}  // namespace testbed
