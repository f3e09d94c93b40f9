// The 5W72 HAL on a virtual headset: the classes its Audio Control parser gives each terminal,
// the output's own type against the stored and the reported one, the microphone's fixed jack
// and the jack list it asks the chip for, the vendor requests on the wire, and the formats of
// its streams.
#include <gtest/gtest.h>
#include <testing/usb_bus.h>
#include <testing/io.h>
#include <testing/registry.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/DspUnitInterface.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "interfaces/StreamEngineInterface.h"
#include "chips/ChipHeadsetConfiguration.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"
#include "uac1/Uac1DriverFixture.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using testbed::ChipTerminal;
using testbed::SetupPacket;
using uac1test::UacDescriptorBuilder;

constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kHeadset = 0x0402;
constexpr uint8_t kOutputId = 3;
constexpr uint8_t kInputId = 4;
constexpr uint8_t kVendorIn = 0xC1;
constexpr uint8_t kVendorOut = 0x41;

std::vector<uint8_t> Configuration(uint16_t outputType, uint16_t inputType = kMicrophone, uint8_t micChannels = 1) {
    return chiptest::HeadsetConfiguration({.OutputType = outputType, .InputType = inputType, .MicChannels = micChannels});
}

std::vector<uint8_t> Jack(uint32_t channels, uint32_t config) {
    std::vector<uint8_t> entry;
    for (uint32_t word : {channels, config})
        for (int shift = 0; shift < 32; shift += 8) entry.push_back(uint8_t(word >> shift));
    return entry;
}

bool IsJackListRead(const SetupPacket& s) {
    return s.requestType == kVendorIn && s.request == 0x81 && s.value == 0x02FF && s.index == kInputId << 8;
}
bool IsTypeRead(const SetupPacket& s) {
    return s.requestType == kVendorIn && s.request == 0x81 && s.value == 0x0800 && s.index == kOutputId << 8;
}

