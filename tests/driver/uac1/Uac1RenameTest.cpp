// Renaming and re-registering wave subdevices when an output terminal changes its type, as the
// device reports it through the status endpoint or as it is chosen through the pin type unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "UacDescriptorBuilder.h"
#include "Uac1DriverFixture.h"

namespace {

using namespace uac1test;

// These are USB audio terminal type codes. They are used both as descriptor terminal types and as
// the types a switchable terminal can take.
constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint16_t kLine = 0x0603;

// One stream: its input terminal, feature unit and output terminal take the ids From, From + 1
// and From + 2. Render streams end in Terminal; capture streams start at Source and end in
// Terminal, the streaming interface's link.
struct StreamPath {
    bool Render;
    uint8_t From;
    uint16_t Terminal;
    // Read only for capture paths. It defaults to a microphone.
    uint16_t Source = kMicrophone;
};

// Puts every path's three entities in the control interface, then adds one streaming interface per
// path, numbered from 1 in the order of paths. For example, two paths get interfaces 1 and 2.
std::vector<uint8_t> Configuration(const std::vector<StreamPath>& paths) {
    UacDescriptorBuilder builder;
    builder.AcInterface(0);
    for (const StreamPath& path : paths) {
        const uint8_t in = path.From;
        // A render input terminal is a two-channel streaming terminal. A capture input terminal is
        // Source, with one channel.
        builder.InputTerminal(in, path.Render ? kStreaming : path.Source, path.Render ? 2 : 1);
        if (path.Render) {
            // The render feature unit lists three control entries. The capture one lists a single
            // entry that combines Mute and Volume.
            builder.FeatureUnit(in + 1, in, {Mute, Volume, Volume});
        } else {
            builder.FeatureUnit(in + 1, in, {Mute | Volume});
        }
        // With From 4, the output terminal is 6 and is fed by feature unit 5, which in turn is fed
        // by input terminal 4.
        builder.OutputTerminal(in + 2, path.Terminal, in + 1);
    }
    builder.InterruptEndpoint(kStatusEndpoint);
    uint8_t interface = 1;
    for (const StreamPath& path : paths) {
        builder.AsInterface(interface, 0);
        if (path.Render) {
            // A render stream links to its input terminal From, and a capture stream to its output
            // terminal From + 2.
            builder.AsInterface(interface, 1, 2).AsGeneral(path.From).FormatTypeI(2, 2, 16, {48000});
            // The OUT endpoint takes the interface number as its address, and its third argument
            // is 0x80 | (interface + 8). For interface 1 that is 0x89.
            builder.IsoEndpoint(interface, 196, uint8_t(0x80 | (interface + 8)));
        } else {
            builder.AsInterface(interface, 1).AsGeneral(path.From + 2).FormatTypeI(1, 2, 16, {48000});
            // The capture endpoint is IN, at 0x80 | interface with 98 bytes, so interface 2 gives
            // 0x82.
            builder.IsoEndpoint(uint8_t(0x80 | interface), 98);
        }
        ++interface;
    }
    return builder.Build();
}

// By default a terminal can switch between headphones and speaker, with headphones listed first.
SwitchableTerminal Switchable(uint8_t id, uint16_t current, std::vector<uint16_t> types = {kHeadphones, kSpeaker}) {
    return {.Id = id, .Types = std::move(types), .Current = current};
}

struct TypeChange {
    uint8_t Terminal;
    uint16_t Type;
    std::vector<std::string> Names;  // every engine's name afterwards, in engine order
};

struct RenameCase {
    const char* What;
    std::vector<StreamPath> Paths;
    std::vector<SwitchableTerminal> Terminals;
    std::vector<std::string> NamesAtStart;
    std::vector<TypeChange> Changes;
};

void PrintTo(const RenameCase& c, std::ostream* out) { *out << c.What; }

class Uac1Rename : public Uac1DriverTest, public ::testing::WithParamInterface<RenameCase> {
protected:
    // Every engine carries the expected name and its wave subdevice is registered under it.
    void ExpectNames(const std::vector<std::string>& expected, const std::string& when) {
        // Engine names are compared in engine order. Registered subdevices are sorted on both
        // sides because their registration order need not match the engine order.
        EXPECT_EQ(EngineNames(), expected) << when;
        std::vector<std::string> registered = WaveSubdevices();
        std::vector<std::string> wanted = expected;
        std::sort(registered.begin(), registered.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(registered, wanted) << when;
    }
};

// The changes apply in sequence and are never undone. Each one sets the model terminal's type and
// then sends a status message naming that terminal, so later expected names build on earlier
// renames.
TEST_P(Uac1Rename, TheDeviceReportingANewTypeRenamesTheEngineOnIt) {
    const RenameCase& c = GetParam();
    ASSERT_EQ(Start(Configuration(c.Paths), c.Terminals), STATUS_SUCCESS) << c.What;
    ExpectNames(c.NamesAtStart, std::string(c.What) + ", at start");
    for (const TypeChange& change : c.Changes) {
        char when[160];
        // The buffer holds 160 characters, and snprintf truncates a longer message instead of
        // overflowing.
        std::snprintf(when, sizeof(when), "%s, terminal %u to 0x%04X", c.What, change.Terminal, change.Type);
        controls.Terminals[change.Terminal].Current = change.Type;
        ASSERT_TRUE(SendStatus(0x80, change.Terminal)) << when;
        ExpectNames(change.Names, when);
    }
}

// In the third case, terminal 6 turns speaker while the first engine holds SPKOut00, so it becomes
// SPKOut01. In the last case, terminal 9 is the capture path's streaming output terminal (7 + 2),
// and changing it leaves every name unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Uac1Rename,
    ::testing::Values(
        RenameCase{"headphones to a speaker never named, and back",
                   {{true, 1, kHeadphones}, {false, 4, kStreaming}},
                   {Switchable(3, kHeadphones)},
                   {"HPOut00", "MicIn00"},
                   {{3, kSpeaker, {"SPKOut00", "MicIn00"}}, {3, kHeadphones, {"HPOut00", "MicIn00"}}}},
        RenameCase{"a speaker named once at start is 00 again",
                   {{true, 1, kSpeaker}},
                   {Switchable(3, kSpeaker, {kSpeaker, kHeadphones})},
                   {"SPKOut00"},
                   {{3, kHeadphones, {"HPOut00"}}, {3, kSpeaker, {"SPKOut00"}}}},
        RenameCase{"a name another render engine carries is not taken twice",
                   {{true, 1, kSpeaker}, {true, 4, kHeadphones}},
                   {Switchable(6, kHeadphones)},
                   {"SPKOut00", "HPOut00"},
                   {{6, kSpeaker, {"SPKOut00", "SPKOut01"}}, {6, kHeadphones, {"SPKOut00", "HPOut00"}}}},
        RenameCase{"two switchable render engines take counter - 1 or the smallest free number",
                   {{true, 1, kHeadphones}, {true, 4, kHeadphones}},
                   {Switchable(3, kHeadphones), Switchable(6, kHeadphones)},
                   {"HPOut00", "HPOut01"},
                   {{3, kSpeaker, {"SPKOut00", "HPOut01"}},
                    {6, kSpeaker, {"SPKOut00", "SPKOut01"}},
                    {3, kHeadphones, {"HPOut01", "SPKOut01"}},
                    {6, kHeadphones, {"HPOut01", "HPOut00"}}}},
        RenameCase{"a capture engine counts on the capture counter, not the render one",
                   {{true, 1, kLine}, {true, 4, kLine}, {false, 7, kStreaming, kLine}},
                   {Switchable(9, kHeadphones)},
                   {"LineOut00", "LineOut01", "LineIn00"},
                   {{9, kSpeaker, {"LineOut00", "LineOut01", "LineIn00"}}}}));

using Uac1ChosenType = Uac1DriverTest;

TEST_F(Uac1ChosenType, ChoosingATypeThroughThePinTypeSelectsItAndRenamesTheEngine) {
    // A single render path from id 1 puts the switchable output terminal at 3.
    ASSERT_EQ(Start(Configuration({{true, 1, kHeadphones}}), {Switchable(3, kHeadphones)}), STATUS_SUCCESS);
    AudioHalInterface* hal = Extension()->Hal;
    OutputPinTypeInterface* pinType = nullptr;
    // Scans the units and stops at the first one of type 13 that yields the output pin type
    // interface.
    for (ULONG i = 0; pinType == nullptr && i < hal->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        PVOID face = nullptr;
        if (NT_SUCCESS(hal->GetUnit(i, &unit)) && unit->GetUnitType() == 13 &&
            NT_SUCCESS(unit->QueryInterface(IID_OutputPinTypeInterface, &face))) {
            pinType = static_cast<OutputPinTypeInterface*>(face);
        }
    }
    ASSERT_NE(pinType, nullptr);
    // With types {kHeadphones, kSpeaker}, value 1 is expected to leave terminal 3 as a speaker, as
    // the checks below confirm.
    EXPECT_EQ(pinType->SetTerminalTypeValue(1), STATUS_SUCCESS);
    // Releases the reference that QueryInterface handed out.
    pinType->Release();
    Settle();
    EXPECT_EQ(controls.Terminals[3].Current, kSpeaker);
    EXPECT_EQ(EngineNames(), std::vector<std::string>{"SPKOut00"});
    EXPECT_EQ(WaveSubdevices(), std::vector<std::string>{"SPKOut00"});
}

}  // namespace
