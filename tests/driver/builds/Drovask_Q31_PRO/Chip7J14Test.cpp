// The 7J14 and 7J29 HALs on a virtual headset: which class their Audio Control parser gives each
// feature unit id and terminal, the 7J29's headphone rewrite, the class formats and streams they
// keep; the level mapping of each unit id against the device's levels, the master-only switches
// and the strict channel addressing; a chip unit without mute refusing the probe; the terminals
// that never ask the device for jacks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chips/7j14/Chip7J14Levels.h"
#include "chips/7j14/Hal7J14.h"
#include "chips/7j14/USB7J14Units.h"
#include "uac1/USBStream10.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "chips/common/ChipRenderStream.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using uac1test::UacDescriptorBuilder;

constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kRewriteVendor = 0x1B1C;
constexpr ULONG kMicFeatureId = 20;
constexpr LONG kDb = 65536;
constexpr LONG kMinusInfinity = LONG(0x80000000);

// Streaming in behind feature unit FeatureId (mute on the master, volume per channel unless
// Entries says otherwise) to output terminal OutputId of OutputType; a microphone behind a
// generic feature unit 20.
struct Layout {
    uint8_t FeatureId = 9;
    uint8_t OutputId = 3;
    uint16_t OutputType = kHeadphones;
    std::vector<uint32_t> Entries = {uac1test::Mute, uac1test::Volume, uac1test::Volume};
};

std::vector<uint8_t> Configuration(const Layout& layout) {
    UacDescriptorBuilder builder;
    builder.AcInterface(0).InputTerminal(1, kStreaming, 2);
    switch (layout.Entries.size()) {
        case 1: builder.FeatureUnit(layout.FeatureId, 1, {layout.Entries[0]}); break;
        case 2: builder.FeatureUnit(layout.FeatureId, 1, {layout.Entries[0], layout.Entries[1]}); break;
        default:
            builder.FeatureUnit(layout.FeatureId, 1, {layout.Entries[0], layout.Entries[1], layout.Entries[2]});
    }
    return builder.OutputTerminal(layout.OutputId, layout.OutputType, layout.FeatureId)
        .InputTerminal(4, kMicrophone, 1).FeatureUnit(kMicFeatureId, 4, {uac1test::Mute | uac1test::Volume})
        .OutputTerminal(7, kStreaming, kMicFeatureId)
        .AsInterface(1, 0).AsInterface(1, 1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100})
        .IsoEndpoint(0x01, 196)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(7).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