// The example headset through Plug and Play, so the factory picks the 5W72 from its strings
// and variant register, on this configuration and these chip terminals.
class Chip5W72 : public uac1test::Uac1DriverTest {
protected:
    // Values an earlier run left in "Settings" before the driver starts.
    NTSTATUS Plug(std::vector<uint8_t> configuration, std::vector<ChipTerminal> terminals,
                  std::map<std::u16string, ULONG> stored = {}) {
        if (pnp != nullptr) {
            TearDown();
            SetUp();
        }
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-5w72-headset.json");
        file.configurationDescriptor = std::move(configuration);
        file.chip.terminals = std::move(terminals);
        model = std::make_unique<testbed::UsbDeviceModel>(file);
        if (prepareDevice) prepareDevice(*model);
        pdo = platform::usb::PlugIn(*model);
        settings = platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings";
        for (const auto& [name, value] : stored) Store(name, value);
        pnp = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
        NTSTATUS status = pnp->LoadDriver();
        if (NT_SUCCESS(status)) status = pnp->AddDevice(pdo);
        if (NT_SUCCESS(status)) status = pnp->StartDevice();
        Settle();
        return status;
    }
    // An output that presents Presented and a microphone with two jacks.
    NTSTATUS Start(uint16_t outputType, uint16_t presented = 0) {
        std::vector<uint8_t> jacks = Jack(0x4, 0x01019100);
        const std::vector<uint8_t> second = Jack(0x1, 0x21024000);
        jacks.insert(jacks.end(), second.begin(), second.end());
        return Plug(Configuration(outputType), {{kOutputId, {}, presented, {}}, {kInputId, {}, 0, jacks}});
    }
    AudioHalInterface* Audio() const { return static_cast<AudioHalInterface*>(Hal()); }
    TerminalInterface* Terminal(ULONG id) {
        CUSBUnit* unit = nullptr;
        PVOID face = nullptr;
        EXPECT_EQ(Hal()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
        EXPECT_EQ(unit->QueryInterface(IID_TerminalInterface, &face), STATUS_SUCCESS);
        static_cast<TerminalInterface*>(face)->Release();  // the HAL keeps the unit
        return static_cast<TerminalInterface*>(face);
    }
    ULONG Current(ULONG id) {
        ULONG index = 99;
        EXPECT_EQ(Terminal(id)->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
        return index;
    }
    // The HAL's unit types in id order.
    std::vector<ULONG> UnitTypes() const {
        std::vector<ULONG> types;
        for (ULONG i = 0; i < Audio()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            EXPECT_EQ(Audio()->GetUnit(i, &unit), STATUS_SUCCESS);
            types.push_back(unit->GetUnitType());
        }
        return types;
    }
    size_t EffectUnits() const {
        size_t count = 0;
        for (ULONG i = 0; i < Audio()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            PVOID dsp = nullptr;
            EXPECT_EQ(Audio()->GetUnit(i, &unit), STATUS_SUCCESS);
            if (unit->GetUnitType() == kUnitDevSpecific && NT_SUCCESS(unit->QueryInterface(IID_DspUnitInterface, &dsp))) {
                static_cast<DspUnitInterface*>(dsp)->Release();
                ++count;
            }
        }
        return count;
    }
    // Channels and mask of each format of the stream engine.
    std::vector<std::pair<USHORT, DWORD>> Formats(ULONG engine) const {
        StreamEngineBaseInterface* stream = nullptr;
        EXPECT_EQ(Audio()->GetStreamEngine(engine, &stream), STATUS_SUCCESS);
        std::vector<std::pair<USHORT, DWORD>> formats;
        if (stream == nullptr) return formats;
        for (ULONG i = 0; i < stream->GetNumOfSupportFormat(); ++i) {
            WAVEFORMATEXTENSIBLE format = {};
            EXPECT_EQ(stream->GetSupportFormat(i, &format), STATUS_SUCCESS);
            formats.push_back({format.Format.nChannels, format.dwChannelMask});
        }
        return formats;
    }
    std::vector<testbed::RequestLogEntry> Requests(bool (*match)(const SetupPacket&)) const {
        std::vector<testbed::RequestLogEntry> found;
        for (const auto& entry : model->Log())
            if (match(entry.setup)) found.push_back(entry);
        return found;
    }
    void Store(const std::u16string& name, ULONG value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        platform::SetRegistryValue(settings, name, REG_BINARY, {bytes, bytes + sizeof(value)});
    }
    std::vector<uint8_t> Stored(const std::u16string& name) const {
        const auto value = platform::GetRegistryValue(settings, name);
        return value ? value->data : std::vector<uint8_t>{};
    }

    std::u16string settings;
};

// Speaker and headphones carry the effect unit after the terminal's nodes; a headset none.
TEST_F(Chip5W72, EachOutputTypeGetsItsOwnTypeAndTheEffectUnitWhereItHasOne) {
    struct Case {
        uint16_t Type;
        ULONG Index;
        size_t EffectUnits;
    };
    for (const Case& c : {Case{kSpeaker, kTerminalSpeaker, 1}, Case{kHeadphones, kTerminalHeadphone, 1},
                          Case{kHeadset, kTerminalHeadSet, 0}}) {
        SCOPED_TRACE(c.Type);
        ASSERT_EQ(Start(c.Type), STATUS_SUCCESS);
        EXPECT_EQ(Current(kOutputId), c.Index);
        ULONG count = 0, list[4] = {};
        EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeValueArray(list), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(list[0], c.Index);
        EXPECT_EQ(EffectUnits(), c.EffectUnits);
        const std::vector<ULONG> types = UnitTypes();
        const std::vector<ULONG> render(types.begin(), types.begin() + 4 + c.EffectUnits);
        std::vector<ULONG> expected = {kUnitInputTerminal, kUnitMute, kUnitVolume, kUnitOutputTerminal};
        if (c.EffectUnits != 0) expected.push_back(kUnitDevSpecific);
        EXPECT_EQ(render, expected);
    }
}

TEST_F(Chip5W72, AnOutputTypeTheChipHasNotFailsTheParse) {
    EXPECT_EQ(Start(0x0603), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Start(0x0301), STATUS_SUCCESS);
}

// The stored index wins unless "INITOTTYPEBYSEL" lets the device's type choose; a type the
// chip does not have fails the terminal, no answer keeps the stored one.
TEST_F(Chip5W72, TheReportedTypeWinsOnlyWhenInitBySelectionIsSet) {
    struct Case {
        const char* What;
        ULONG InitBySelection;
        uint16_t Presented;
        NTSTATUS Status;
        ULONG Index;
    };
    const Case cases[] = {
        {"stored", 0, kSpeaker, STATUS_SUCCESS, kTerminalHeadphone},
        {"device", 1, kSpeaker, STATUS_SUCCESS, kTerminalSpeaker},
        {"device headset", 1, kHeadset, STATUS_SUCCESS, kTerminalHeadSet},
        {"no answer", 1, 0, STATUS_SUCCESS, kTerminalHeadphone},
        {"a type the chip has not", 1, 0x0603, STATUS_UNSUCCESSFUL, 0},
        {"a type the chip has not, stored wins", 0, 0x0603, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(Plug(Configuration(kSpeaker), {{kOutputId, {}, c.Presented, {}}},
                       {{u"UACUnit03", kTerminalHeadphone}, {u"INITOTTYPEBYSEL", c.InitBySelection}}),
                  c.Status);
        const std::vector<testbed::RequestLogEntry> reads = Requests(IsTypeRead);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.front().setup.length, 2u) << "the type the output presents, asked of the chip";
        if (NT_SUCCESS(c.Status)) {
          EXPECT_EQ(Current(kOutputId), c.Index);
        }
    }
}

// Only a type of its own list is taken, stored and not sent; the microphone's list is 7.
TEST_F(Chip5W72, SetTerminalTypeTakesOnlyItsOwnTypeAndSendsNothing) {
    ASSERT_EQ(Start(kHeadphones, kHeadphones), STATUS_SUCCESS);
    const size_t before = model->Log().size();
    EXPECT_EQ(Terminal(kOutputId)->SetTerminalTypeValue(kTerminalSpeaker), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Stored(u"UACUnit03").empty());
    EXPECT_EQ(Terminal(kOutputId)->SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"UACUnit03"), (std::vector<uint8_t>{kTerminalHeadphone, 0, 0, 0}));
    EXPECT_EQ(Terminal(kInputId)->SetTerminalTypeValue(kTerminalHeadphone), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Terminal(kInputId)->SetTerminalTypeValue(kTerminalMicrophone), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"UACUnit04"), (std::vector<uint8_t>{kTerminalMicrophone, 0, 0, 0}));
    EXPECT_EQ(model->Log().size(), before);
}

