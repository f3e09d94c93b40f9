// Topology properties as KS asks them: one row per request, through the automation tables.
#include <gtest/gtest.h>

#include <memory>

#include "miniport/MiniportIds.h"
#include "PropertyRows.h"
#include "TopologyHarness.h"

using namespace miniport_test;
using platform::ks::PropertyRequest;

namespace {

// A headset: playback through volume and mute to a headphone jack pair, capture from a
// microphone through bass, AGC, loudness and a selector, and one device-specific node.
//   pins: 0 stream-in terminal 10, 1 stream-out terminal 1, 2 headphone 4, 3 microphone 5
//   nodes (reverse HAL order): 0 unit 11, 1 selector 9, 2 loudness 8, 3 AGC 7, 4 bass 6,
//   5 mute 3, 6 volume 2
void BuildHeadset(TopologyDevice& device)
{
    // The headphone terminal gets two Jack entries. The jack-description rows read one record back
    // per entry, in this order.
    device.Input(1, kTerminalStream)
        .Level(2, kUnitVolume, 1)
        .Switch(3, kUnitMute, 2)
        .Output(4, 3, kTerminalHeadphone, {Jack(1, 1), Jack(2, 0, 1)})
        .Input(5, kTerminalMicrophone)
        .Level(6, kUnitBass, 5, 1)
        .Switch(7, kUnitAgc, 6)
        .Switch(8, kUnitLoudness, 7)
        .Selector(9, {8, 5})
        .Output(10, 9, kTerminalStream)
        .Plain(11, kUnitVolumeKind, {5});
}

// These must follow the node order BuildHeadset produces, last unit added first. Changing the
// graph means changing these values and the property rows together.
enum : ULONG { kNodeDevSpecific = 0, kNodeMux, kNodeLoudness, kNodeAgc, kNodeBass, kNodeMute, kNodeVolume };
// Streaming terminals take pins 0 and 1, so headphone and microphone follow at 2 and 3.
enum : ULONG { kPinHeadphone = 2, kPinMicrophone = 3 };
constexpr ULONG kFilter = PCFILTER_NODE;
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
// A fill pattern placed in a value buffer, so a get that writes fewer than 4 bytes shows up as
// leftover pattern.
constexpr LONG kFill = static_cast<LONG>(0xA5A5A5A5);

// The type set the jack basic-support description is expected to carry.
const GUID kNoSet = {};

// The volume basic-support reply is 88 bytes: a 40-byte description, a 16-byte members header
// {stepped ranges, 16-byte members, 2 channels, multichannel flag}, and two 16-byte ranges
// stepping kDb from -48 dB to 0. Mute has one boolean range: 40 + 16 + 16 = 72. A buffer shorter
// than the full size but at least 40 bytes gets the description alone. A jack description is an
// 8-byte size/count header plus 28 bytes per jack: 8 + 2·28 = 64. The second jack form uses 8
// bytes per jack: 8 + 2·8 = 24. Access 0x203 is basic support plus get and set; 0x201 is basic
// support plus get. In failing rows OutSize usually equals the requested size, so the reply size
// is left as sent.
std::vector<PropertyRow> Rows()
{
    const auto jackDescription = Concat({Words({64, 2}), Words({KSAUDIO_SPEAKER_STEREO, 0x00112233, 1, 14, 0, 0, 1}),
                                         Words({KSAUDIO_SPEAKER_STEREO, 0x00112233, 2, 14, 0, 0, 0})});
    return {
        {"level basic support, 4 bytes: access flags", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
         kBasic, Words({0}), 4, {}, STATUS_SUCCESS, 4, Words({0x203})},
        {"level basic support, no buffer: needed size", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
         kBasic, Words({0}), 0, {}, STATUS_BUFFER_TOO_SMALL, 88, {}},
        {"level basic support, 40 bytes: description only", kNodeVolume, KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, Words({0}), 40, {}, STATUS_SUCCESS, 40,
         Description(0x203, 88, KSPROPTYPESETID_General, VT_I4, 1)},
        {"level basic support, 87 bytes: description only", kNodeVolume, KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, Words({0}), 87, {}, STATUS_SUCCESS, 40, {}},
        {"level basic support, 88 bytes: two stepped ranges", kNodeVolume, KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic, Words({0}), 88, {}, STATUS_SUCCESS, 88,
         Concat({Description(0x203, 88, KSPROPTYPESETID_General, VT_I4, 1), Words({2, 16, 2, 2}),
                 Words({kDb, 0, -48 * kDb, 0}), Words({kDb, 0, -48 * kDb, 0})})},
        {"mute basic support: boolean steps", kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kBasic,
         Words({0}), 72, {}, STATUS_SUCCESS, 72,
         Concat({Description(0x203, 72, KSPROPTYPESETID_General, VT_BOOL, 1), Words({2, 16, 1, 2}),
                 Words({1, 0, 0, 1})})},
        {"level get", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, Words({1}), 4, {},
         STATUS_SUCCESS, 4, {}},
        {"level get with a 3-byte instance", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet,
         {0, 0, 0}, 4, {}, STATUS_INVALID_PARAMETER, 4, {}},
        {"level get into 3 bytes", kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, Words({0}), 3,
         {}, STATUS_INVALID_PARAMETER, 3, {}},
        {"level on a mute node: no such item", kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet,
         Words({0}), 4, {}, STATUS_NOT_FOUND, 4, {}},
        {"bass on the bass node", kNodeBass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, kGet, Words({0}), 4, {},
         STATUS_SUCCESS, 4, {}},
        {"mid on the bass node", kNodeBass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, kGet, Words({0}), 4, {},
         STATUS_INVALID_PARAMETER, 4, {}},
        {"treble set on the bass node", kNodeBass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, kSet, Words({0}), 4,
         Words({0}), STATUS_INVALID_PARAMETER, 4, {}},
        {"private level offers no get", kNodeVolume, miniport::PrivateAudioSet, miniport::kPrivateLevel, kGet,
         Words({0}), 4, {}, STATUS_INVALID_DEVICE_REQUEST, 4, {}},
        {"mute get writes all 32 bits", kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet, Words({0}), 4,
         Words({kFill}), STATUS_SUCCESS, 4, Words({0})},
        {"agc get", kNodeAgc, KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, kGet, Words({0}), 4, Words({kFill}),
         STATUS_SUCCESS, 4, Words({0})},
        {"loudness get into 3 bytes", kNodeLoudness, KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, kGet, Words({0}), 3,
         {}, STATUS_INVALID_PARAMETER, 3, {}},
        {"mux source get: first input", kNodeMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet, {}, 4, {},
         STATUS_SUCCESS, 4, Words({1})},
        {"mux source into 3 bytes", kNodeMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet, {}, 3, {},
         STATUS_INVALID_PARAMETER, 3, {}},
        {"mux source has no basic support", kNodeMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kBasic, {}, 4,
         {}, STATUS_INVALID_DEVICE_REQUEST, 4, {}},
        {"node kind of a device-specific node", kNodeDevSpecific, miniport::NodeKindProperty, 1, kGet, {}, 16, {},
         STATUS_SUCCESS, 16, GuidBytes(miniport::NodeNameType8)},
        {"node kind into 15 bytes", kNodeDevSpecific, miniport::NodeKindProperty, 1, kGet, {}, 15, {},
         STATUS_INVALID_PARAMETER, 15, {}},
        {"device-specific volume whose unit answers no volume interface", kNodeDevSpecific, KSPROPSETID_Audio,
         KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet, Words({0}), 4, {}, STATUS_INVALID_PARAMETER, 4, {}},
        {"node beyond the filter", 40, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, Words({0}), 4, {},
         STATUS_INVALID_PARAMETER, 4, {}},
        {"interface version", kFilter, miniport::PrivateAudioSet, miniport::kPrivateInterfaceVersion, kGet, {}, 4, {},
         STATUS_SUCCESS, 4, Words({0x00030000})},
        {"interface version into 3 bytes", kFilter, miniport::PrivateAudioSet, miniport::kPrivateInterfaceVersion,
         kGet, {}, 3, {}, STATUS_INVALID_PARAMETER, 3, {}},
        {"jack description size query", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({kPinHeadphone}), 0, {}, STATUS_BUFFER_OVERFLOW, 64, {}},
        {"jack description 2 size query", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kGet,
         Words({kPinHeadphone}), 0, {}, STATUS_BUFFER_OVERFLOW, 24, {}},
        {"jack description one byte short", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({kPinHeadphone}), 63, {}, STATUS_BUFFER_TOO_SMALL, 63, {}},
        {"jack descriptions of two jacks", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({kPinHeadphone}), 64, {}, STATUS_SUCCESS, 64, jackDescription},
        {"private jack descriptions", kFilter, miniport::PrivateAudioSet, miniport::kPrivateJackDescriptions, kGet,
         Words({kPinHeadphone}), 64, {}, STATUS_SUCCESS, 64, jackDescription},
        {"presence detection per jack", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kGet,
         Words({kPinHeadphone}), 24, {}, STATUS_SUCCESS, 24, Words({24, 2, 0, 1, 0, 0})},
        {"jack description of a terminal without jacks", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({kPinMicrophone}), 64, {}, STATUS_INVALID_DEVICE_REQUEST, 64, {}},
        {"jack description of a pin beyond the filter", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         Words({4}), 64, {}, STATUS_INVALID_DEVICE_REQUEST, 64, {}},
        {"jack description with a 3-byte instance", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kGet,
         {2, 0, 0}, 64, {}, STATUS_INVALID_DEVICE_REQUEST, 64, {}},
        {"jack basic support, 4 bytes", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kBasic,
         Words({kPinHeadphone}), 4, {}, STATUS_SUCCESS, 4, Words({0x201})},
        {"jack basic support, 40 bytes", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, kBasic,
         Words({kPinHeadphone}), 40, Words({kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill}),
         STATUS_SUCCESS, 40, Description(0x201, 40, kNoSet, 0, 0)},
        {"jack basic support, 3 bytes", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kBasic,
         Words({kPinHeadphone}), 3, {}, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"jack description cannot be set", kFilter, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, kSet,
         Words({kPinHeadphone}), 64, {}, STATUS_INVALID_DEVICE_REQUEST, 64, {}},
        {"pin name size query", kFilter, miniport::PinNameGuidSet, 1, kGet, Words({kPinHeadphone}), 0, {},
         STATUS_BUFFER_OVERFLOW, 32, {}},
        {"pin names into 31 bytes", kFilter, miniport::PinNameGuidSet, 1, kGet, Words({kPinHeadphone}), 31, {},
         STATUS_BUFFER_TOO_SMALL, 31, {}},
        {"pin names", kFilter, miniport::PinNameGuidSet, 1, kGet, Words({kPinHeadphone}), 32, {}, STATUS_SUCCESS, 32,
         {}},
    };
}

// Each test gets a freshly built headset filter. A failed init stops the test in SetUp before any
// request is made.
class TopologyProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        BuildHeadset(m_Device);
        m_Filter = std::make_unique<TopologyFilter>(m_Device);
        ASSERT_EQ(m_Filter->InitStatus(), STATUS_SUCCESS);
    }

    // value defaults to empty for requests that send no input; both vectors are moved into the
    // request.
    platform::ks::PropertyReply Ask(ULONG node, const GUID& set, ULONG id, ULONG verb, std::vector<UCHAR> instance,
                                    ULONG valueSize, std::vector<UCHAR> value = {})
    {
        PropertyRequest request;
        request.Node = node;
        request.Set = set;
        request.Id = id;
        request.Verb = verb;
        request.Instance = std::move(instance);
        request.ValueSize = valueSize;
        request.Value = std::move(value);
        return m_Filter->Property(request);
    }

    TopologyDevice m_Device;
    std::unique_ptr<TopologyFilter> m_Filter;
};