class Chip7J14 : public ::testing::Test {
protected:
    void Plug(UsbHalKind hal, const Layout& layout, uint16_t vendor = 0x0D8C) {
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-7j14-headset.json");
        file.configurationDescriptor = Configuration(layout);
        file.deviceDescriptor[8] = uint8_t(vendor);
        file.deviceDescriptor[9] = uint8_t(vendor >> 8);
        uac1test::TestDeviceOptions options;
        options.Hal = hal;
        device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    }
    NTSTATUS Start(UsbHalKind hal, const Layout& layout, uint16_t vendor = 0x0D8C) {
        Plug(hal, layout, vendor);
        return device->Start();
    }
    CUSBUnit* UsbUnit(ULONG id) {
        CUSBUnit* unit = nullptr;
        EXPECT_EQ(device->HalObject()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
        return unit;
    }
    template <class Interface>
    Interface* Face(ULONG id, REFIID iid) {
        PVOID face = nullptr;
        EXPECT_EQ(UsbUnit(id)->QueryInterface(iid, &face), STATUS_SUCCESS);
        static_cast<Interface*>(face)->Release();  // the HAL keeps the unit
        return static_cast<Interface*>(face);
    }
    StreamEngineBaseInterface* Engine(ULONG index) {
        StreamEngineBaseInterface* engine = nullptr;
        EXPECT_EQ(device->Hal()->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        return engine;
    }
    // The class requests to unit Id with the given request code and control, in order.
    std::vector<testbed::RequestLogEntry> Requests(uint8_t request, ULONG id, uint8_t control) {
        std::vector<testbed::RequestLogEntry> found;
        for (const testbed::RequestLogEntry& entry : device->Device().Log())
            if ((entry.setup.requestType & 0x60) == 0x20 && entry.setup.request == request &&
                (entry.setup.index >> 8) == id && (entry.setup.value >> 8) == control)
                found.push_back(entry);
        return found;
    }
    // The device answers GET_CUR of Control on unit Id with Bytes.
    void Answer(ULONG id, uint8_t control, std::vector<uint8_t> bytes, uint8_t request = 0x81) {
        device->Device().Script({.match = [=](const testbed::SetupPacket& s) {
                                     return s.requestType == 0xA1 && s.request == request && (s.value >> 8) == control &&
                                            (s.index >> 8) == id;
                                 },
                                 .action = testbed::RequestScript::Action::Answer,
                                 .data = std::move(bytes)});
    }

    std::unique_ptr<uac1test::Uac1HalFixture> device;
};

const char* MappingName(CUSBUnit* unit) {
    auto* chip = dynamic_cast<CUSB7J14FeatureUnit*>(unit);
    return chip != nullptr ? chip->Levels().Name : nullptr;
}

struct ClassCase {
    UsbHalKind Hal;
    uint8_t FeatureId;
    const char* Mapping;  // null: the class feature unit
};

// The feature unit id picks the mapping; ids the chip does not list get the class unit. Either
// way the HAL keeps the class streams and formats, and the chip's tag is on what it made.
TEST_F(Chip7J14, TheFeatureUnitIdPicksTheLevelMappingAndTheStreamsStayTheClassOnes) {
    using K = UsbHalKind;
    const ClassCase cases[] = {
        {K::Hal7J14, 9, "CUSB7J14FeatureUnit09"},  {K::Hal7J14, 10, "CUSB7J14FeatureUnit10"},
        {K::Hal7J14, 12, "CUSB7J14FeatureUnit10"}, {K::Hal7J14, 13, "CUSB7J14FeatureUnit13"},
        {K::Hal7J14, 14, "CUSB7J14FeatureUnit13"}, {K::Hal7J14, 15, nullptr},
        {K::Hal7J29, 9, "CUSB7J29FeatureUnit09"},  {K::Hal7J29, 10, "CUSB7J29FeatureUnit10"},
        {K::Hal7J29, 11, nullptr},                 {K::Hal7J29, 13, "CUSB7J29FeatureUnit13"},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << " unit " << int(c.FeatureId));
        Layout layout;
        layout.FeatureId = c.FeatureId;
        ASSERT_EQ(Start(c.Hal, layout), STATUS_SUCCESS);
        CUSBUnit* feature = UsbUnit(c.FeatureId);
        EXPECT_NE(dynamic_cast<CUSB10FeatureUnit*>(feature), nullptr);
        if (c.Mapping == nullptr) {
            EXPECT_EQ(MappingName(feature), nullptr);
        } else {
            EXPECT_STREQ(MappingName(feature), c.Mapping);
        }
        EXPECT_EQ(MappingName(UsbUnit(kMicFeatureId)), nullptr);
        EXPECT_NE(dynamic_cast<CUSB7J14InputTerminal*>(UsbUnit(1)), nullptr);
        EXPECT_NE(dynamic_cast<CUSB7J14InputTerminal*>(UsbUnit(4)), nullptr);
        EXPECT_NE(dynamic_cast<CUSB7J14OutputTerminal*>(UsbUnit(3)), nullptr);
        EXPECT_NE(dynamic_cast<CUSB7J14OutputTerminal*>(UsbUnit(7)), nullptr);

        // The class streams, not a chip packing stream.
        EXPECT_NE(dynamic_cast<CUSBStream10Render*>(Engine(0)), nullptr);
        EXPECT_EQ(dynamic_cast<CUSB4M31Render*>(Engine(0)), nullptr);
        EXPECT_NE(dynamic_cast<CUSBStream10Capture*>(Engine(1)), nullptr);
        const std::vector<WAVEFORMATEXTENSIBLE> render = device->EngineFormats(0);
        ASSERT_EQ(render.size(), 2u);
        for (const WAVEFORMATEXTENSIBLE& format : render) {
            EXPECT_EQ(format.Format.nChannels, 2);
            EXPECT_EQ(format.dwChannelMask, 0x3u);
        }
        for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(1)) EXPECT_EQ(format.Format.nChannels, 1);
        device.reset();
    }
}

struct TerminalCase {
    UsbHalKind Hal;
    uint16_t Vendor;
    uint8_t OutputId;
    ULONG Index;  // what the terminal reports
};