// With a list of types the chip is asked to present the current one (OUT 0x81), each type gets
// its node, and the pin-type unit and the effect unit follow them.
TEST_F(Chip5W72, AListOfTypesSelectsTheCurrentOneOnTheChip) {
    ASSERT_EQ(Plug(Configuration(kHeadphones), {{kOutputId, {kHeadphones, kSpeaker}, kSpeaker, {}}},
                   {{u"INITOTTYPEBYSEL", 1}}),
              STATUS_SUCCESS);
    EXPECT_EQ(Current(kOutputId), kTerminalSpeaker);
    std::vector<std::vector<uint8_t>> selected;
    for (const auto& entry : model->Log())
        if (entry.setup.requestType == kVendorOut && entry.setup.request == 0x81 && entry.setup.value == 0x0800 &&
            entry.setup.index == kOutputId << 8)
            selected.push_back(entry.data);
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(selected.back(), (std::vector<uint8_t>{0x01, 0x03}));
    EXPECT_EQ(model->Chip().Terminals().CurrentType(kOutputId), kSpeaker);
    // The other listed type can be set, as its node offers it, without a request to the chip.
    const size_t before = model->Log().size();
    EXPECT_EQ(Terminal(kOutputId)->SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);
    EXPECT_EQ(Current(kOutputId), kTerminalHeadphone);
    EXPECT_EQ(Stored(u"UACUnit03"), (std::vector<uint8_t>{kTerminalHeadphone, 0, 0, 0}));
    EXPECT_EQ(model->Log().size(), before);
    const std::vector<ULONG> types = UnitTypes();
    EXPECT_EQ(std::vector<ULONG>(types.begin() + 3, types.begin() + 7),
              (std::vector<ULONG>{kUnitOutputTerminal, kUnitOutputTerminal, kUnitOutputPinType, kUnitDevSpecific}));
}

