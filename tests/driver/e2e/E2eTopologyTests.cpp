// The topology filter of a started UAC1 headset, asked through its port and on a handle of it: levels and
// switches reach the device as SET_CUR on the right unit and channel, ranges come from the
// device, and a status message from the device raises a control change.
#include <gtest/gtest.h>

#include <optional>

#include <testing/platform.h>

#include "E2eHeadset.h"
#include "ks/KsClient.h"
#include "miniport/PropertyRows.h"

namespace {

using namespace miniport_test;
using e2e::StartedHeadset;
using platform::ks::PropertyRequest;

// Headphones: feature unit 2 (mute on the master, volume per channel); microphone: feature
// unit 5 (mute and volume on the master). Nodes come in reverse HAL order.
enum : ULONG { kNodeMicVolume = 0, kNodeMicMute, kNodeVolume, kNodeMute };
enum : ULONG { kPinHeadphone = 2, kPinMicrophone = 3 };
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr uint8_t kSetCur = 0x01;

struct SetCur {
    uint16_t Value;  // control selector << 8 | channel
    uint16_t Index;  // unit id << 8 | interface
    std::vector<uint8_t> Data;
};

struct Row {
    PropertyRow Ask;
    std::optional<SetCur> OnTheWire;  // the device's last SET_CUR of that address afterwards
};

std::vector<Row> Rows()
{
    const auto deviceRange = Words({kDb, 0, -60 * kDb, 0});
    return {
        {{"volume set on the left channel", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet,
         Words({0}), 4, Words({-10 * kDb}), STATUS_SUCCESS, 4, {}}, SetCur{0x0201, 0x0200, {0x00, 0xF6}}},
        {{"volume set on the right channel", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet,
         Words({1}), 4, Words({-20 * kDb}), STATUS_SUCCESS, 4, {}}, SetCur{0x0202, 0x0200, {0x00, 0xEC}}},
        {{"volume reads back what was set", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet,
         Words({1}), 4, {}, STATUS_SUCCESS, 4, Words({-20 * kDb})}, {}},
        {{"volume past the device's range is clamped", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
         kSet, Words({0}), 4, Words({-90 * kDb}), STATUS_SUCCESS, 4, {}}, SetCur{0x0201, 0x0200, {0x00, 0xC4}}},
        {{"volume on a channel the unit lacks", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet,
         Words({2}), 4, Words({0}), STATUS_INVALID_PARAMETER, 4, {}}, {}},
        {{"volume basic support: the device's range per channel", kNodeVolume, KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, Words({0}), 88, {}, STATUS_SUCCESS, 88,
         Concat({Description(0x203, 88, KSPROPTYPESETID_General, VT_I4, 1), Words({2, 16, 2, 2}), deviceRange,
                 deviceRange})},
         {}},
        {{"volume basic support into 3 bytes: the size it needs", kNodeVolume, KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, Words({0}), 3, {}, STATUS_BUFFER_TOO_SMALL, 88, {}}, {}},
        {{"mute set on the master", kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kSet, Words({0}), 4,
         Words({1}), STATUS_SUCCESS, 4, {}}, SetCur{0x0100, 0x0200, {0x01}}},
        {{"mute reads back", kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet, Words({0}), 4, {},
         STATUS_SUCCESS, 4, Words({1})}, {}},
        {{"microphone volume on the master", kNodeMicVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet,
         Words({0}), 4, Words({-3 * kDb}), STATUS_SUCCESS, 4, {}}, SetCur{0x0200, 0x0500, {0x00, 0xFD}}},
        {{"microphone unmuted", kNodeMicMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kSet, Words({0}), 4,
         Words({0}), STATUS_SUCCESS, 4, {}}, SetCur{0x0100, 0x0500, {0x00}}},
        {{"mute on a volume node: no such item", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet,
         Words({0}), 4, {}, STATUS_NOT_FOUND, 4, {}}, {}},
        {{"headphone jack", PCFILTER_NODE, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({kPinHeadphone}), 36, {}, STATUS_SUCCESS, 36, Words({36, 1, 0, 0, 0, 14, 0, 0, 1})}, {}},
        {{"jack size query", PCFILTER_NODE, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({kPinMicrophone}), 0, {}, STATUS_BUFFER_OVERFLOW, 36, {}}, {}},
        {{"jack of a pin beyond the filter", PCFILTER_NODE, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({9}), 36, {}, STATUS_INVALID_DEVICE_REQUEST, 36, {}}, {}},
    };
}

std::optional<std::vector<uint8_t>> LastSetCur(const testbed::UsbDeviceModel& device, uint16_t value, uint16_t index)
{
    std::optional<std::vector<uint8_t>> last;
    for (const auto& entry : device.Log()) {
        if (entry.setup.Type() == 1 && !entry.setup.IsIn() && entry.setup.request == kSetCur &&
            entry.setup.value == value && entry.setup.index == index) {
            last = entry.data;
        }
    }
    return last;
}

TEST(E2eTopology, PropertiesReachTheDeviceThroughThePort)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.Ask.Name);
        ExpectReply(row.Ask, headset.TopologyPort()->Property(RequestOf(row.Ask)));
        if (row.OnTheWire) {
            EXPECT_EQ(LastSetCur(headset.Device(), row.OnTheWire->Value, row.OnTheWire->Index), row.OnTheWire->Data);
        }
    }
}