TEST_F(TopologyProperties, AnswerEachRequestAsTheTablesSay)
{
    // All rows run against one filter in table order. The set rows in the table fail, so no row
    // changes state that a later get reads.
    for (const PropertyRow& row : Rows()) {
        SCOPED_TRACE(row.Name);
        ExpectReply(row, m_Filter->Property(RequestOf(row)));
    }
}

TEST_F(TopologyProperties, LevelsAndSwitchesReachTheUnitPerChannel)
{
    // Setting channel 1 and reading back channels 1 and 0 shows that the level is kept per
    // channel.
    EXPECT_EQ(Ask(kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, Words({1}), 4,
                  Words({-6 * kDb})).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Ask(kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, Words({1}), 4).Value,
              Words({-6 * kDb}));
    EXPECT_NE(Ask(kNodeVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, Words({0}), 4).Value,
              Words({-6 * kDb}));

    // Any non-zero value switches on; the unit answers 1.
    EXPECT_EQ(Ask(kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kSet, Words({0}), 4, Words({5})).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Ask(kNodeMute, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet, Words({0}), 4, Words({kFill})).Value,
              Words({1}));

    // The table row shows the mux starts on source 1; setting 2 must read back 2.
    EXPECT_EQ(Ask(kNodeMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kSet, {}, 4, Words({2})).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Ask(kNodeMux, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet, {}, 4).Value, Words({2}));
}

