// Builds USB Audio Class 1 configuration descriptors for tests, readable at a glance:
//   UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {Mute | Volume})
//       .OutputTerminal(3, 0x0302, 2).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
//       .IsoEndpoint(0x01, 192).Build();
// Lengths, counts and the Audio Control header's totals are filled in by Build().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace uac1test {

// bmaControls bits of a UAC1 feature unit (control n is bit n - 1).
enum FeatureControl : uint32_t {
    Mute = 1u << 0,
    Volume = 1u << 1,
    Bass = 1u << 2,
    Mid = 1u << 3,
    Treble = 1u << 4,
    AutomaticGain = 1u << 6,
    Loudness = 1u << 9,
};

class UacDescriptorBuilder {
public:
    UacDescriptorBuilder& AcInterface(uint8_t number, uint8_t stringIndex = 0);
    UacDescriptorBuilder& InterruptEndpoint(uint8_t address, uint16_t maxPacket = 2);
    UacDescriptorBuilder& InputTerminal(uint8_t id, uint16_t type, uint8_t channels = 2);
    UacDescriptorBuilder& OutputTerminal(uint8_t id, uint16_t type, uint8_t source);
    // One bitmap per entry, master first; controlSize 1 or 2 bytes per entry.
    UacDescriptorBuilder& FeatureUnit(uint8_t id, uint8_t source, std::initializer_list<uint32_t> entries,
                                      uint8_t controlSize = 1);
    UacDescriptorBuilder& MixerUnit(uint8_t id, std::initializer_list<uint8_t> sources);
    UacDescriptorBuilder& SelectorUnit(uint8_t id, std::initializer_list<uint8_t> sources);
    // A stereo processing unit (subtype 7, an up/down-mix with one mode) or extension unit
    // (subtype 8), its enable control declared.
    UacDescriptorBuilder& ProcessingUnit(uint8_t id, std::initializer_list<uint8_t> sources, uint8_t subtype = 7);
    UacDescriptorBuilder& AsInterface(uint8_t number, uint8_t alternate, uint8_t endpoints = 1);
    UacDescriptorBuilder& AsGeneral(uint8_t terminalLink, uint16_t formatTag = 0x0001);
    UacDescriptorBuilder& FormatTypeI(uint8_t channels, uint8_t subframe, uint8_t bits,
                                      std::initializer_list<uint32_t> rates);
    UacDescriptorBuilder& FormatTypeIContinuous(uint8_t channels, uint8_t subframe, uint8_t bits,
                                                uint32_t lower, uint32_t upper);
    UacDescriptorBuilder& FormatTypeIII(uint8_t channels, std::initializer_list<uint32_t> rates);
    // An isochronous data endpoint; with a feedback address, an asynchronous OUT endpoint and
    // its 3-byte feedback endpoint follow.
    UacDescriptorBuilder& IsoEndpoint(uint8_t address, uint16_t maxPacket, uint8_t feedbackAddress = 0);
    UacDescriptorBuilder& Raw(const std::vector<uint8_t>& bytes);

    // The whole configuration descriptor.
    std::vector<uint8_t> Build() const;
    // Hex text as device files carry it.
    static std::string Hex(const std::vector<uint8_t>& bytes);

private:
    void Put(std::vector<uint8_t> descriptor);
    static void Put16(std::vector<uint8_t>& d, uint32_t v);
    static void Put24(std::vector<uint8_t>& d, uint32_t v);

    std::vector<uint8_t> m_Body;
    size_t m_AcHeader = SIZE_MAX;
    std::vector<uint8_t> m_StreamingInterfaces;
};

// Descriptors neither standard nor of the audio class that an interface may carry among its own.
struct ForeignDescriptor {
    const char* What;
    std::vector<uint8_t> Bytes;
};
const std::vector<ForeignDescriptor>& ForeignDescriptors();

}  // namespace uac1test