// The jack list is asked for its count with 9 bytes, then whole; none, or no answer, still
// starts, a list that does not come the second time fails.
TEST_F(Chip5W72, TheMicrophoneAsksForItsJackListTwiceAndNeedsOnlyTheSecondAnswer) {
    ASSERT_EQ(Start(kHeadphones), STATUS_SUCCESS);
    std::vector<uint16_t> lengths;
    for (const auto& entry : Requests(IsJackListRead)) lengths.push_back(entry.setup.length);
    EXPECT_EQ(lengths, (std::vector<uint16_t>{9, 17}));

    ASSERT_EQ(Plug(Configuration(kHeadphones), {{kInputId, {}, 0, {}}}), STATUS_SUCCESS) << "no jack list";
    EXPECT_EQ(Requests(IsJackListRead).size(), 1u);
    ULONG jacks = 0;
    EXPECT_EQ(Terminal(kInputId)->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 1u) << "the microphone's own jack";

    prepareDevice = [](testbed::UsbDeviceModel& m) {
        m.Script({.match = IsJackListRead, .action = testbed::RequestScript::Action::Stall, .data = {}, .delayMs = 0,
                  .remaining = 1});
    };
    EXPECT_EQ(Plug(Configuration(kHeadphones), {{kInputId, {}, 0, Jack(0x4, 0x01019100)}}), STATUS_SUCCESS)
        << "a first read that fails";
    prepareDevice = [](testbed::UsbDeviceModel& m) {
        m.Script({.match = [](const SetupPacket& s) { return IsJackListRead(s) && s.length == 9; },
                  .action = testbed::RequestScript::Action::Answer,
                  .data = {2}});
        m.Script({.match = [](const SetupPacket& s) { return IsJackListRead(s) && s.length == 17; },
                  .action = testbed::RequestScript::Action::Stall,
                  .data = {}});
    };
    EXPECT_EQ(Plug(Configuration(kHeadphones), {{kInputId, {}, 0, Jack(0x4, 0x01019100)}}), STATUS_UNSUCCESSFUL)
        << "a second read that fails";
    prepareDevice = nullptr;
}