TEST_F(TopologyProperties, OnlyThePrivateLevelRaisesAControlChange)
{
    KSEVENT_ENTRY entry = {};
    auto& events = m_Filter->Port()->Events();
    // Enables the control-change event on the bass node, node 4.
    ASSERT_EQ(events.EnableEvent(m_Filter->Miniport(), kNodeBass, KSEVENTSETID_AudioControlChange,
                                 KSEVENT_CONTROL_CHANGE, &entry),
              STATUS_SUCCESS);

    // A set through the standard bass property must not fire the event.
    Ask(kNodeBass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, kSet, Words({0}), 4, Words({-3 * kDb}));
    EXPECT_EQ(events.FiredCount(&entry), 0u);

    // A set through the private level fires once. The following bass get reads -9 dB, so both
    // properties reach the same stored level.
    EXPECT_EQ(Ask(kNodeBass, miniport::PrivateAudioSet, miniport::kPrivateLevel, kSet, Words({0}), 4,
                  Words({-9 * kDb})).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(events.FiredCount(&entry), 1u);
    EXPECT_EQ(Ask(kNodeBass, KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, kGet, Words({0}), 4).Value,
              Words({-9 * kDb}));
    EXPECT_EQ(events.DisableEvent(m_Filter->Miniport(), &entry), STATUS_SUCCESS);
}

TEST(TopologyJackProperties, WordsATerminalLeavesUnwrittenReadAsZero)
{
    TopologyDevice device;
    // The adopted terminal, fed by unit 1, writes only part of each jack record, and every word it
    // skips must come back as zero.
    device.Input(1, kTerminalStream).Adopt(new PartialJackTerminal(2, 1, 2));
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    PropertyRequest request;
    request.Set = KSPROPSETID_Jack;
    request.Id = KSPROPERTY_JACK_DESCRIPTION;
    // The instance is the pin the terminal was given, looked up rather than assumed.
    request.Instance = Words({static_cast<LONG>(filter.PinOf(2))});
    request.ValueSize = 64;
    const auto reply = filter.Property(request);
    ASSERT_EQ(reply.Status, STATUS_SUCCESS);
    // Two 28-byte records follow the 64/2 header. In each one only the channel mapping and the
    // second word are set.
    EXPECT_EQ(reply.Value, Concat({Words({64, 2}), Words({KSAUDIO_SPEAKER_STEREO, 0x00FF0000, 0, 0, 0, 0, 0}),
                                   Words({KSAUDIO_SPEAKER_STEREO, 0x00FF0000, 0, 0, 0, 0, 0})}));
}

} // namespace
