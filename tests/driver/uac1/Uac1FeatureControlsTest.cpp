// Feature unit control addressing: channel counts and the wire channel per client channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "uac1/Uac1FeatureControls.h"
#include "UacDescriptorBuilder.h"

namespace {

using namespace uac1test;

// Builds a feature unit with the builder, drops the 9-byte configuration header in front of it,
// and puts a non-zero value in its last byte.
std::vector<UCHAR> Feature(std::initializer_list<uint32_t> entries, uint8_t controlSize = 1) {
    std::vector<uint8_t> all = UacDescriptorBuilder().FeatureUnit(2, 1, entries, controlSize).Build();
    std::vector<UCHAR> unit(all.begin() + 9, all.end());
    unit.back() = 7;  // a non-zero iFeature must not count as a channel
    return unit;
}

// One case pairs a control with the number of channels a client should see and, for each client
// channel in turn, the wire channel it maps to.
struct AddressCase {
    const char* What;
    std::vector<UCHAR> Descriptor;
    ULONG Control;
    ULONG Channels;                 // what a client sees
    std::vector<ULONG> WireByChannel;  // wire channel of client channel 0, 1, ...
};

// Client channels count only the logical channels whose bitmap entry has the control: Mute,
// Volume, Volume gives mute on the master alone, so wire 0, while 0, Mute gives wire 1. With eight
// channels, client channels 4 to 7 map to wire 7, 8, 5, 6, and the client channel equal to the
// count has to be refused.
TEST(Uac1FeatureControls, ClientChannelsAddressTheRightLogicalChannel) {
    const AddressCase cases[] = {
        {"stereo volume on both channels", Feature({0, Volume, Volume}), kUac1ControlVolume, 2, {1, 2}},
        {"stereo mute on the master only", Feature({Mute, Volume, Volume}), kUac1ControlMute, 1, {0}},
        {"mono mute on channel 1 only", Feature({0, Mute}), kUac1ControlMute, 1, {1}},
        {"two-byte bitmaps", Feature({0, Loudness, Loudness}, 2), kUac1ControlLoudness, 2, {1, 2}},
        {"eight channels swap the surround pairs",
         Feature({0, Volume, Volume, Volume, Volume, Volume, Volume, Volume, Volume}), kUac1ControlVolume, 8,
         {1, 2, 3, 4, 7, 8, 5, 6}},
        {"six channels keep their order", Feature({0, Volume, Volume, Volume, Volume, Volume, Volume}),
         kUac1ControlVolume, 6, {1, 2, 3, 4, 5, 6}},
    };
    for (const AddressCase& c : cases) {
        Uac1FeatureControls controls(UsbDescriptorView{c.Descriptor.data(), ULONG(c.Descriptor.size())}, nullptr, 0);
        ULONG count = 0;
        ASSERT_EQ(controls.ChannelCount(c.Control, &count), STATUS_SUCCESS) << c.What;
        EXPECT_EQ(count, c.Channels) << c.What;
        for (ULONG ch = 0; ch < c.WireByChannel.size(); ++ch) {
            ULONG wire = 99;
            ASSERT_EQ(controls.WireChannel(c.Control, ch, &wire), STATUS_SUCCESS) << c.What << " channel " << ch;
            EXPECT_EQ(wire, c.WireByChannel[ch]) << c.What << " channel " << ch;
        }
        ULONG wire = 0;
        EXPECT_EQ(controls.WireChannel(c.Control, count, &wire), STATUS_INVALID_PARAMETER) << c.What;
    }
}

// An absent control fails with STATUS_UNSUCCESSFUL and resets the count to 0 from 5; the device
// switch without a vendor block is refused with STATUS_INVALID_PARAMETER.
TEST(Uac1FeatureControls, AbsentControlsHaveNoChannels) {
    const std::vector<UCHAR> d = Feature({Mute, Volume});
    Uac1FeatureControls controls(UsbDescriptorView{d.data(), ULONG(d.size())}, nullptr, 0);
    ULONG count = 5;
    EXPECT_EQ(controls.ChannelCount(kUac1ControlBass, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(controls.IsSupported(kUac1ControlBass));
    EXPECT_TRUE(controls.IsSupported(kUac1ControlVolume));
    EXPECT_EQ(controls.ChannelCount(kUac1ControlDeviceSwitch, &count), STATUS_INVALID_PARAMETER);
}

// A vendor block of the given size: entry size 2, every entry marking the device switch.
std::vector<UCHAR> VendorBlock(ULONG bytes) {
    // The buffer is first made at least 19 bytes long so the header bytes at 16 and 18 can be
    // written, then cut to the requested size; at 18 bytes the entry size is cut off again.
    std::vector<UCHAR> block(std::max<ULONG>(bytes, 19), 0);
    block[16] = UCHAR(bytes);
    block[18] = 2;
    block.resize(bytes);
    // Entries begin at byte 19 and are written only while both of their bytes fit, so 21 bytes
    // give one entry and 20 bytes give none.
    for (ULONG i = 19; i + 1 < bytes; i += 2) {
        const ULONG bit = (0x8C & 0x7F) - 1;  // bit 11 of the little-endian entry
        // With bit 11 the entry is 0x0800, so its low byte is 0x00 and its high byte is 0x08.
        block[i] = UCHAR((1u << bit) & 0xFF);
        block[i + 1] = UCHAR((1u << bit) >> 8);
    }
    return block;
}

// The device switch counts as supported only when a whole two-byte entry fits in the block, and
// then it has one client channel, the master at wire 0.
TEST(Uac1FeatureControls, VendorControlsComeOnlyFromWholeVendorEntries) {
    const std::vector<UCHAR> d = Feature({Mute, Volume, Volume});
    struct VendorCase {
        const char* What;
        ULONG Bytes;
        BOOLEAN Supported;
    };
    const VendorCase cases[] = {
        {"21 bytes hold the master entry", 21, TRUE},
        {"20 bytes hold no whole entry", 20, FALSE},
        {"19 bytes hold no entry", 19, FALSE},
        {"18 bytes are no block", 18, FALSE},
    };
    for (const VendorCase& c : cases) {
        const std::vector<UCHAR> block = VendorBlock(c.Bytes);
        Uac1FeatureControls controls(UsbDescriptorView{d.data(), ULONG(d.size())}, block.data(), c.Bytes);
        EXPECT_EQ(controls.IsSupported(kUac1ControlDeviceSwitch), c.Supported) << c.What;
        if (c.Supported) {
            ULONG count = 0;
            ULONG wire = 9;
            EXPECT_EQ(controls.ChannelCount(kUac1ControlDeviceSwitch, &count), STATUS_SUCCESS);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(controls.WireChannel(kUac1ControlDeviceSwitch, 0, &wire), STATUS_SUCCESS);
            EXPECT_EQ(wire, 0u);
        }
    }
}

TEST(Uac1FeatureControls, RangeRequestsAddressTheFirstChannelWithTheControl) {
    // Mute is on the master alone and volume on channel 2 alone, so volume range requests go to
    // channel 2 and mute range requests to channel 0.
    const std::vector<UCHAR> stereo = Feature({Mute, 0, Volume});
    Uac1FeatureControls controls(UsbDescriptorView{stereo.data(), ULONG(stereo.size())}, nullptr, 0);
    EXPECT_EQ(controls.RangeChannel(kUac1ControlVolume, 2), 2u);
    EXPECT_EQ(controls.RangeChannel(kUac1ControlMute, 1), 0u);
}

}  // namespace
