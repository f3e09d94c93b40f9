// The first build's feature sub-units on the wire: wValue and wIndex per channel, 16.16 dB.
#include <gtest/gtest.h>

#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac1test;

// Builds a stereo descriptor set whose feature unit 2 has mute on the master channel and volume
// plus bass on each of the two logical channels.
std::vector<uint8_t> ToneHeadset() {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume | Bass, Volume | Bass})
        .OutputTerminal(3, 0x0302, 2)
        .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 192)
        .Build();
}

// Value is the 16.16 dB value given to SetVolumeValue; WireValue is the expected wValue, with the
// control selector in the high byte and the channel in the low byte; Data is the little-endian
// payload.
struct WireCase {
    const char* What;
    ULONG Control;
    ULONG Channel;
    LONG Value;
    uint16_t WireValue;
    std::vector<uint8_t> Data;
};

TEST(Uac1FeatureUnitWire, SetsAddressTheChannelAndCarryTheDeviceUnits) {
    Uac1HalFixture device(ToneHeadset());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBUnit* unit = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(2, &unit), STATUS_SUCCESS);
    PVOID volume = nullptr;
    ASSERT_EQ(unit->QueryInterface(IID_FeatureVolumeInterface, &volume), STATUS_SUCCESS);
    auto* feature = static_cast<FeatureVolumeInterface*>(volume);
    const WireCase cases[] = {
        {"minus infinity is the device's silence", 2, 0, LONG(0x80000000), 0x0201, {0x00, 0x80}},
        {"-1/256 dB on the right channel", 2, 1, -256, 0x0202, {0xFF, 0xFF}},
        {"-6 dB of bass in quarter dB", 3, 0, -6 * 65536, 0x0301, {0xE8}},
    };
    // Logical channel 0 goes out as channel 1. -256 in 16.16 is -1/256 dB, so one device unit,
    // 0xFFFF. Bass of -6 dB becomes -24 quarter dB, one byte 0xE8.
    for (const WireCase& c : cases) {
        ASSERT_EQ(feature->SetVolumeValue(c.Control, c.Channel, c.Value), STATUS_SUCCESS) << c.What;
        // 0x0200 puts unit id 2 in the high byte.
        const auto stored = device.Controls().Current(0x0200, c.WireValue);  // wIndex: unit 2, interface 0
        ASSERT_TRUE(stored) << c.What;
        EXPECT_EQ(*stored, c.Data) << c.What;
    }
    LONG value = 0;
    ASSERT_EQ(feature->GetVolumeValue(3, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -6 * 65536);
    // Only channels 0 and 1 exist, so channel 2 is refused.
    EXPECT_EQ(feature->SetVolumeValue(2, 2, 0), STATUS_INVALID_PARAMETER);
    LONG maximum = 0;
    LONG minimum = 0;
    LONG resolution = 0;
    ASSERT_EQ(feature->GetVolumeRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(minimum, -60 * 65536);
    EXPECT_EQ(resolution, 65536);
    // Drops the reference that QueryInterface added.
    feature->Release();
}

}  // namespace
