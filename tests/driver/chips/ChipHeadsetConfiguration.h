// The chip tests' headset: streaming in (1), feature unit 2, output terminal 3 of the type under
// test; a microphone-side input terminal 4, feature unit 5, streaming out (6); render on
// interface 1, capture on interface 2, 16-bit.
#pragma once

#include <cstdint>
#include <vector>

#include "uac1/UacDescriptorBuilder.h"

namespace chiptest {

struct HeadsetShape {
    uint16_t OutputType = 0x0302;
    uint16_t InputType = 0x0201;
    uint8_t MicChannels = 1;
    bool Render44100 = false;  // the render setting also at 44.1 kHz
};

inline std::vector<uint8_t> HeadsetConfiguration(const HeadsetShape& shape) {
    constexpr uint16_t kStreaming = 0x0101;
    const uint16_t micPacket = uint16_t(98 * shape.MicChannels);
    uac1test::UacDescriptorBuilder builder;
    builder.AcInterface(0)
        .InputTerminal(1, kStreaming, 2)
        .FeatureUnit(2, 1, {uac1test::Mute | uac1test::Volume, 0, 0})
        .OutputTerminal(3, shape.OutputType, 2)
        .InputTerminal(4, shape.InputType, shape.MicChannels)
        .FeatureUnit(5, 4, {uac1test::Mute | uac1test::Volume})
        .OutputTerminal(6, kStreaming, 5)
        .AsInterface(1, 0)
        .AsInterface(1, 1, 1)
        .AsGeneral(1);
    if (shape.Render44100) {
        builder.FormatTypeI(2, 2, 16, {48000, 44100});
    } else {
        builder.FormatTypeI(2, 2, 16, {48000});
    }
    return builder.IsoEndpoint(0x01, 196)
        .AsInterface(2, 0)
        .AsInterface(2, 1)
        .AsGeneral(6)
        .FormatTypeI(shape.MicChannels, 2, 16, {48000})
        .IsoEndpoint(0x82, micPacket)
        .Build();
}

}  // namespace chiptest