// Only the 7J29 on the vendor's headsets takes speaker terminal 6 for headphones.
TEST_F(Chip7J14, OnlyThe7J29TakesTheVendorsSpeakerSixForHeadphones) {
    using K = UsbHalKind;
    const TerminalCase cases[] = {
        {K::Hal7J29, kRewriteVendor, 6, kTerminalHeadphone},
        {K::Hal7J29, kRewriteVendor, 3, kTerminalSpeaker},
        {K::Hal7J29, 0x0D8C, 6, kTerminalSpeaker},
        {K::Hal7J14, kRewriteVendor, 6, kTerminalSpeaker},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << " vendor 0x" << std::hex << c.Vendor
                                        << " terminal " << int(c.OutputId));
        Layout layout;
        layout.OutputId = c.OutputId;
        layout.OutputType = kSpeaker;
        ASSERT_EQ(Start(c.Hal, layout, c.Vendor), STATUS_SUCCESS);
        ULONG index = 0;
        EXPECT_EQ(Face<TerminalInterface>(c.OutputId, IID_TerminalInterface)->GetTerminalTypeCurrentValue(&index),
                  STATUS_SUCCESS);
        EXPECT_EQ(index, c.Index);
        device.reset();
    }
}

// No jack request, no terminal-type list, no stored type: the terminals only build their node.
TEST_F(Chip7J14, TerminalsAskTheDeviceNothingAndReportNoJacks) {
    ASSERT_EQ(Start(UsbHalKind::Hal7J14, Layout{}), STATUS_SUCCESS);
    for (const testbed::RequestLogEntry& entry : device->Device().Log())
        EXPECT_NE(entry.setup.Type(), 2) << "vendor request 0x" << std::hex << int(entry.setup.request);
    for (ULONG id : {1u, 3u, 4u, 7u}) {
        SCOPED_TRACE(id);
        ULONG jacks = 9;
        EXPECT_EQ(Face<TerminalInterface>(id, IID_TerminalInterface)->GetJackCount(&jacks, 0), STATUS_SUCCESS);
        EXPECT_EQ(jacks, 0u);
    }
    TerminalInterface* output = Face<TerminalInterface>(3, IID_TerminalInterface);
    ULONG count = 0, indexes[4] = {};
    EXPECT_EQ(output->GetTerminalTypeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(output->GetTerminalTypeValueArray(indexes), STATUS_SUCCESS);
    EXPECT_EQ(indexes[0], ULONG(kTerminalHeadphone));
    EXPECT_EQ(output->SetTerminalTypeValue(kTerminalSpeaker), STATUS_UNSUCCESSFUL);
}

// A chip unit must have mute before anything else is made; the class unit needs no mute.
TEST_F(Chip7J14, AChipUnitWithVolumeButNoMuteFailsTheProbe) {
    Layout layout;
    layout.Entries = {0, uac1test::Volume, uac1test::Volume};
    EXPECT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_INSUFFICIENT_RESOURCES);
    layout.FeatureId = 15;
    EXPECT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_SUCCESS);
}

// --- level mappings ---

struct LevelCase {
    const Chip7J14LevelMapping* Mapping;
    uint16_t Wire;
    LONG Value;
};

