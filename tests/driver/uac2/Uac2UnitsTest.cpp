// The UAC2 descriptor units on a probed device: feature unit access and refresh, terminals,
// selector and extension units, and the terminal type map of the UAC2 input terminal.
#include <gtest/gtest.h>
#include <optional>
#include <testing/platform.h>


#include "uac2/HalUAC20.h"
#include "uac2/USB20FeatureUnit.h"
#include "uac2/USB20TerminalUnits.h"
#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "uac2/Uac2Terminal_tables.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac2test;
using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;
using Packet = testbed::SetupPacket;

// Returns the unit with `id` as `Interface`, or nullptr when the HAL has no unit with that id or
// the unit does not expose `iid`. Because the reference taken by QueryInterface is released, the
// pointer is borrowed and stays valid only while the fixture's HAL holds the unit.
template <typename Interface>
Interface* DescriptorUnit(Uac1HalFixture& device, ULONG id, REFIID iid) {
    CUSBUnit* unit = nullptr;
    if (!NT_SUCCESS(device.HalObject()->GetUsbUnitById(id, &unit))) {
        return nullptr;
    }
    PVOID out = nullptr;
    if (!NT_SUCCESS(static_cast<UsbUnitInterface*>(unit)->QueryInterface(iid, &out))) {
        return nullptr;
    }
    static_cast<Interface*>(out)->Release();  // the HAL keeps the unit
    return static_cast<Interface*>(out);
}

// The cast holds only for fixtures built with Uac2Options, whose HAL is the UAC2 one.
CHalUAC20* Hal20(Uac1HalFixture& device) { return static_cast<CHalUAC20*>(device.HalObject()); }

// Collects the ids of the HAL's units of one type, in the order HalUnits yields them. Tests index
// into the result by that order.
std::vector<ULONG> UnitsOfType(const Uac1HalFixture& device, ULONG type) {
    std::vector<ULONG> ids;
    for (const auto& [id, t] : device.HalUnits()) {
        if (t == type) {
            ids.push_back(id);
        }
    }
    return ids;
}

