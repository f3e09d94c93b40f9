// Builds UAC2 configuration descriptors for tests, to the USB Audio 2.0 class definition:
// an Audio Control interface with its entities, then streaming interfaces.
//   Uac2DescriptorBuilder().ClockSource(10).InputTerminal(1, 0x0101, 10, 2)
//       .FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume}).OutputTerminal(3, 0x0302, 2, 10)
//       .Streaming(1, 1, 2, {{2, 16}}).Build();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace uac2test {

constexpr uint32_t kMute = 0x3;
constexpr uint32_t kVolume = 0xC;
constexpr uint32_t kMuteVolume = kMute | kVolume;

class Uac2DescriptorBuilder {
public:
    using Bytes = std::vector<uint8_t>;

    Uac2DescriptorBuilder& ClockSource(uint8_t id, uint8_t controls = 0x07);
    Uac2DescriptorBuilder& ClockSelector(uint8_t id, std::initializer_list<uint8_t> sources);
    // controls: the terminal's bmControls (two bits per control).
    Uac2DescriptorBuilder& InputTerminal(uint8_t id, uint16_t type, uint8_t clock, uint8_t channels,
                                         uint16_t controls = 0);
    Uac2DescriptorBuilder& OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t clock,
                                          uint16_t controls = 0);
    // bmaControls: the master entry first, then one per channel.
    Uac2DescriptorBuilder& FeatureUnit(uint8_t id, uint8_t source, std::initializer_list<uint32_t> controls);
    Uac2DescriptorBuilder& Selector(uint8_t id, std::initializer_list<uint8_t> sources);
    // A stereo output cluster; mixerControls is bmMixerControls, controls the unit's bmControls.
    Uac2DescriptorBuilder& Mixer(uint8_t id, std::initializer_list<uint8_t> sources, Bytes mixerControls,
                                 uint8_t controls = 0);
    Uac2DescriptorBuilder& Extension(uint8_t id, std::initializer_list<uint8_t> sources, uint8_t controls = 0);
    // A stereo up/down-mix unit with one mode; specific replaces its mode list.
    Uac2DescriptorBuilder& Processing(uint8_t id, std::initializer_list<uint8_t> sources,
                                      Bytes specific = {1, 0x03, 0x00, 0x00, 0x00});
    // A stereo effect unit without controls; a sampling-rate converter between two clocks.
    Uac2DescriptorBuilder& Effect(uint8_t id, uint8_t source);
    Uac2DescriptorBuilder& RateConverter(uint8_t id, uint8_t source, uint8_t clockIn, uint8_t clockOut);
    // Any class-specific Audio Control bytes as given (bLength first).
    Uac2DescriptorBuilder& Raw(Bytes descriptor);
    // The Audio Control interface's IN endpoints: six-byte interrupt messages, a bulk pipe.
    Uac2DescriptorBuilder& StatusEndpoint(uint8_t address = 0x87);
    Uac2DescriptorBuilder& BulkEndpoint(uint8_t address = 0x86);
    // The data endpoints of the next Streaming call's settings: this wMaxPacketSize (bits 11-12
    // the extra transactions) and bInterval, or none at all (the settings declare no endpoint).
    Uac2DescriptorBuilder& NextDataEndpoint(uint16_t maxPacket, uint8_t interval = 1);
    Uac2DescriptorBuilder& NextWithoutEndpoints();
    // A streaming interface linked to a terminal: one alternate setting per (subslot, bits),
    // an isochronous endpoint sized for 96 kHz at high speed (OUT with feedback for input
    // terminal links, IN otherwise); between goes ahead of each setting after the first.
    Uac2DescriptorBuilder& Streaming(uint8_t number, uint8_t link, uint8_t channels,
                                     std::initializer_list<std::pair<uint8_t, uint8_t>> settings,
                                     bool render = true, uint8_t asGeneralLength = 16, const Bytes& between = {});
    // A one-setting streaming interface whose AS general declares formatType and formats and
    // whose format type descriptor is formatDescriptor as given (bLength first); an isochronous
    // endpoint of endpointSize bytes follows it unless that is 0 (OUT for input terminal links).
    Uac2DescriptorBuilder& StreamingOfFormat(uint8_t number, uint8_t link, uint8_t formatType, uint32_t formats,
                                             const Bytes& formatDescriptor, uint16_t endpointSize, bool render = true);

    Bytes Build() const;

private:
    Bytes m_Units;
    Bytes m_ControlEndpoints;
    uint8_t m_ControlEndpointCount = 0;
    Bytes m_Streaming;
    uint8_t m_Interfaces = 1;
    std::optional<uint16_t> m_NextMaxPacket;
    uint8_t m_NextInterval = 1;
    bool m_NextWithoutEndpoints = false;
};

// The generic headset of the examples: clock 10, headphones behind feature unit 2 (mute and
// volume on the master, volume on both channels), a microphone behind feature unit 5.
Uac2DescriptorBuilder HeadsetBuilder();

}  // namespace uac2test