// Whole records only, of the listed microphone entry; "SetJackConnect" cannot make a short
// buffer succeed.
TEST_F(Chip5W72, TheMicrophoneJackIsOneWholePinkRecord) {
    ASSERT_EQ(Start(kHeadphones), STATUS_SUCCESS);
    Store(u"SetJackConnect", 1);
    TerminalInterface* mic = Terminal(kInputId);
    JackDescriptionRecord jack;
    std::memset(&jack, 0xAB, sizeof(jack));
    ASSERT_EQ(mic->GetJackDescription(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    const JackDescriptionRecord expected = {3, 0xFF0080, 1, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&jack, &expected, sizeof(expected)), 0);

    struct Case {
        ULONG Size;
        bool Buffer;
        ULONG Entry;
        NTSTATUS Status;
    };
    for (const Case& c : {Case{sizeof(jack) - 1, true, 0, STATUS_BUFFER_TOO_SMALL}, Case{0, true, 0, STATUS_INVALID_PARAMETER},
                          Case{sizeof(jack), false, 0, STATUS_INVALID_PARAMETER},
                          Case{sizeof(jack), true, 1, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE(testing::Message() << c.Size << " bytes, entry " << c.Entry);
        std::memset(&jack, 0xAB, sizeof(jack));
        EXPECT_EQ(mic->GetJackDescription(c.Size, c.Buffer ? &jack : nullptr, c.Entry), c.Status);
        EXPECT_EQ(jack.Color, 0xABABABABu) << "nothing written";
    }
    ULONG count = 9;
    EXPECT_EQ(mic->GetJackCount(&count, 1), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// The output's jacks are the ones the chip reports for its type.
TEST_F(Chip5W72, TheOutputJackIsTheOneTheChipReports) {
    ASSERT_EQ(Plug(Configuration(kHeadphones), {{kOutputId, {}, kHeadphones, Jack(0x3, 0x01014100)}}), STATUS_SUCCESS);
    JackDescriptionRecord jack = {};
    ASSERT_EQ(Terminal(kOutputId)->GetJackDescription(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    EXPECT_EQ(jack.ChannelMapping, 0x3u);
    EXPECT_EQ(jack.Color, 0x00FF00u);
    EXPECT_EQ(jack.ConnectionType, 1u);
    EXPECT_EQ(jack.GeoLocation, 1u);
    EXPECT_EQ(jack.IsConnected, 1u);
    JackDescriptionRecord untouched;
    std::memset(&untouched, 0xA5, sizeof(untouched));
    jack = untouched;
    EXPECT_EQ(Terminal(kOutputId)->GetJackDescription(sizeof(jack) - 1, &jack, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::memcmp(&jack, &untouched, sizeof(jack)), 0) << "nothing written";
    EXPECT_EQ(Terminal(kOutputId)->GetJackDescription(sizeof(jack), &jack, 1), STATUS_INVALID_PARAMETER);
}

// Render formats keep the setting's stereo pair; a capture stream of up to three channels is
// announced a second time without a channel mask.
TEST_F(Chip5W72, StreamFormatsCarryTheChannelMaskAndCaptureAlsoWithoutOne) {
    ASSERT_EQ(Plug(Configuration(kHeadphones, kMicrophone, 2), {}), STATUS_SUCCESS);
    EXPECT_EQ(Formats(0), (std::vector<std::pair<USHORT, DWORD>>{{2, 0x3}}));
    EXPECT_EQ(Formats(1), (std::vector<std::pair<USHORT, DWORD>>{{2, 0x3}, {2, 0}}));
}

// A mono render setting is announced as mono: the class render stream sends the client's
// frames as they are, so a stereo format would overrun the endpoint.
TEST_F(Chip5W72, AMonoRenderSettingKeepsItsOneChannel) {
    const std::vector<uint8_t> mono =
        UacDescriptorBuilder()
            .AcInterface(0)
            .InputTerminal(1, kStreaming, 1)
            .OutputTerminal(kOutputId, kHeadphones, 1)
            .AsInterface(1, 0)
            .AsInterface(1, 1, 1)
            .AsGeneral(1)
            .FormatTypeI(1, 2, 16, {48000})
            .IsoEndpoint(0x01, 98)
            .Build();
    ASSERT_EQ(Plug(mono, {}), STATUS_SUCCESS);
    EXPECT_EQ(Formats(0), (std::vector<std::pair<USHORT, DWORD>>{{1, 0x4}}));
}

// Hostile descriptors end the parse with a failure: a length of zero or one that does not cover
// the terminal's fields; a format type before its AS general and a subframe of zero bytes are
// formats left out, and with them the one interface.
TEST_F(Chip5W72, MalformedDescriptorsFailTheParse) {
    ASSERT_EQ(Start(kHeadphones), STATUS_SUCCESS);
    const ULONG units = Audio()->GetUnitCount();
    const uint8_t zeroLength[] = {9, 4, 0, 0, 0, 1, 1, 0, 0, 0, 0x24, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Hal()->UsbParseAudioControl10Interface(zeroLength, sizeof(zeroLength)), STATUS_UNSUCCESSFUL);
    const uint8_t shortTerminal[] = {9, 4, 0, 0, 0, 1, 1, 0, 0, 5, 0x24, 3, 7, 0x02};
    EXPECT_FALSE(NT_SUCCESS(Hal()->UsbParseAudioControl10Interface(shortTerminal, sizeof(shortTerminal))));
    const uint8_t pastTheEnd[] = {9, 4, 0, 0, 0, 1, 1, 0, 0, 9, 0x24, 3, 7, 0x02, 0x03};
    EXPECT_EQ(Hal()->UsbParseAudioControl10Interface(pastTheEnd, sizeof(pastTheEnd)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Audio()->GetUnitCount(), units) << "nothing made of them";

    const std::vector<uint8_t> formatFirst = UacDescriptorBuilder()
                                                 .AcInterface(0)
                                                 .InputTerminal(1, kStreaming, 2)
                                                 .OutputTerminal(kOutputId, kHeadphones, 1)
                                                 .AsInterface(1, 0).AsInterface(1, 1, 1)
                                                 .FormatTypeI(2, 2, 16, {48000}).AsGeneral(1).IsoEndpoint(0x01, 196)
                                                 .Build();
    EXPECT_EQ(Plug(formatFirst, {}), STATUS_DEVICE_CONFIGURATION_ERROR);

    const std::vector<uint8_t> emptySubframe = UacDescriptorBuilder()
                                                   .AcInterface(0)
                                                   .InputTerminal(1, kStreaming, 2)
                                                   .OutputTerminal(kOutputId, kHeadphones, 1)
                                                   .AsInterface(1, 0).AsInterface(1, 1, 1)
                                                   .AsGeneral(1).FormatTypeI(2, 0, 16, {48000}).IsoEndpoint(0x01, 196)
                                                   .AsInterface(1, 2, 1)
                                                   .AsGeneral(1).FormatTypeI(2, 2, 16, {44100}).IsoEndpoint(0x01, 196)
                                                   .Build();
    ASSERT_EQ(Plug(emptySubframe, {}), STATUS_SUCCESS);
    StreamEngineBaseInterface* stream = nullptr;
    ASSERT_EQ(Audio()->GetStreamEngine(0, &stream), STATUS_SUCCESS);
    ASSERT_EQ(stream->GetNumOfSupportFormat(), 1u);
    WAVEFORMATEXTENSIBLE format = {};
    ASSERT_EQ(stream->GetSupportFormat(0, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.Format.nSamplesPerSec, 44100u);
}

}  // namespace