// Device level to the value read. The 7J14 unit 10 reads a device dB back as the 1.5 dB step
// that sends it, held to the range it reports.
TEST(Chip7J14Levels, DeviceLevelsReadAsTheUnitsValues) {
    const LevelCase cases[] = {
        {&kChip7J14Unit09, 0x0000, 0},
        {&kChip7J14Unit09, 0xFF00, -3 * kDb / 4},       // -1 dB reads -0.75 dB
        {&kChip7J14Unit09, 0xFF80, 0},                  // above the first row's device level
        {&kChip7J14Unit09, 0xDC00, LONG(-8294) * 256},  // -36 dB: the curve point of the row above
        {&kChip7J14Unit09, 0xDB00, -37 * kDb},          // the last row's level: as it is
        {&kChip7J14Unit09, 0xD800, -40 * kDb},          // below the table: as it is
        {&kChip7J14Unit13, 0x0000, 6 * kDb},
        {&kChip7J14Unit13, 0xE400, -36 * kDb},  // -28 dB
        {&kChip7J14Unit13, 0x0B00, 45 * kDb / 2},
        {&kChip7J14Unit13, 0x7F00, 131 * 0x18000},  // (127 + 4) x 1.5 dB: no 16-bit wrap
        {&kChip7J14Unit10, 0x0300, 33 * kDb},
        {&kChip7J14Unit10, 0xE900, -6 * kDb},  // -23 dB
        {&kChip7J14Unit10, 0xF100, 6 * kDb},   // -15 dB
        {&kChip7J14Unit10, 0x7F00, 33 * kDb},  // held to the range
        {&kChip7J14Unit10, 0x8100, -6 * kDb},
        {&kChip7J29Unit09, 0xE430, -37 * kDb},  // -27.8125 dB
        {&kChip7J29Unit09, 0xFFF0, 0},
        {&kChip7J29Unit09, 0xFF30, -1 * kDb},
        {&kChip7J29Unit09, 0xFF40, 0},  // toward zero
        {&kChip7J29Unit10, 0x1680, 0x168000},
        {&kChip7J29Unit10, 0xFF00, -1 * kDb},
        {&kChip7J29Unit13, 0x0000, -27 * kDb / 2},
        {&kChip7J29Unit13, 0x1680, 9 * kDb},
        {&kChip7J29Unit13, 0x0D80, 0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Mapping->Name << " wire 0x" << std::hex << c.Wire);
        EXPECT_EQ(Chip7J14LevelFromWire(*c.Mapping, c.Wire), c.Value);
    }
    for (const Chip7J14LevelMapping* mapping : {&kChip7J14Unit09, &kChip7J14Unit10, &kChip7J14Unit13,
                                                &kChip7J29Unit09, &kChip7J29Unit10, &kChip7J29Unit13}) {
        SCOPED_TRACE(mapping->Name);
        EXPECT_EQ(Chip7J14LevelFromWire(*mapping, 0x8000), kMinusInfinity);
        EXPECT_EQ(Chip7J14LevelToWire(*mapping, kMinusInfinity), 0x8000);
    }
}

// Value set to the device level sent; values outside the range are held to it first.
TEST(Chip7J14Levels, ValuesSetSendTheDeviceLevels) {
    const LevelCase cases[] = {
        {&kChip7J14Unit09, 0xFF00, -3 * kDb / 4},
        {&kChip7J14Unit09, 0x0000, 0},
        {&kChip7J14Unit09, 0x0000, 0x7FFFFFFF},  // no wrap past the 16-bit level
        {&kChip7J14Unit09, 0xFF00, -kDb / 2},    // between curve points: the row at or below
        {&kChip7J14Unit09, 0xDB00, -40 * kDb},   // -37 dB
        {&kChip7J14Unit13, 0x0000, 6 * kDb},
        {&kChip7J14Unit13, 0xE400, -36 * kDb},
        {&kChip7J14Unit13, 0xE400, -100 * kDb},
        {&kChip7J14Unit13, 0x0B00, 45 * kDb / 2},
        {&kChip7J14Unit13, 0x0B00, 0x7FFFFFFF},
        {&kChip7J14Unit10, 0x0300, 33 * kDb},
        {&kChip7J14Unit10, 0xE900, -6 * kDb},
        {&kChip7J14Unit10, 0xF100, 5 * kDb},  // the step rounds toward zero
        {&kChip7J14Unit10, 0xF100, 6 * kDb},
        {&kChip7J29Unit09, 0xE430, -37 * kDb},
        {&kChip7J29Unit09, 0xFFF0, 0},
        {&kChip7J29Unit09, 0xFFF0, -kDb / 2},  // the whole dB below the negated value
        {&kChip7J29Unit09, 0xFF30, -3 * kDb / 2},
        {&kChip7J29Unit09, 0xE430, LONG(0x80000001)},
        {&kChip7J29Unit10, 0x1680, 0x168000},
        {&kChip7J29Unit10, 0xFA00, -6 * kDb},  // the device's own level, whatever its sign
        {&kChip7J29Unit13, 0x0000, -27 * kDb / 2},
        {&kChip7J29Unit13, 0x1680, 0x00090001},
        {&kChip7J29Unit13, 0x1680, 0x7FFFFFFF},
        {&kChip7J29Unit13, 0x0000, -12 * kDb - 1},  // rounds down into the lowest step
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Mapping->Name << " value 0x" << std::hex << c.Value);
        EXPECT_EQ(Chip7J14LevelToWire(*c.Mapping, c.Value), c.Wire);
    }
}

