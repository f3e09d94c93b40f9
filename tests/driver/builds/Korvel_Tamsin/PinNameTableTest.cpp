// The second build names every topology pin from its fixed GUID table, by terminal type.
#include <gtest/gtest.h>

#include "miniport/TopologyHarness.h"

using namespace miniport_test;

namespace {

// Finds the filter's pin for a topology unit through PinOf and returns the Name pointer of that
// pin's KS descriptor, so callers can check both for null and for which GUID it points at.
const GUID* PinName(const TopologyFilter& filter, ULONG unitId)
{
    return filter.Description()->Pins[filter.PinOf(unitId)].KsPinDescriptor.Name;
}

// Builds the expected name for a terminal type index: only the first field varies, by adding the
// index, so index 1 gives 0xA0171701 and index 0x0E gives 0xA017170E, with the other fields fixed.
GUID TableGuid(ULONG index)
{
    return {0xA0171700 + index, 0x3444, 0x4039, {0x85, 0xEE, 0xCF, 0x7B, 0xC5, 0x65, 0x7D, 0xD0}};
}

}  // namespace

TEST(SecondBuildPinNames, EveryTerminalTypeGetsItsTableGuid)
{
    // Starts at index 1, so index 0 is never built into a device here; each pass builds a fresh
    // device and filter so one type's names cannot leak into the next.
    for (ULONG index = 1; index < kTerminalTypeIndexCount; ++index) {
        SCOPED_TRACE(index);
        TopologyDevice device;
        // A streaming input terminal 1 feeding output terminal 2 of the terminal type under test
        // gives exactly two pins to check.
        device.Input(1, kTerminalStream).Output(2, 1, index);
        TopologyFilter filter(device);
        ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
        // Both pins are checked, so the streaming input must also carry its table name, not only
        // the output of the type under test.
        for (const auto& [unit, type] : {std::pair<ULONG, ULONG>{1, kTerminalStream}, {2, index}}) {
            const GUID* name = PinName(filter, unit);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(*name, TableGuid(type));
        }
    }
}

TEST(SecondBuildPinNames, HeadsetAndSpeakerNamesAreTheFixedTexts)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Output(2, 1, kTerminalHeadSet).Output(3, 1, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    // These literals equal TableGuid(0x0E) and TableGuid(1) and are written out so the test does
    // not lean on TableGuid for these two types.
    const GUID headset = {0xA017170E, 0x3444, 0x4039, {0x85, 0xEE, 0xCF, 0x7B, 0xC5, 0x65, 0x7D, 0xD0}};
    const GUID speaker = {0xA0171701, 0x3444, 0x4039, {0x85, 0xEE, 0xCF, 0x7B, 0xC5, 0x65, 0x7D, 0xD0}};
    ASSERT_NE(PinName(filter, 2), nullptr);
    ASSERT_NE(PinName(filter, 3), nullptr);
    EXPECT_EQ(*PinName(filter, 2), headset);
    EXPECT_EQ(*PinName(filter, 3), speaker);
}

TEST(SecondBuildPinNames, PinsOfOneTerminalTypeShareOneName)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Output(2, 1, kTerminalHeadphone).Output(3, 1, kTerminalHeadphone);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    ASSERT_NE(PinName(filter, 2), nullptr);
    // Compares the pointers, not the GUID values: two pins of one terminal type must point at the
    // same table entry.
    EXPECT_EQ(PinName(filter, 2), PinName(filter, 3));
}