// The same requests as a client sends them, on a handle of the topology filter: the answers
// are the port's, with Information the value's size for a success or a size answer and nothing
// for any other failure.
TEST(E2eTopology, PropertiesReachTheDeviceAsRequestsOnTheFiltersHandle)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    testbed::ks::KsHandle topology(headset.Pnp().FunctionalDevice(), u"Kestrel");
    ASSERT_EQ(topology.OpenStatus(), STATUS_SUCCESS);
    for (Row row : Rows()) {
        SCOPED_TRACE(row.Ask.Name);
        const bool sized = NT_SUCCESS(row.Ask.Status) || row.Ask.Status == STATUS_BUFFER_OVERFLOW ||
                           row.Ask.Status == STATUS_BUFFER_TOO_SMALL;
        if (!sized) row.Ask.OutSize = 0;
        ExpectReply(row.Ask, topology.Property(RequestOf(row.Ask)));
        if (row.OnTheWire) {
            EXPECT_EQ(LastSetCur(headset.Device(), row.OnTheWire->Value, row.OnTheWire->Index), row.OnTheWire->Data);
        }
    }
}

TEST(E2eTopology, AVolumeTheDeviceChangesRaisesAControlChange)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    auto& events = headset.TopologyPort()->Events();
    KSEVENT_ENTRY entry = {};
    ASSERT_EQ(events.EnableEvent(headset.Topology(), kNodeVolume, KSEVENTSETID_AudioControlChange,
                                 KSEVENT_CONTROL_CHANGE, &entry),
              STATUS_SUCCESS);
    platform::WaitUntilIdle();
    const uint64_t before = events.FiredCount(&entry);

    // A knob on the headset: the left volume is now -7 dB, and the device says so.
    ASSERT_TRUE(headset.Controls().SetCurrent(0x0200, 0x0201, {0x00, 0xF9}));
    ASSERT_TRUE(headset.RaiseStatus(2));
    platform::AdvanceMs(1);
    platform::WaitUntilIdle();

    EXPECT_GT(events.FiredCount(&entry), before);
    PropertyRequest get;
    get.Node = kNodeVolume;
    get.Set = KSPROPSETID_Audio;
    get.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    get.Instance = Words({0});
    get.ValueSize = 4;
    EXPECT_EQ(headset.TopologyPort()->Property(get).Value, Words({-7 * kDb}));
    EXPECT_EQ(events.DisableEvent(headset.Topology(), &entry), STATUS_SUCCESS);
}

} // namespace