// Within its range every mapping reads back what it sent, so a set value stays where it was
// put; the 7J14 unit 10's set and get agree on every step of its range.
TEST(Chip7J14Levels, ASentLevelReadsBackAsTheValueThatSentIt) {
    for (const Chip7J14LevelMapping* mapping : {&kChip7J14Unit10, &kChip7J14Unit13, &kChip7J29Unit13}) {
        SCOPED_TRACE(mapping->Name);
        for (LONG value = mapping->Minimum; value <= mapping->Maximum - 1; value += mapping->Resolution)
            EXPECT_EQ(Chip7J14LevelFromWire(*mapping, Chip7J14LevelToWire(*mapping, value)), value) << value;
    }
    for (LONG value = 0; value >= -37 * kDb; value -= kDb)
        EXPECT_EQ(Chip7J14LevelFromWire(kChip7J29Unit09, Chip7J14LevelToWire(kChip7J29Unit09, value)), value);
}

// --- the chip feature unit on the wire ---

class Chip7J14FeatureUnitWire : public Chip7J14 {
protected:
    FeatureVolumeInterface* Volume() { return Face<FeatureVolumeInterface>(9, IID_FeatureVolumeInterface); }
    FeatureOnOffInterface* OnOff() { return Face<FeatureOnOffInterface>(9, IID_FeatureOnOffInterface); }
};