// A vendor block on feature unit 2 that gives its master the software gain (control 0x82).
void ScriptSoftwareGain(Uac1HalFixture& device) {
    // The block is 22 bytes long. The first answer gives that length to the memory read at offset
    // 0x0010, and the second gives the block itself. Both match only requests whose wIndex high
    // byte, the entity id, is 2.
    std::vector<uint8_t> block(22);
    block[16] = 22;
    block[18] = 0x0C;
    Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0x0010 && (s.index >> 8) == 2; },
           {22, 0});
    Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0 && (s.index >> 8) == 2; }, block);
    // In UAC2 a RANGE request is 0x02 and CUR is 0x01, and wValue carries the control selector in
    // its high byte and the channel in its low byte. These answer the range, with one subrange,
    // and the current value of control 0x82 on channel 0.
    Answer(device, [](const Packet& s) { return s.request == 0x02 && s.value == 0x8200; },
           {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
    Answer(device, [](const Packet& s) { return s.request == 0x01 && s.value == 0x8200; }, {0, 0});
}

// Unit 2 holds two volume sub-units. An interrupt for volume control 2 on channel 1 must reach
// only the render volume, and one for control 0x82 only the software gain, even though both are
// kUnitVolume.
TEST(Uac2FeatureUnit, AnInterruptRefreshesTheSubUnitOfItsControlNotAnotherOfTheSameType) {
    Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
    // The script must be in place before Start, because the probe reads the block and creates the
    // software gain sub-unit from it. Without it there would be two volume units, not three.
    ScriptSoftwareGain(device);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    const std::vector<ULONG> volumes = UnitsOfType(device, kUnitVolume);
    ASSERT_EQ(volumes.size(), 3u) << "render volume and software gain, capture volume";
    ListenerLog log;
    PVOID registration = nullptr;
    // The callback is registered before the notifications so that the log hears them, and it is
    // unregistered before `log` leaves scope.
    ASSERT_EQ(device.Hal()->RegisterHalCallback(ListenerLog::Heard, &log, &registration), STATUS_SUCCESS);
    EXPECT_EQ(Hal20(device)->NotifyHalListeners20(2, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(Hal20(device)->NotifyHalListeners20(2, 0x82, 0), STATUS_SUCCESS);
    EXPECT_EQ(log.Units, (std::vector<ULONG>{volumes[0], volumes[1]}));
    EXPECT_EQ(Hal20(device)->NotifyHalListeners20(2, 12, 0), STATUS_UNSUCCESSFUL) << "a control it does not have";
    device.Hal()->UnregisterHalCallback(registration);
}

// In bmaControls each control takes a bit pair, with 11 meaning host-programmable and 01
// read-only. The master's 0x07 therefore makes mute programmable and volume read-only.
TEST(Uac2FeatureUnit, AReadOnlyVolumeIsReadButNeverSet) {
    Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Unit 2 again as a device would describe it with mute and a volume that is present but
    // not host-programmable on the master; the model answers unit 2's requests.
    const std::vector<uint8_t> descriptor = {18, 0x24, 0x06, 2, 1, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The unit is built straight from this descriptor rather than by the probe. The test holds its
    // only reference and releases it at the end.
    auto* unit = new (NonPagedPoolNx, 'tseT') CUSB20FeatureUnit(nullptr, 99);
    unit->AddRef();
    ASSERT_EQ(unit->Init(descriptor.data(), device.HalObject()), STATUS_SUCCESS);
    FeatureVolumeInterface* volume = unit;
    LONG value = 1;
    EXPECT_EQ(volume->GetVolumeValue(2, 0, &value), STATUS_SUCCESS);
    LONG maximum = 0, minimum = 0, resolution = 0;
    EXPECT_EQ(volume->GetVolumeRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_LT(minimum, maximum);
    // Counts OUT requests with wValue 0x0200, volume on the master channel, on any entity.
    const auto sets = [&] {
        return device.Device().CountRequests([](const Packet& s) { return !s.IsIn() && s.value == 0x0200; });
    };
    const size_t before = sets();
    // The value -1536 is -6 dB in UAC2's 1/256 dB steps. The set is refused before any request
    // goes out, so the count stays unchanged.
    EXPECT_EQ(volume->SetVolumeValue(2, 0, -256 * 6), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sets(), before);
    unit->Release();
}

// Unit 2 as a stand-alone feature unit with these bmaControls entries (entry 0 the master).
std::vector<uint8_t> FeatureDescriptor(const std::vector<uint32_t>& entries) {
    std::vector<uint8_t> descriptor = {uint8_t(6 + 4 * entries.size()), 0x24, 0x06, 2, 1};
    for (uint32_t entry : entries) {
        for (int i = 0; i < 4; ++i) {
            descriptor.push_back(uint8_t(entry >> (8 * i)));
        }
    }
    descriptor.push_back(0);
    return descriptor;
}

// Holds one reference to a stand-alone feature unit for a test's scope and drops it on
// destruction.
struct HeldFeatureUnit {
    HeldFeatureUnit() : Unit(new (NonPagedPoolNx, 'tseT') CUSB20FeatureUnit(nullptr, 99)) { Unit->AddRef(); }
    ~HeldFeatureUnit() { Unit->Release(); }
    CUSB20FeatureUnit* Unit;
};

// Bit pairs 0-1 and 2-3 of a bmaControls entry, each set to 11, host-programmable.
constexpr uint32_t kMute = 0x03;
constexpr uint32_t kVolume = 0x0C;

// Which channel entry a client channel of the volume addresses: channel i is entry i + 1 when
// several channels carry the control, the master when only it does, and a single channel's
// entry when the master lacks it; a channel past the count sends nothing.
TEST(Uac2FeatureUnit, ClientChannelsAddressTheirEntriesWithoutASwap) {
    struct Case {
        const char* What;
        std::vector<uint32_t> Entries;
        ULONG Count;
        ULONG Channel;
        std::optional<uint16_t> WValue;  // none: refused without a request
    };
    const std::vector<uint32_t> eight = {kMute, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume, kVolume};
    const Case cases[] = {
        {"channels 1 and 2, the second", {kMute, kVolume, kVolume}, 2, 1, 0x0202},
        {"channels 1 and 2, past the count", {kMute, kVolume, kVolume}, 2, 2, std::nullopt},
        {"the master alone", {kMute | kVolume, 0, 0}, 1, 0, 0x0200},
        {"eight channels, index 4", eight, 8, 4, 0x0205},
        {"one channel beside a master without it", {kMute, kVolume}, 1, 0, 0x0201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        // Each case's unit answers CUR reads with two bytes and RANGE reads with one subrange, so
        // GetVolumeValue can succeed on any channel entry.
        Answer(device, [](const Packet& s) { return s.IsIn() && s.request == 0x01 && (s.index >> 8) == 2; }, {0, 1});
        Answer(device, [](const Packet& s) { return s.IsIn() && s.request == 0x02 && (s.index >> 8) == 2; },
               {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
        HeldFeatureUnit held;
        const std::vector<uint8_t> descriptor = FeatureDescriptor(c.Entries);
        ASSERT_EQ(held.Unit->Init(descriptor.data(), device.HalObject()), STATUS_SUCCESS);
        FeatureVolumeInterface* volume = held.Unit;
        ULONG count = 0;
        EXPECT_EQ(volume->GetNumOfSupportVolumeChannel(2, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.Count);
        // Lists the wValues of IN CUR volume requests to unit 2 from the device log. Comparing the
        // list before and after one GetVolumeValue isolates the single request that call sends.
        const auto reads = [&device] {
            std::vector<uint16_t> values;
            for (const auto& entry : device.Device().Log()) {
                if (entry.setup.IsIn() && entry.setup.request == 0x01 && (entry.setup.index >> 8) == 2 &&
                    (entry.setup.value >> 8) == 2) {
                    values.push_back(entry.setup.value);
                }
            }
            return values;
        };
        // The count is taken after Start and Init, whose own reads are excluded.
        const size_t before = reads().size();
        LONG value = 0;
        const NTSTATUS status = volume->GetVolumeValue(2, c.Channel, &value);
        const std::vector<uint16_t> after = reads();
        if (c.WValue) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), *c.WValue);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(after.size(), before);
        }
    }
}

// The vendor block is taken only with a length from one whole entry up to one entry per
// bmaControls entry, and only the whole entries received count.
TEST(Uac2FeatureUnit, AVendorBlockCountsOnlyTheWholeEntriesItHolds) {
    SKIP_IN_SECOND_BUILD("the second build's feature controls make no vendor switch of a stand-alone unit");
    // Sets bits 24-25 of an entry, the bit pair that the vendor block gives control 0x8D.
    constexpr uint32_t kSwitch23 = 0x03000000;  // vendor control 0x8D on an entry
    struct Case {
        const char* What;
        uint8_t Length;  // the block length the device gives
        size_t Sent;     // the bytes of the block it sends
        NTSTATUS Status;
        ULONG Count;
    };
    const Case cases[] = {
        {"shorter than a whole master entry", 21, 21, STATUS_INVALID_PARAMETER, 0},
        {"the master entry", 22, 22, STATUS_SUCCESS, 1},
        {"an entry per bmaControls entry", 30, 30, STATUS_SUCCESS, 2},
        {"longer than the bmaControls entries", 31, 31, STATUS_INVALID_PARAMETER, 0},
        {"a partial last entry received", 30, 28, STATUS_SUCCESS, 1},
        {"less than the master entry received", 30, 21, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        std::vector<uint8_t> block(c.Sent);
        // Sets the top byte of each whole 4-byte entry after the 18-byte head. A 28-byte block
        // holds the master and channel 1 entries whole plus 2 bytes of channel 2, so the count is
        // 1, the same as for the 22-byte block.
        for (size_t at = 18; at + 4 <= block.size(); at += 4) {
            block[at + 3] = uint8_t(kSwitch23 >> 24);
        }
        Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0x0010 && (s.index >> 8) == 2; },
               {c.Length, 0});
        Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0 && (s.index >> 8) == 2; }, block);
        // Answers CUR reads of control 0x8D with a single zero byte.
        Answer(device, [](const Packet& s) { return s.IsIn() && s.request == 0x01 && (s.value >> 8) == 0x8D; }, {0});
        HeldFeatureUnit held;
        // Three entries allow a block of at most 18 + 3 * 4 = 30 bytes, which is why 31 is
        // refused.
        const std::vector<uint8_t> descriptor = FeatureDescriptor({kMute, kMute, kMute});
        ASSERT_EQ(held.Unit->Init(descriptor.data(), device.HalObject()), STATUS_SUCCESS);
        FeatureOnOffInterface* onOff = held.Unit;
        ULONG count = 0;
        EXPECT_EQ(onOff->GetNumOfSupportOnOffChannel(0x8D, &count), c.Status);
        EXPECT_EQ(count, c.Count);
    }
}

// A clock whose frequency control is read-only (bmControls pair 01) is never sent the rate: a
// rate is taken when the clock runs at it and refused when it runs at another.
TEST(Uac2ClockSource, AReadOnlyFrequencyIsReadAndComparedNeverSet) {
    // The controls value sets the frequency bit pair, bits 0-1, to 01 (read-only) in 0x05 and to
    // 11 in 0x07.
    const struct {
        uint8_t controls;
        uint32_t running;
        ULONG asked;
        NTSTATUS status;
        size_t sets;
    } rows[] = {
        {0x05, 48000, 48000, STATUS_SUCCESS, 0},
        {0x05, 48000, 44100, STATUS_UNSUCCESSFUL, 0},
        {0x07, 48000, 44100, STATUS_SUCCESS, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.controls) + " " + std::to_string(row.asked));
        Uac1HalFixture device(Uac2DescriptorBuilder()
                                  .ClockSource(10, row.controls)
                                  .InputTerminal(1, 0x0101, 10, 2)
                                  .FeatureUnit(2, 1, {kMuteVolume, 0, 0})
                                  .OutputTerminal(3, 0x0302, 2, 10)
                                  .Streaming(1, 1, 2, {{2, 16}})
                                  .Build(),
                              Uac2Options());
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        auto* clock = DescriptorUnit<ClockSourceInterface>(device, 10, IID_ClockSourceInterface);
        ASSERT_NE(clock, nullptr);
        // The model's current rate is set as four little-endian bytes at wIndex 0x0A00, entity 10,
        // with wValue 0x0100, control 1 on channel 0. SetCurrentSampleRate reads that value back
        // to compare it with the requested rate.
        const std::vector<uint8_t> running = {uint8_t(row.running), uint8_t(row.running >> 8),
                                              uint8_t(row.running >> 16), 0};
        ASSERT_TRUE(device.Controls().SetCurrent(0x0A00, 0x0100, running));
        // Counts OUT requests to entity 10, so a read-only clock must add none.
        const auto sets = [&] {
            return device.Device().CountRequests([](const Packet& s) { return !s.IsIn() && s.index == 0x0A00; });
        };
        const size_t before = sets();
        EXPECT_EQ(clock->SetCurrentSampleRate(row.asked), row.status);
        EXPECT_EQ(sets() - before, row.sets);
    }
}

// The first build's sub-units need a mute and a single volume subrange; the second build's
// feature controls need neither.
TEST(Uac2FeatureUnit, MissingMuteOrSeveralVolumeSubrangesFailTheProbe) {
    SKIP_IN_SECOND_BUILD("the second build's feature controls need no mute");
    {
        // The feature unit has a volume but no mute, and the first build's probe fails with
        // STATUS_INSUFFICIENT_RESOURCES.
        Uac1HalFixture device(Uac2DescriptorBuilder()
                                  .ClockSource(10)
                                  .InputTerminal(1, 0x0101, 10, 2)
                                  .FeatureUnit(2, 1, {kVolume, 0, 0})
                                  .OutputTerminal(3, 0x0302, 2, 10)
                                  .Streaming(1, 1, 2, {{2, 16}})
                                  .Build(),
                              Uac2Options());
        EXPECT_EQ(device.Start(), STATUS_INSUFFICIENT_RESOURCES);
    }
    {
        Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
        // The volume range answer declares two subranges, which the first build refuses.
        Answer(device, [](const Packet& s) { return s.request == 0x02 && (s.value >> 8) == 2; },
               {2, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
        EXPECT_EQ(device.Start(), STATUS_UNSUCCESSFUL);
    }
    // Each fixture sits in its own block so that it is destroyed before this check. A failed probe
    // must leave no pool, reference or registration behind.
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
}

TEST(Uac2Terminals, ClockLinksAndInterruptSelectors) {
    Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
    // The headphones report a communication speaker as their type, which they do not list.
    Answer(device, [](const Packet& s) { return s.request == 0x01 && s.value == 0x0800 && (s.index >> 8) == 3; },
           {0x06, 0x03});
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    ULONG clock = 0;
    // The output terminal is linked to clock 10 from its descriptor.
    auto* output = DescriptorUnit<TerminalClockInterface>(device, 3, IID_TerminalClockInterface);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->GetClockSourceId(&clock), STATUS_SUCCESS);
    EXPECT_EQ(clock, 10u);

    // Counts requests for control 0x08 on terminal 3, the terminal type read that the scripted
    // answer above matches.
    const auto typeRequests = [&] {
        return device.Device().CountRequests([](const Packet& s) { return s.value == 0x0800 && (s.index >> 8) == 3; });
    };
    CUSBUnit* outputTerminal = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(3, &outputTerminal), STATUS_SUCCESS);
    ULONG changed = 0;
    const size_t before = typeRequests();
    // `changed` is not checked. These calls test only which requests go out and the returned
    // status.
    EXPECT_EQ(outputTerminal->CheckUpdateUnit(2, 0, &changed), STATUS_SUCCESS);
    EXPECT_EQ(typeRequests(), before) << "a connector change asks for no terminal type";
    EXPECT_EQ(outputTerminal->CheckUpdateUnit(8, 0, &changed), STATUS_SUCCESS);
    EXPECT_EQ(typeRequests(), before + 1);
    auto* terminal = DescriptorUnit<TerminalInterface>(device, 3, IID_TerminalInterface);
    ULONG index = 0;
    ASSERT_EQ(terminal->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
    EXPECT_EQ(index, ULONG(kTerminalHeadphone)) << "an unlisted type keeps the current one";
    // Control 5 is refused on the output terminal.
    EXPECT_EQ(outputTerminal->CheckUpdateUnit(5, 0, &changed), STATUS_UNSUCCESSFUL);

    CUSBUnit* inputTerminal = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(4, &inputTerminal), STATUS_SUCCESS);
    EXPECT_EQ(inputTerminal->CheckUpdateUnit(2, 0, &changed), STATUS_SUCCESS);
    // On the input terminal, control 2 is taken on channel 0 but refused on channel 1.
    EXPECT_EQ(inputTerminal->CheckUpdateUnit(2, 1, &changed), STATUS_UNSUCCESSFUL) << "one channel of the connector";
}

TEST(Uac2Units, SelectorAndExtensionUnitsTakeTheirSourcesFromTheirOwnLayouts) {
    // The topology puts an extension unit and a selector unit between the two input terminals and
    // the feature unit, each with its own list of sources. This tests that each unit parses its
    // sources from its own descriptor layout.
    Uac1HalFixture device(Uac2DescriptorBuilder()
                              .ClockSource(10)
                              .InputTerminal(4, 0x0201, 10, 2)
                              .InputTerminal(7, 0x0603, 10, 2)
                              .Extension(8, {4, 7})
                              .Selector(9, {8, 4})
                              .FeatureUnit(5, 9, {kMuteVolume, 0, 0})
                              .OutputTerminal(6, 0x0101, 5, 10)
                              .Streaming(1, 6, 2, {{2, 16}}, false)
                              .Build(),
                          Uac2Options());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBUnit* extension = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(8, &extension), STATUS_SUCCESS);
    ULONG ids[4] = {};
    // On input, `count` is the capacity of `ids`; on output, it is the number of sources written.
    ULONG count = 4;
    ASSERT_EQ(extension->GetSourceId(&count, ids), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(ids, ids + count), (std::vector<ULONG>{4, 7}));

    auto* selector = DescriptorUnit<SelectorInterface>(device, 9, IID_SelectorInterface);
    ASSERT_NE(selector, nullptr);
    const auto sets = [&] {
        return device.Device().CountRequests(
            [](const Packet& s) { return !s.IsIn() && s.request == 0x01 && s.value == 0x0100 && (s.index >> 8) == 9; });
    };
    const size_t before = sets();
    // Selector inputs count from 1, so 0 is refused without a request. Setting 2 sends one OUT CUR
    // of control 1 to unit 9.
    EXPECT_EQ(selector->SetSelectorValue(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sets(), before);
    EXPECT_EQ(selector->SetSelectorValue(2), STATUS_SUCCESS);
    EXPECT_EQ(sets(), before + 1);
    ULONG input = 0;
    EXPECT_EQ(selector->GetSelectorValue(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 2u);
}

TEST(Uac2InputTerminalMap, ReportsEachTerminalTypeAsItsIndex) {
    // Several terminal types map to the same index: 0x0401 and 0x0402 both give 14, and 0x0403 to
    // 0x0405 all give 15.
    const std::pair<USHORT, ULONG> rows[] = {
        {0x0101, 0}, {0x0201, 7}, {0x0206, 7}, {0x0401, 14}, {0x0402, 14}, {0x0403, 15},
        {0x0404, 15}, {0x0405, 15}, {0x0601, 8}, {0x0603, 6}, {0x0605, 3}, {0x0710, 8},
    };
    for (const auto& [type, index] : rows) {
        EXPECT_EQ(Uac2InputTerminalIndex(type), index) << std::hex << type;
    }
}

}  // namespace
