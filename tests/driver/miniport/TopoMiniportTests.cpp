// The topology filter that a device's units make: pins, nodes, connections, failures and events.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <testing/platform.h>

#include "miniport/MiniportIds.h"
#include "miniport/TopoMiniport.h"
#include "TopologyHarness.h"

using namespace miniport_test;

namespace {

using Connection = std::tuple<ULONG, ULONG, ULONG, ULONG>;
// PCFILTER_NODE as a connection end means a filter pin rather than a node, so tuples holding
// kFilter name a pin number in the pin slot.
constexpr ULONG kFilter = PCFILTER_NODE;

// Flattens the descriptor's connection array into (FromNode, FromNodePin, ToNode, ToNodePin)
// tuples in descriptor order. Tests compare the vector when the walk order is pinned down, and a
// std::set when only the membership matters.
std::vector<Connection> Connections(const PCFILTER_DESCRIPTOR* description)
{
    std::vector<Connection> connections;
    for (ULONG i = 0; i < description->ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = description->Connections[i];
        connections.emplace_back(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin);
    }
    return connections;
}

// No bounds check: the caller must keep pin below description->PinCount.
const KSPIN_DESCRIPTOR& Pin(const PCFILTER_DESCRIPTOR* description, ULONG pin)
{
    return description->Pins[pin].KsPinDescriptor;
}

// Terminals 1 and 4 are streaming, so they take the lowest pins, and the later one comes first (4
// → 0, 1 → 1). The non-streaming terminals then follow in the order they were added (2 → 2, 3 →
// 3).
TEST(TopologyFilterPins, StreamingTerminalsComeFirstInReverseOrder)
{
    TopologyDevice device;
    // Output's second argument is the source unit, so this builds two chains: stream 1 → speaker 2
    // and microphone 3 → stream 4.
    device.Input(1, kTerminalStream)
        .Output(2, 1, kTerminalSpeaker)
        .Input(3, kTerminalMicrophone)
        .Output(4, 3, kTerminalStream);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* description = filter.Description();
    ASSERT_EQ(description->PinCount, 4u);

    EXPECT_EQ(filter.PinOf(4), 0u);
    EXPECT_EQ(filter.PinOf(1), 1u);
    EXPECT_EQ(filter.PinOf(2), 2u);
    EXPECT_EQ(filter.PinOf(3), 3u);
    // The streaming Output terminal 4 reports data flow out, and the streaming Input terminal 1
    // reports data flow in.
    EXPECT_EQ(Pin(description, 0).DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(Pin(description, 1).DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*Pin(description, 2).Category, KSNODETYPE_SPEAKER);
    EXPECT_EQ(*Pin(description, 3).Category, KSNODETYPE_MICROPHONE);
    // Whatever its terminal type, each pin must carry exactly one analog data range with no
    // specifier and no communication type.
    for (ULONG pin = 0; pin < description->PinCount; ++pin) {
        const KSPIN_DESCRIPTOR& ks = Pin(description, pin);
        ASSERT_EQ(ks.DataRangesCount, 1u);
        EXPECT_EQ(ks.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(ks.DataRanges[0]->Specifier, KSDATAFORMAT_SPECIFIER_NONE);
        EXPECT_EQ(ks.Communication, KSPIN_COMMUNICATION_NONE);
    }
}

TEST(TopologyFilterPins, CategoryFollowsTheTerminalType)
{
    // A nullptr category means the pin must report no category pointer at all, not a zero GUID.
    const std::pair<ULONG, const GUID*> rows[] = {
        {kTerminalStream, &KSCATEGORY_AUDIO},
        {kTerminalHeadphone, &KSNODETYPE_HEADPHONES},
        {kTerminalSpdif, &KSNODETYPE_SPDIF_INTERFACE},
        {kTerminalStereoMix, &KSNODETYPE_ANALOG_CONNECTOR},
        {kTerminalEchoSuppressingSpeakerphone, nullptr},
        {kTerminalCommunicationSpeaker, &KSNODETYPE_COMMUNICATION_SPEAKER},
    };
    for (const auto& [typeIndex, category] : rows) {
        SCOPED_TRACE(typeIndex);
        TopologyDevice device;
        device.Input(1, kTerminalStream).Output(2, 1, typeIndex);
        TopologyFilter filter(device);
        ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
        const GUID* pinCategory = Pin(filter.Description(), filter.PinOf(2)).Category;
        if (category == nullptr) {
            EXPECT_EQ(pinCategory, nullptr);
        } else {
            ASSERT_NE(pinCategory, nullptr);
            EXPECT_EQ(*pinCategory, *category);
        }
    }
}

// Sources picks whether the unit under test is fed by one input terminal or two. Name is the
// expected node name, with nullptr meaning the node carries no name.
struct NodeRow {
    ULONG UnitType;
    ULONG Sources;
    GUID Type;
    const GUID* Name;
};

TEST(TopologyFilterNodes, EachUnitTypeHasItsNodeDescription)
{
    // The two selector rows show that the source count changes the node type. With one source the
    // node is device-specific and named after that type; with two it becomes a MUX.
    const NodeRow rows[] = {
        {kUnitMute, 1, KSNODETYPE_MUTE, nullptr},
        {kUnitVolume, 1, KSNODETYPE_VOLUME, nullptr},
        {kUnitSelector, 1, KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC},
        {kUnitSelector, 2, KSNODETYPE_MUX, nullptr},
        {kUnitStereoMix, 2, KSNODETYPE_SUM, nullptr},
        {kUnitAgc, 1, KSNODETYPE_AGC, nullptr},
        {kUnitLoudness, 1, KSNODETYPE_LOUDNESS, nullptr},
        {kUnitVolumeKind, 1, KSNODETYPE_DEV_SPECIFIC, &miniport::NodeNameType8},
        {kUnitBass, 1, KSNODETYPE_TONE, &KSAUDFNAME_BASS},
        {kUnitMid, 1, KSNODETYPE_TONE, &KSAUDFNAME_MIDRANGE},
        {kUnitTreble, 1, KSNODETYPE_TONE, &KSAUDFNAME_TREBLE},
        {kUnitOutputPinType, 1, KSNODETYPE_DEV_SPECIFIC, &miniport::NodeNameOutputPinType},
        {16, 1, KSNODETYPE_VOLUME, &miniport::NodeNameType16},
        {19, 1, KSNODETYPE_DEV_SPECIFIC, &miniport::NodeNameType18},
        {kUnitValueArray, 1, KSNODETYPE_DEV_SPECIFIC, &miniport::ValueArraySet},
        {kUnitSwitch24, 1, KSNODETYPE_DEV_SPECIFIC, &miniport::NodeNameType24},
    };
    for (const NodeRow& row : rows) {
        SCOPED_TRACE(row.UnitType);
        TopologyDevice device;
        device.Input(1, kTerminalStream).Input(2, kTerminalLine);
        // One-source units are fed by terminal 1 only; two-source units are fed by terminals 1 and
        // 2.
        device.Plain(3, row.UnitType, row.Sources == 1 ? std::vector<ULONG>{1} : std::vector<ULONG>{1, 2});
        device.Output(4, 3, kTerminalSpeaker);
        TopologyFilter filter(device);
        ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
        const PCFILTER_DESCRIPTOR* description = filter.Description();
        // Terminals become pins, not nodes, so the single unit must give exactly one node.
        ASSERT_EQ(description->NodeCount, 1u);
        EXPECT_EQ(*description->Nodes[0].Type, row.Type);
        if (row.Name == nullptr) {
            EXPECT_EQ(description->Nodes[0].Name, nullptr);
        } else {
            ASSERT_NE(description->Nodes[0].Name, nullptr);
            EXPECT_EQ(*description->Nodes[0].Name, *row.Name);
        }
    }
}

// Unit types 14, 21 and 27 have no node description. Init must refuse them before anything is
// registered with the HAL.
TEST(TopologyFilterNodes, UnitTypesWithoutDescriptionFailInit)
{
    for (ULONG type : {14u, 21u, 27u}) {
        SCOPED_TRACE(type);
        TopologyDevice device;
        device.Input(1, kTerminalStream).Plain(2, type, {1}).Output(3, 2, kTerminalSpeaker);
        TopologyFilter filter(device);
        EXPECT_EQ(filter.InitStatus(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(device.Hal()->Registrations(), 0u);
    }
}

// Volume 2 is added before mute 4, yet mute becomes node 0 and volume node 1. The clock source has
// no sources and feeds nothing, and it yields no node.
TEST(TopologyFilterNodes, ClocksAreLeftOutAndNodesRunInReverseHalOrder)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream)
        .Level(2, kUnitVolume, 1)
        .Plain(3, kUnitClockSource, {})
        .Switch(4, kUnitMute, 2)
        .Output(5, 4, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* description = filter.Description();
    ASSERT_EQ(description->NodeCount, 2u);
    EXPECT_EQ(*description->Nodes[0].Type, KSNODETYPE_MUTE);
    EXPECT_EQ(*description->Nodes[1].Type, KSNODETYPE_VOLUME);
    const ULONG in = filter.PinOf(1);
    const ULONG out = filter.PinOf(5);
    // The expected list runs upstream from the output terminal: mute's output pin 0 goes to the
    // output pin, volume pin 0 goes to mute input pin 1, and the input pin goes to volume input
    // pin 1. Node outputs are pin 0 and inputs are numbered from 1.
    EXPECT_EQ(Connections(description),
              (std::vector<Connection>{{0, 0, kFilter, out}, {1, 0, 0, 1}, {kFilter, in, 1, 1}}));
}

TEST(TopologyFilterConnections, MixerInputsAreNumberedInSourceOrder)
{
    TopologyDevice device;
    // The sources {3, 1, 2} set the mixer's input pins by position plus one: terminal 3 → pin 1,
    // terminal 1 → pin 2, terminal 2 → pin 3.
    device.Input(1, kTerminalStream)
        .Input(2, kTerminalLine)
        .Input(3, kTerminalMicrophone)
        .Plain(4, kUnitStereoMix, {3, 1, 2})
        .Output(5, 4, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const auto connections = Connections(filter.Description());
    const std::set<Connection> listed(connections.begin(), connections.end());
    EXPECT_EQ(listed, (std::set<Connection>{{kFilter, filter.PinOf(3), 0, 1},
                                            {kFilter, filter.PinOf(1), 0, 2},
                                            {kFilter, filter.PinOf(2), 0, 3},
                                            {0, 0, kFilter, filter.PinOf(5)}}));
}

// Both outputs lead back through the same volume node. Walking from each output reaches the
// input-to-volume link twice, but it must appear once, giving 3 connections in all: in → volume,
// volume → out 3, volume → out 4.
TEST(TopologyFilterConnections, ASharedPathIsListedOnce)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream)
        .Level(2, kUnitVolume, 1)
        .Output(3, 2, kTerminalSpeaker)
        .Output(4, 2, kTerminalHeadphone);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const auto connections = Connections(filter.Description());
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_EQ(std::count(connections.begin(), connections.end(), Connection{kFilter, filter.PinOf(1), 0, 1}), 1);
}

TEST(TopologyFilterConnections, ACyclicGraphIsWalkedOnce)
{
    // 2 and 3 feed each other; each connection is still listed, once.
    TopologyDevice device;
    device.Input(1, kTerminalStream)
        .Plain(2, kUnitStereoMix, {1, 3})
        .Plain(3, kUnitStereoMix, {2, 1})
        .Output(4, 3, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const ULONG node2 = filter.NodeOf(2);
    const ULONG node3 = filter.NodeOf(3);
    const auto connections = Connections(filter.Description());
    const std::set<Connection> listed(connections.begin(), connections.end());
    // Equal sizes prove the vector holds no duplicate, because the set would have collapsed one.
    EXPECT_EQ(listed.size(), connections.size());
    EXPECT_EQ(listed, (std::set<Connection>{{kFilter, filter.PinOf(1), node2, 1},
                                            {node3, 0, node2, 2},
                                            {node2, 0, node3, 1},
                                            {kFilter, filter.PinOf(1), node3, 2},
                                            {node3, 0, kFilter, filter.PinOf(4)}}));
}

// The mute unit has id 1, the same id as the input terminal, and has no sources. It is therefore
// fed from terminal 1 into its input pin 1.
TEST(TopologyFilterConnections, ANodeWithoutSourcesIsFedByTheTerminalOfItsId)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Plain(1, kUnitMute, {}).Output(3, 1, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    EXPECT_EQ(Connections(filter.Description()),
              (std::vector<Connection>{{0, 0, kFilter, filter.PinOf(3)}, {kFilter, filter.PinOf(1), 0, 1}}));

    // Unit 5 has no sources and no terminal carries id 5, so nothing can feed it and init fails.
    TopologyDevice orphan;
    orphan.Input(1, kTerminalStream).Plain(5, kUnitMute, {}).Output(3, 5, kTerminalSpeaker);
    TopologyFilter failing(orphan);
    EXPECT_EQ(failing.InitStatus(), STATUS_UNSUCCESSFUL);
}

// Build fills an empty device with a faulty graph; Status is the init result that graph must
// produce.
struct FailureRow {
    const char* Name;
    void (*Build)(TopologyDevice&);
    NTSTATUS Status;
};

TEST(TopologyFilterFailures, InitFailsAndLeavesNothingBehind)
{
    // The "no terminals" row fails with a resource status, unlike the graph errors. Its volume
    // also names a missing source 2.
    const FailureRow rows[] = {
        {"no terminals", [](TopologyDevice& d) { d.Level(1, kUnitVolume, 2); }, STATUS_INSUFFICIENT_RESOURCES},
        {"no output terminal", [](TopologyDevice& d) { d.Input(1, kTerminalStream).Level(2, kUnitVolume, 1); },
         STATUS_UNSUCCESSFUL},
        {"a source that is neither node nor terminal",
         [](TopologyDevice& d) { d.Input(1, kTerminalStream).Level(2, kUnitVolume, 9).Output(3, 2, kTerminalSpeaker); },
         STATUS_UNSUCCESSFUL},
        {"an output terminal fed by a missing unit",
         [](TopologyDevice& d) { d.Input(1, kTerminalStream).Output(3, 7, kTerminalSpeaker); }, STATUS_UNSUCCESSFUL},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TopologyDevice device;
        row.Build(device);
        {
            TopologyFilter filter(device);
            EXPECT_EQ(filter.InitStatus(), row.Status);
            EXPECT_EQ(device.Hal()->Registrations(), 0u);
        }
        EXPECT_TRUE(device.UnitsBalanced());
    }
}

// Fails the nth pool allocation for n = 1, 2, … on a fresh device each pass. Each failed init must
// report STATUS_INSUFFICIENT_RESOURCES and leave no HAL registration and balanced units behind.
// The loop ends at the first n where init succeeds, meaning n has gone past every allocation init
// makes.
TEST(TopologyFilterFailures, EveryAllocationFailureIsReported)
{
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        TopologyDevice device;
        device.Input(1, kTerminalStream).Level(2, kUnitVolume, 1).Switch(3, kUnitMute, 2).Output(4, 3, kTerminalSpeaker);
        platform::FailCall(platform::Fault::Pool, nth);
        bool failed = false;
        {
            TopologyFilter filter(device);
            // Clearing faults right after construction keeps the injected failure away from
            // allocations made later, for example during destruction.
            platform::ClearFaults();
            failed = filter.InitStatus() != STATUS_SUCCESS;
            if (failed) {
                EXPECT_EQ(filter.InitStatus(), STATUS_INSUFFICIENT_RESOURCES);
            }
        }
        // Checked after the filter's scope for both outcomes, so a successful init must also drop
        // its registration on destruction.
        EXPECT_EQ(device.Hal()->Registrations(), 0u);
        EXPECT_TRUE(device.UnitsBalanced());
        if (!failed) {
            break;
        }
    }
}

TEST(TopologyFilterLifetime, ReleasesUnitsAndTheHalRegistration)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Level(2, kUnitVolume, 1).Output(3, 2, kTerminalSpeaker);
    {
        TopologyFilter filter(device);
        ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
        EXPECT_EQ(device.Hal()->Registrations(), 1u);
        EXPECT_FALSE(device.UnitsBalanced());
    }
    EXPECT_EQ(device.Hal()->Registrations(), 0u);
    EXPECT_TRUE(device.UnitsBalanced());
}

TEST(TopologyFilterIdentity, DescribesItselfAndAnswersItsInterfaces)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Output(2, 1, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* description = filter.Description();
    ASSERT_EQ(description->CategoryCount, 3u);
    EXPECT_EQ(description->Categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(description->Categories[1], KSCATEGORY_TOPOLOGY);
    EXPECT_EQ(description->Categories[2], miniport::EnumerationInterfaceClass);
    // The subdevice name is compared as a UTF-16 string.
    EXPECT_EQ(std::u16string(filter.Subdevice()->GetSubdeviceName()), u"Kestrel");

    ULONG length = 0;
    // A topology filter does no data-range intersection and must say so even when given null
    // buffers.
    EXPECT_EQ(filter.Miniport()->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, &length),
              STATUS_NOT_IMPLEMENTED);

    const std::pair<GUID, NTSTATUS> interfaces[] = {
        {IID_IUnknown, STATUS_SUCCESS},           {IID_IMiniport, STATUS_SUCCESS},
        {IID_IMiniportTopology, STATUS_SUCCESS},  {IID_IPowerNotify, STATUS_SUCCESS},
        {IID_SubdeviceInterface, STATUS_SUCCESS}, {IID_IMiniportWaveRT, STATUS_INVALID_PARAMETER},
    };
    for (const auto& [iid, status] : interfaces) {
        // The out pointer starts non-null so that a refused interface is seen to reset it to
        // nullptr.
        PVOID face = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(filter.Miniport()->QueryInterface(iid, &face), status);
        if (NT_SUCCESS(status)) {
            // Each interface handed out is released to balance the reference it came with.
            static_cast<PUNKNOWN>(face)->Release();
        } else {
            EXPECT_EQ(face, nullptr);
        }
    }
}

TEST(TopologyFilterIdentity, ResolvesTerminalIdsToPins)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Output(2, 1, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    // Terminal 1 is streaming and takes pin 0, so speaker terminal 2 resolves to pin 1.
    ULONG value = 2;
    EXPECT_EQ(filter.Subdevice()->ResolveConnection(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    // An unknown terminal id fails and zeroes the value instead of leaving 9 in place.
    value = 9;
    EXPECT_EQ(filter.Subdevice()->ResolveConnection(&value), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 0u);
}

TEST(TopologyFilterEvents, AUnitChangeRaisesTheEventOfItsNode)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Level(2, kUnitVolume, 1).Switch(3, kUnitMute, 2).Output(4, 3, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    auto& events = filter.Port()->Events();
    KSEVENT_ENTRY volume = {};
    KSEVENT_ENTRY mute = {};
    ASSERT_EQ(events.EnableEvent(filter.Miniport(), filter.NodeOf(2), KSEVENTSETID_AudioControlChange,
                                 KSEVENT_CONTROL_CHANGE, &volume),
              STATUS_SUCCESS);
    ASSERT_EQ(events.EnableEvent(filter.Miniport(), filter.NodeOf(3), KSEVENTSETID_AudioControlChange,
                                 KSEVENT_CONTROL_CHANGE, &mute),
              STATUS_SUCCESS);

    // VolumeFired and MuteFired are running totals after each row, not per-row counts.
    struct MessageRow {
        ULONG Kind, Code, UnitId;
        uint64_t VolumeFired, MuteFired;
    };
    // Only Kind 1 with Code 1 fires, and only for a unit that has a node. The fourth row differs
    // from the fifth only in Kind, and does not fire the mute event.
    const MessageRow rows[] = {
        {1, 1, 2, 1, 0},  // the volume changed
        {1, 1, 4, 1, 0},  // a terminal is no node
        {1, 2, 3, 1, 0},  // another message
        {2, 1, 3, 1, 0},
        {1, 1, 3, 1, 1},
    };
    for (const MessageRow& row : rows) {
        device.Hal()->Notify(row.Kind, row.Code, row.UnitId);
        EXPECT_EQ(events.FiredCount(&volume), row.VolumeFired);
        EXPECT_EQ(events.FiredCount(&mute), row.MuteFired);
    }
    // Both entries are disabled so that no registration outlives the test.
    EXPECT_EQ(events.DisableEvent(filter.Miniport(), &volume), STATUS_SUCCESS);
    EXPECT_EQ(events.DisableEvent(filter.Miniport(), &mute), STATUS_SUCCESS);
}

TEST(TopologyFilterEvents, TheEventItemRefusesWhatItCannotServe)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Level(2, kUnitVolume, 1).Output(3, 2, kTerminalSpeaker);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    // One request is reused, and each row overwrites only Node, Verb and EventEntry.
    PCEVENT_REQUEST request = {};
    request.MajorTarget = filter.Miniport();
    struct VerbRow {
        ULONG Node;
        ULONG Verb;
        PKSEVENT_ENTRY Entry;
        NTSTATUS Status;
    };
    KSEVENT_ENTRY entry = {};
    // The filter has a single node (volume, node 0), so node 1 is refused on add. Adding with no
    // entry fails differently. Support and remove succeed, and the unknown verb 8 is refused.
    const VerbRow rows[] = {
        {0, PCEVENT_VERB_ADD, nullptr, STATUS_UNSUCCESSFUL},
        {1, PCEVENT_VERB_ADD, &entry, STATUS_INVALID_PARAMETER},
        {0, PCEVENT_VERB_SUPPORT, nullptr, STATUS_SUCCESS},
        {0, PCEVENT_VERB_REMOVE, &entry, STATUS_SUCCESS},
        {0, 8, &entry, STATUS_INVALID_PARAMETER},
    };
    for (const VerbRow& row : rows) {
        request.Node = row.Node;
        request.Verb = row.Verb;
        request.EventEntry = row.Entry;
        EXPECT_EQ(CTopoMiniport::ControlChangeEventHandler(&request), row.Status);
    }
}

} // namespace