// Channel n of two is logical channel n + 1 with its level mapped; the tone controls are the
// class's one byte in 1/4 dB.
TEST_F(Chip7J14FeatureUnitWire, LevelsGoToTheChannelsOwnEntryMapped) {
    Layout layout;
    layout.Entries = {uac1test::Mute, uac1test::Volume | uac1test::Bass, uac1test::Volume | uac1test::Bass};
    ASSERT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_SUCCESS);
    ASSERT_EQ(Volume()->SetVolumeValue(2, 1, -3 * kDb / 4), STATUS_SUCCESS);
    const auto sets = Requests(0x01, 9, 2);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().setup.value, 0x0202);
    EXPECT_EQ(sets.back().data, (std::vector<uint8_t>{0x00, 0xFF}));

    Answer(9, 2, {0x00, 0xFF});
    LONG value = 0;
    ASSERT_EQ(Volume()->GetVolumeValue(2, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -3 * kDb / 4);
    EXPECT_EQ(Requests(0x81, 9, 2).back().setup.value, 0x0201);

    ASSERT_EQ(Volume()->SetVolumeValue(3, 0, -2 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(Requests(0x01, 9, 3).back().data, (std::vector<uint8_t>{0xF8}));
    EXPECT_EQ(Volume()->SetVolumeValue(2, 2, 0), STATUS_INVALID_PARAMETER);
}

// The topology's volume node of unit 13 clamps to the unit's range and steps to its 1.5 dB
// resolution before the unit maps the value to whole device dB.
TEST_F(Chip7J14FeatureUnitWire, TheVolumeNodeSendsItsValueThroughTheUnitsMapping) {
    Layout layout;
    layout.FeatureId = 13;
    ASSERT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_SUCCESS);
    VolumeInterface* node = nullptr;
    for (ULONG i = 0; i < device->Hal()->GetUnitCount() && node == nullptr; ++i) {
        UnitInterface* unit = nullptr;
        PVOID face = nullptr;
        ASSERT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
        if (unit->GetUnitType() == kUnitVolume && NT_SUCCESS(unit->QueryInterface(IID_VolumeInterface, &face))) {
            static_cast<VolumeInterface*>(face)->Release();
            node = static_cast<VolumeInterface*>(face);
        }
    }
    ASSERT_NE(node, nullptr);
    const struct {
        LONG Requested;
        std::vector<uint8_t> Sent;
    } cases[] = {
        {6 * kDb, {0x00, 0x00}},
        {7 * kDb, {0x00, 0x00}},     // 6 dB: the step toward zero
        {-40 * kDb, {0x00, 0xE4}},   // -36 dB: the minimum, -28 device dB
        {30 * kDb, {0x00, 0x0B}},    // 22.5 dB: the maximum, 11 device dB
        {kMinusInfinity, {0x00, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Requested);
        ASSERT_EQ(node->SetVolumeValue(1, c.Requested), STATUS_SUCCESS);
        EXPECT_EQ(Requests(0x01, 13, 2).back().setup.value, 0x0202);
        EXPECT_EQ(Requests(0x01, 13, 2).back().data, c.Sent);
    }
}

// One volume channel on logical channel 1: the class unit would fall through to it, the chip
// unit addresses the master, which has no volume. The restore at start is refused there and
// goes on, so the device starts; every later access is refused without a request.
TEST_F(Chip7J14FeatureUnitWire, AChannelWhoseEntryLacksTheControlIsRefused) {
    Layout layout;
    layout.Entries = {uac1test::Mute, uac1test::Volume, 0};
    EXPECT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_SUCCESS);
    const size_t before = device->Device().Log().size();
    LONG value = 0;
    EXPECT_EQ(Volume()->GetVolumeValue(2, 0, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Volume()->SetVolumeValue(2, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->Device().Log().size(), before);
}

// Switches are the master's only, whatever the descriptor gives the logical channels.
TEST_F(Chip7J14FeatureUnitWire, SwitchesLiveOnTheMasterOnly) {
    Layout layout;
    layout.Entries = {uac1test::Mute, uac1test::Mute | uac1test::Volume, uac1test::Mute | uac1test::Volume};
    ASSERT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(OnOff()->GetNumOfSupportOnOffChannel(1, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    UCHAR muted = 0;
    EXPECT_EQ(OnOff()->GetOnOffValue(1, 1, &muted), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OnOff()->SetOnOffValue(1, 1, 1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(OnOff()->SetOnOffValue(1, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Requests(0x01, 9, 1).back().setup.value, 0x0100);
    EXPECT_EQ(Requests(0x01, 9, 1).back().data, (std::vector<uint8_t>{0x01}));
}

// The 7J29's unit 10 levels are the device's own, so its range is what the device answers: a
// level below 0 dB reaches the device as it is.
TEST_F(Chip7J14FeatureUnitWire, The7J29Unit10ShowsTheDevicesRangeAndSendsLevelsAsTheyAre) {
    Layout layout;
    layout.FeatureId = 10;
    ASSERT_EQ(Start(UsbHalKind::Hal7J29, layout), STATUS_SUCCESS);
    auto* volume = Face<FeatureVolumeInterface>(10, IID_FeatureVolumeInterface);
    Answer(10, 2, {0x00, 0x06}, 0x83);  // +6 dB
    Answer(10, 2, {0x00, 0xC4}, 0x82);  // -60 dB
    Answer(10, 2, {0x80, 0x00}, 0x84);  // 0.5 dB
    LONG maximum = 1, minimum = 1, resolution = 1;
    ASSERT_EQ(volume->GetVolumeRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 6 * kDb);
    EXPECT_EQ(minimum, -60 * kDb);
    EXPECT_EQ(resolution, kDb / 2);
    ASSERT_EQ(volume->SetVolumeValue(2, 0, -12 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(Requests(0x01, 10, 2).back().data, (std::vector<uint8_t>{0x00, 0xF4}));
}

// The range of a level is the mapping's whatever the device answers, but every one of the three
// range requests must be answered; a tone control reports the device's own range.
TEST_F(Chip7J14FeatureUnitWire, RangesAreTheMappingsOnceTheDeviceAnswersAllThreeRequests) {
    Layout layout;
    layout.Entries = {uac1test::Mute, uac1test::Volume | uac1test::Treble, uac1test::Volume | uac1test::Treble};
    ASSERT_EQ(Start(UsbHalKind::Hal7J14, layout), STATUS_SUCCESS);
    Answer(9, 2, {0x00, 0x7F}, 0x83);
    LONG maximum = 1, minimum = 1, resolution = 1;
    ASSERT_EQ(Volume()->GetVolumeRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(minimum, -33 * kDb);
    EXPECT_EQ(resolution, 0x2000);
    EXPECT_EQ(Requests(0x83, 9, 2).back().setup.value, 0x0201);

    Answer(9, 5, {0x18}, 0x83);  // treble: +6 dB
    Answer(9, 5, {0xE8}, 0x82);
    Answer(9, 5, {0x04}, 0x84);
    ASSERT_EQ(Volume()->GetVolumeRange(5, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 6 * kDb);
    EXPECT_EQ(minimum, -6 * kDb);
    EXPECT_EQ(resolution, kDb);

    device->Device().Script({.match = [](const testbed::SetupPacket& s) { return s.request == 0x84; },
                             .action = testbed::RequestScript::Action::Stall,
                             .data = {}});
    maximum = minimum = resolution = 7;
    EXPECT_NE(Volume()->GetVolumeRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 7);
    EXPECT_EQ(minimum, 7);
    EXPECT_EQ(resolution, 7);
}

}  // namespace
