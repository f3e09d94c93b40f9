/*
 * Parses a USB configuration descriptor into an audio function: its control interface and class
 * version, the unit and terminal descriptors, each streaming alternate setting with its format and
 * endpoints, and the control interface's interrupt IN endpoints. The Walker reads descriptors in
 * order and attaches each class-specific one to whichever audio interface came last. The
 * AudioFunction and AlternateSetting lookups then answer questions over the result. These include
 * which endpoint carries audio, which reports feedback, and which entity's bytes hold the channel
 * cluster behind a unit.
 */
#include "AudioFunction.h"

#include <algorithm>

namespace testbed {
namespace {

// Standard USB descriptor types (interface, endpoint, class-specific interface and endpoint),
// compared with byte 1. The audio class, subclass and protocol codes are compared with interface
// bytes 5 to 7.
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kClassEndpoint = 0x25;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kSubclassControl = 0x01;
constexpr uint8_t kSubclassStreaming = 0x02;
constexpr uint8_t kProtocolUac2 = 0x20;
// The sample formats of the AS general descriptor: UAC1 wFormatTag, UAC2 bmFormats bits.
constexpr uint16_t kUac1Pcm8Tag = 0x0002;
constexpr uint16_t kUac1FloatTag = 0x0003;
constexpr uint32_t kUac2Pcm = 1u << 0;
constexpr uint32_t kUac2Pcm8 = 1u << 1;
constexpr uint32_t kUac2Float = 1u << 2;

// Little-endian readers with no bounds check, so callers check the size first; Triple on bytes
// 0x44 0xAC 0x00 gives 44100.
uint16_t Word(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
uint32_t Triple(std::span<const uint8_t> d, size_t at) { return d[at] | d[at + 1] << 8 | d[at + 2] << 16; }
uint32_t Quad(std::span<const uint8_t> d, size_t at) { return Triple(d, at) | uint32_t{d[at + 3]} << 24; }

// Processing and extension units: UAC1 subtypes 7 and 8, UAC2 8 and 9; bNrInPins at byte 6.
bool IsProcessing(UacVersion version, uint8_t subtype) {
  const uint8_t first = version == UacVersion::Two ? 8 : 7;
  return subtype == first || subtype == first + 1;
}

// Bytes an entity descriptor needs before its fields and counted arrays may be read; 0 when
// the descriptor is too short to tell.
size_t EntityMinimum(UacVersion version, std::span<const uint8_t> d) {
  // Byte 4 is the input pin count of mixers, selectors and clock selectors, and byte 6 that of
  // processing units. Where the count itself lies past the end, SIZE_MAX makes the size check in
  // ControlEntity reject the descriptor.
  const size_t pins = d.size() > 4 ? d[4] : 0;
  const size_t processingPins = d.size() > 6 ? d[6] : 0;
  const bool two = version == UacVersion::Two;
  switch (d[2]) {
    case kInputTerminal:
      return two ? 17 : 12;
    case kOutputTerminal:
      return two ? 12 : 9;
    case kMixer:
      // A UAC1 mixer with 2 input pins needs 10 + 2 = 12 bytes.
      return d.size() > 4 ? (two ? 13 : 10) + pins : SIZE_MAX;
    case kSelector:
      return d.size() > 4 ? 7 + pins - (two ? 0 : 1) : SIZE_MAX;
    case kFeature:
      if (two) return 10;
      // UAC1 feature units: 7 plus bControlSize; a control size of 0 rejects the descriptor.
      return d.size() > 5 && d[5] != 0 ? 7 + size_t{d[5]} : SIZE_MAX;
    default:
      break;
  }
  if (IsProcessing(version, d[2])) return d.size() > 6 ? 8 + processingPins : SIZE_MAX;
  if (two && (d[2] == kClockSource || d[2] == kClockMultiplier)) return 8 - (d[2] == kClockMultiplier ? 1 : 0);
  if (two && d[2] == kClockSelector) return d.size() > 4 ? 7 + pins : SIZE_MAX;
  return 4;
}

// Holds the function being built and the interface that currently owns the class descriptors that
// follow.
struct Walker {
  AudioFunction function;
  enum class Owner { None, Control, Streaming } owner = Owner::None;
  uint8_t interfaceNumber = 0;

  // The setting pushed by the last streaming interface; the pointer is valid only until the next
  // push_back.
  AlternateSetting* Streaming() { return owner == Owner::Streaming ? &function.settings.back() : nullptr; }

  void Interface(std::span<const uint8_t> d) {
    // Reset first, so class and endpoint descriptors of a short or non-audio interface attach to
    // nothing.
    owner = Owner::None;
    if (d.size() < 9) return;
    interfaceNumber = d[2];
    if (d[5] != kAudioClass) return;
    // Only the first control interface sets the version, from bInterfaceProtocol (0x20 gives Two).
    // Later alternates with the same interface number, at the next branch, regain ownership
    // without changing it.
    if (d[6] == kSubclassControl && !function.controlInterface) {
      function.controlInterface = d[2];
      function.version = d[7] == kProtocolUac2 ? UacVersion::Two : UacVersion::One;
      owner = Owner::Control;
    } else if (d[6] == kSubclassStreaming) {
      AlternateSetting setting;
      setting.interfaceNumber = d[2];
      setting.alternate = d[3];
      function.settings.push_back(std::move(setting));
      owner = Owner::Streaming;
    } else if (d[6] == kSubclassControl && d[2] == function.controlInterface) {
      owner = Owner::Control;
    }
  }

  void ControlEntity(std::span<const uint8_t> d) {
    // Headers are skipped. Keeping only descriptors at least EntityMinimum long keeps the fixed
    // offsets that ClusterOrigin reads inside the stored bytes.
    if (d.size() < 4 || d[2] == kHeader || d.size() < EntityMinimum(function.version, d)) return;
    function.entities.push_back({d[3], d[2], std::vector<uint8_t>(d.begin(), d.end())});
  }

  void StreamingClass(std::span<const uint8_t> d, AlternateSetting& setting) {
    const bool two = function.version == UacVersion::Two;
    if (d[2] == 1) {  // AS general
      if (d.size() < (two ? 16u : 7u)) return;
      setting.general = true;
      setting.terminalLink = d[3];
      if (two) {
        setting.controls = d[4];
        setting.format.channels = d[10];
        const uint32_t formats = Quad(d, 6);
        // Float only when the float bit is set without PCM, so bmFormats 0x5 (PCM and float) gives
        // Pcm. Likewise, unsignedBytes needs PCM8 without PCM.
        setting.format.kind = (formats & (kUac2Pcm | kUac2Float)) == kUac2Float ? SampleKind::Float : SampleKind::Pcm;
        setting.format.unsignedBytes = (formats & (kUac2Pcm | kUac2Pcm8)) == kUac2Pcm8;
      } else {
        const uint16_t tag = Word(d, 5);
        setting.format.kind = tag == kUac1FloatTag ? SampleKind::Float : SampleKind::Pcm;
        setting.format.unsignedBytes = tag == kUac1Pcm8Tag;
      }
      return;
    }
    // Subtype 2 is the format type descriptor. In UAC2 the channel count comes from the general
    // descriptor above, and in UAC1 from this one.
    if (d[2] != 2 || d.size() < 4) return;  // format type
    StreamingFormat& format = setting.format;
    if (two) {
      // Types I and III share a layout: a subslot of bSubslotSize bytes per channel.
      if (d.size() < 6 || (d[3] != 1 && d[3] != 3)) return;
      format.subframeBytes = d[4];
      format.bits = d[5];
      return;
    }
    if (d.size() < 8 || (d[3] != 1 && d[3] != 3)) return;
    // bSamFreqType 0 means a continuous range given as two rates, lower and upper. Three discrete
    // rates need 8 + 9 = 17 bytes, and every field is checked before any is written.
    const size_t rateCount = d[7] == 0 ? 2 : d[7];
    if (d.size() < 8 + 3 * rateCount) return;
    format.channels = d[4];
    format.subframeBytes = d[5];
    format.bits = d[6];
    format.continuous = d[7] == 0;
    for (size_t i = 0; i < rateCount; ++i) format.rates.push_back(Triple(d, 8 + 3 * i));
  }

  void Endpoint(std::span<const uint8_t> d) {
    if (d.size() < 7) return;
    EndpointInfo endpoint;
    endpoint.address = d[2];
    endpoint.attributes = d[3];
    endpoint.maxPacket = Word(d, 4);
    endpoint.interval = d[6];
    // The 9-byte audio endpoint form carries bSynchAddress at byte 8; the 7-byte form leaves it 0.
    endpoint.synchAddress = d.size() >= 9 ? d[8] : 0;
    if (AlternateSetting* setting = Streaming()) {
      setting->endpoints.push_back(endpoint);
    } else if (owner == Owner::Control && endpoint.IsIn() && endpoint.Type() == 3) {
      function.interruptEndpoints.push_back(endpoint);
    }
  }

  void ClassEndpoint(std::span<const uint8_t> d) {
    AlternateSetting* setting = Streaming();
    // A general class endpoint descriptor (subtype 1) belongs to the endpoint listed just before
    // it in the same setting.
    if (setting == nullptr || setting->endpoints.empty() || d.size() < 4 || d[2] != 1) return;
    const bool two = function.version == UacVersion::Two;
    if (two && d.size() < 5) return;
    setting->endpoints.back().classControls = two ? d[4] : d[3];
  }

  // The caller guarantees at least 2 bytes, and class interface descriptors are read only with 3.
  // Owner has one value, so at most one of the two class handlers runs.
  void Descriptor(std::span<const uint8_t> d) {
    switch (d[1]) {
      case kInterface:
        Interface(d);
        break;
      case kEndpoint:
        Endpoint(d);
        break;
      case kClassEndpoint:
        ClassEndpoint(d);
        break;
      case kClassInterface:
        if (d.size() < 3) break;
        if (owner == Owner::Control) ControlEntity(d);
        if (AlternateSetting* setting = Streaming()) StreamingClass(d, *setting);
        break;
      default:
        break;
    }
  }
};

}  // namespace

const EndpointInfo* AlternateSetting::Endpoint(uint8_t address) const {
  for (const EndpointInfo& endpoint : endpoints) {
    if (endpoint.address == address) return &endpoint;
  }
  return nullptr;
}

// OUT endpoints are tried before IN. A candidate is isochronous with a nonzero endpoint number and
// usage 0 or 2, and no other isochronous endpoint names it as its synch address. With OUT 0x01
// synched by IN 0x81, 0x81 is excluded and 0x01 is returned.
std::optional<uint8_t> AlternateSetting::DataEndpoint() const {
  const auto carriesAudio = [&](const EndpointInfo& endpoint, bool in) {
    const bool named = std::any_of(endpoints.begin(), endpoints.end(), [&](const EndpointInfo& other) {
      return &other != &endpoint && other.Type() == 1 && other.synchAddress == endpoint.address;
    });
    return endpoint.Type() == 1 && endpoint.IsIn() == in && (endpoint.address & 0x0F) != 0 &&
           (endpoint.Usage() == 0 || endpoint.Usage() == 2) && !named;
  };
  for (const bool in : {false, true}) {
    for (const EndpointInfo& endpoint : endpoints) {
      if (carriesAudio(endpoint, in)) return endpoint.address;
    }
  }
  return std::nullopt;
}

bool AlternateSetting::IsFeedback(const EndpointInfo& endpoint) const {
  const std::optional<uint8_t> data = DataEndpoint();
  // Any isochronous IN endpoint counts as feedback once the data endpoint is OUT, bit 7 clear.
  return endpoint.IsIn() && endpoint.Type() == 1 && data && (*data & 0x80) == 0;
}

const AudioEntity* AudioFunction::Entity(uint8_t id) const {
  for (const AudioEntity& entity : entities) {
    if (entity.id == id) return &entity;
  }
  return nullptr;
}

const AlternateSetting* AudioFunction::Setting(uint8_t interfaceNumber, uint8_t alternate) const {
  for (const AlternateSetting& setting : settings) {
    if (setting.interfaceNumber == interfaceNumber && setting.alternate == alternate) return &setting;
  }
  return nullptr;
}

// Follows sources from id back to the entity that defines the cluster. It returns that entity with
// the offset of its bNrChannels: terminal inputs, or the byte after a mixer's or processing unit's
// list of source ids.
std::pair<const AudioEntity*, size_t> AudioFunction::ClusterOrigin(uint8_t id) const {
  const bool two = version == UacVersion::Two;
  // Each step follows one source; a loop in the graph ends after as many steps as entities.
  for (size_t steps = 0; steps <= entities.size(); ++steps) {
    const AudioEntity* entity = Entity(id);
    if (entity == nullptr) return {nullptr, 0};
    const std::vector<uint8_t>& d = entity->bytes;
    switch (entity->subtype) {
      case kInputTerminal:
        return {entity, two ? 8u : 7u};
      case kOutputTerminal:
        id = d[7];
        continue;
      case kFeature:
        id = d[4];
        continue;
      case kSelector:
        // Only a selector's first input pin is followed. With no pins, id 0 stops the walk at the
        // next step unless some entity has id 0.
        id = d[4] > 0 ? d[5] : 0;
        continue;
      case kMixer:
        return {entity, 5 + size_t{d[4]}};
      default:
        if (IsProcessing(version, entity->subtype)) return {entity, 7 + size_t{d[6]}};
        return {nullptr, 0};
    }
  }
  return {nullptr, 0};
}

uint8_t AudioFunction::ClusterChannels(uint8_t id) const {
  const auto [entity, at] = ClusterOrigin(id);
  return entity != nullptr ? entity->bytes[at] : 0;
}

std::vector<uint8_t> AudioFunction::Uac2Cluster(uint8_t id) const {
  constexpr size_t kClusterBytes = 6;
  // Six zero bytes are returned when no origin is found. The copy is clipped to the bytes the
  // descriptor holds, and the rest stay zero.
  std::vector<uint8_t> cluster(kClusterBytes, 0);
  const auto [entity, at] = ClusterOrigin(id);
  if (entity == nullptr) return cluster;
  const std::vector<uint8_t>& d = entity->bytes;
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), std::min(kClusterBytes, d.size() - at), cluster.begin());
  return cluster;
}

AudioFunction ParseAudioFunction(std::span<const uint8_t> configuration) {
  Walker walker;
  if (configuration.size() < 9) return walker.function;
  // wTotalLength is clipped to the bytes actually given, so 100 declared with 80 given walks 80.
  const size_t total = std::min<size_t>(Word(configuration, 2), configuration.size());
  size_t at = 0;
  while (at + 2 <= total) {
    const size_t length = configuration[at];
    // A length under 2 would never advance, and one past total would overrun, so either ends the
    // walk and keeps what was parsed so far.
    if (length < 2 || length > total - at) break;
    walker.Descriptor(configuration.subspan(at, length));
    at += length;
  }
  return walker.function;
}

}  // namespace testbed
