// The second build's feature controls on a UAC1 headset: one unit per control, channel maps,
// the wire forms of levels, clamping, refusals, persistence and the selectors it leaves out.
#include <gtest/gtest.h>

#include <testing/io.h>
#include <testing/registry.h>

#include "units/FeatureControlInterface.h"
#include "FeatureControlTestSupport.h"
#include "uac1/USB10FeatureUnit.h"
#include "interfaces/UnitInterfaces.h"
#include "uac1/Uac1DriverFixture.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac1test;
using feature_test::Query;

// Used as the wIndex of the device model's control store; the second argument of Current and
// SetCurrent is the wValue, with the control selector in the high byte and the channel in the low
// byte, so 0x0101 is selector 1 on channel 1 and 0x0200 is selector 2 on the master.
constexpr uint16_t kUnit2Index = 0x0200;  // wIndex: feature unit 2, interface 0

// The render path is input terminal 1 (USB streaming) into feature unit 2, whose bmaControls
// entries are the caller's list, master first, then one per channel, each controlSize bytes wide,
// and then output terminal 3. The capture path is input terminal 4 into feature unit 5, with mute
// on its master only, and then streaming output terminal 6. Streaming interfaces 1 and 2 link to
// terminals 1 and 6.
std::vector<uint8_t> Headset(std::initializer_list<uint32_t> entries, uint8_t controlSize = 1) {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, entries, controlSize).OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute, 0}).OutputTerminal(6, 0x0101, 5)
        .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 192)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 96)
        .Build();
}

// Narrows the shared lookup to this fixture's HAL object; the result can be null when the unit has
// no control of that type.
UnitInterface* ControlOf(Uac1HalFixture& device, ULONG featureUnit, ULONG type) {
    return feature_test::ControlOf(device.HalObject(), featureUnit, type);
}

// "Unit07_ 2_0": unit 7, type value 2, channel 0.
std::u16string ValueName(ULONG unitId, ULONG typeValue, ULONG channel) {
    char text[24];
    // The type value is space-padded to two places, not zero-padded, so the names hold a space, as
    // in "Unit07_ 2_0"; the settings values are stored under exactly these names.
    snprintf(text, sizeof(text), "Unit%02u_%2u_%u", unsigned(unitId), unsigned(typeValue), unsigned(channel));
    // The text is plain ASCII, so each byte widens straight to one UTF-16 unit.
    return std::u16string(text, text + strlen(text));
}

// Little-endian bytes of a signed 16-bit level: Word(-256) is 0xFF00, giving {0x00, 0xFF}.
std::vector<uint8_t> Word(int16_t value) { return {uint8_t(value), uint8_t(uint16_t(value) >> 8)}; }

// One-byte levels (bass, mid, treble, AGC, bass boost, loudness) are in 0.25 dB, the rest in
// 1/256 dB; both become 16.16 dB.
TEST(SecondBuildFeatureLevels, ScaleBetweenTheWireAndSixteenDotSixteen) {
    struct Case {
        const char* What;
        ULONG Selector;
        std::vector<UCHAR> Wire;
        LONG Value;
    };
    // Worked values: bass 0xFC is -4 quarter-dB, which is -1 dB or 0xFFFF0000 in 16.16. Treble
    // 0x30 is 48 quarters, which is 12 dB. Volume 0xFE80 is -384/256, which is -1.5 dB or -98304.
    const Case cases[] = {
        {"bass -1 dB", 3, {0xFC}, LONG(0xFFFF0000)},
        {"treble +12 dB", 5, {0x30}, 12 * 65536},
        {"loudness one step", 10, {0x01}, 16384},
        {"volume -1 dB", 2, {0x00, 0xFF}, -65536},
        {"volume -1.5 dB", 2, {0x80, 0xFE}, -98304},
        {"volume +0.5 dB", 2, {0x80, 0x00}, 32768},
    };
    for (const Case& c : cases) {
        // The length comes from the selector, and the assert keeps each case's wire bytes
        // consistent with it before the round trip is checked.
        const ULONG length = IsOneByteLevel(c.Selector) ? 1 : 2;
        ASSERT_EQ(length, c.Wire.size()) << c.What;
        EXPECT_EQ(LevelFromDevice(c.Wire.data(), length), c.Value) << c.What;
        UCHAR bytes[2] = {};
        // The reverse conversion must reproduce the exact wire bytes, so both directions are
        // pinned by one table.
        LevelToDevice(c.Value, bytes, length);
        EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + length), c.Wire) << c.What;
    }
}

TEST(SecondBuildUac1FeatureControls, MuteMapsTheDeviceChannelsThatHaveItInEitherControlSize) {
    // Both entry widths are checked, so the mute bit must be found whether bmaControls entries are
    // one byte or two.
    for (uint8_t controlSize : {1, 2}) {
        SCOPED_TRACE(controlSize);
        // The master declares only volume, so mute exists on device channels 1 and 2 alone and the
        // control exposes two channels, not three.
        Uac1HalFixture device(Headset({Volume, Mute | Volume, Mute | Volume}, controlSize));
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        UnitInterface* unit = ControlOf(device, 2, kUnitMute);
        ASSERT_NE(unit, nullptr);
        auto* mute = Query<OnOffInterface>(unit, IID_OnOffInterface);
        ULONG channels = 0;
        ASSERT_EQ(mute->GetNumOfSupportOnOffChannel(&channels), STATUS_SUCCESS);
        EXPECT_EQ(channels, 2u);
        ASSERT_EQ(mute->SetOnOffValue(0, 1), STATUS_SUCCESS);
        ASSERT_EQ(mute->SetOnOffValue(1, 1), STATUS_SUCCESS);
        // Control channel 0 lands on device channel 1 (wValue 0x0101) and channel 1 on channel 2:
        // the map skips the master, which lacks mute.
        EXPECT_EQ(device.Controls().Current(kUnit2Index, 0x0101), std::vector<uint8_t>{1});
        EXPECT_EQ(device.Controls().Current(kUnit2Index, 0x0102), std::vector<uint8_t>{1});
        // A channel past the mapped count is refused with STATUS_INVALID_PARAMETER rather than
        // sent to the device.
        EXPECT_EQ(mute->SetOnOffValue(2, 1), STATUS_INVALID_PARAMETER);
    }
}

TEST(SecondBuildUac1FeatureControls, MuteAndVolumeBecomeTwoUnitsWithConsecutiveIds) {
    // With nothing on the master, unit 2 must still yield exactly one mute control and one volume
    // control, with the volume's id one above the mute's.
    Uac1HalFixture device(Headset({0, Mute | Volume, Mute | Volume}));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    UnitInterface* mute = ControlOf(device, 2, kUnitMute);
    UnitInterface* volume = ControlOf(device, 2, kUnitVolume);
    ASSERT_NE(mute, nullptr);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->GetUnitId(), mute->GetUnitId() + 1);
    EXPECT_EQ(feature_test::ControlsOf(device.HalObject(), 2).size(), 2u);
}

TEST(SecondBuildUac1FeatureControls, TheFeatureUnitAnswersEachOfItsInterfacesWithItsOwnTable) {
    Uac1HalFixture device(Headset({0, Mute | Volume, Mute | Volume}));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBUnit* unit = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(2, &unit), STATUS_SUCCESS);
    auto* feature = dynamic_cast<CUSB10FeatureUnit*>(unit);
    ASSERT_NE(feature, nullptr);
    // QueryInterface adds a reference, so it is released at once; the pointer is kept only for
    // comparing identity.
    const auto answer = [&](const GUID& iid) {
        PVOID out = nullptr;
        EXPECT_EQ(unit->QueryInterface(iid, &out), STATUS_SUCCESS);
        if (out != nullptr) static_cast<IUnknown*>(out)->Release();
        return out;
    };
    // Comparing against static_cast pointers checks that each interface IID returns the base
    // subobject for that interface, with its own pointer adjustment, and not a single shared
    // pointer.
    EXPECT_EQ(answer(IID_FeatureControlInterface), static_cast<FeatureControlInterface*>(feature));
    EXPECT_EQ(answer(IID_FeatureOnOffInterface), static_cast<FeatureOnOffInterface*>(feature));
}

TEST(SecondBuildUac1FeatureControls, LevelsTravelIn256thsOfADecibelAndClampIntoTheDevicesRange) {
    Uac1HalFixture device(Headset({0, Volume, Volume}));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    auto* volume = Query<VolumeInterface>(ControlOf(device, 2, kUnitVolume), IID_VolumeInterface);
    // The device model holds 0xFF00 for channel 1's volume, which should read back as -1 dB, that
    // is -65536 in 16.16.
    ASSERT_TRUE(device.Controls().SetCurrent(kUnit2Index, 0x0201, Word(-256)));
    LONG value = 0;
    ASSERT_EQ(volume->GetVolumeValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -65536) << "0xFF00 is -1 dB";
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(volume->GetVolumeRange(&maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(minimum, -60 * 65536);
    EXPECT_EQ(maximum, 0);
    struct Case {
        const char* What;
        LONG Requested;
        int16_t Wire;
    };
    // Expected wire values: -1.5 dB is 0xFE80. Anything under the -60 dB minimum, including the
    // lowest LONG, clamps to -60*256 = -15360, and +6 dB clamps to the 0 dB maximum.
    const Case cases[] = {
        {"-1.5 dB", -98304, int16_t(0xFE80)},
        {"below the minimum", -70 * 65536, -60 * 256},
        {"minus infinity", LONG(0x80000000), -60 * 256},
        {"above the maximum", 6 * 65536, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(volume->SetVolumeValue(1, c.Requested), STATUS_SUCCESS) << c.What;
        // Control channel 1 is device channel 2, hence wValue 0x0202.
        EXPECT_EQ(device.Controls().Current(kUnit2Index, 0x0202), Word(c.Wire)) << c.What;
    }
}

class SecondBuildFeatureControlValues : public Uac1DriverTest {
protected:
    UnitInterface* Control(ULONG featureUnit, ULONG type) { return feature_test::ControlOf(Hal(), featureUnit, type); }
    OnOffInterface* MuteOf(ULONG featureUnit) {
        UnitInterface* unit = Control(featureUnit, kUnitMute);
        return unit != nullptr ? Query<OnOffInterface>(unit, IID_OnOffInterface) : nullptr;
    }
    // Reads from the Settings subkey under the device's driver key. An absent value comes back as
    // an empty vector, so empty means "never stored".
    std::vector<uint8_t> Stored(const std::u16string& name) const {
        const auto value =
            platform::GetRegistryValue(platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings", name);
        return value ? value->data : std::vector<uint8_t>{};
    }
    // The driver is unloaded and loaded again on the same device, which forgot its values.
    void Restart() {
        // The steps run in a fixed order: remove, unload, reload, zero the device's own mute
        // values, then add and start. The zeroing makes any 1 seen afterwards come from what the
        // driver restored from settings.
        ASSERT_EQ(pnp->RemoveDevice(), STATUS_SUCCESS);
        pnp->UnloadDriver();
        ASSERT_EQ(pnp->LoadDriver(), STATUS_SUCCESS);
        for (uint16_t value : {0x0101, 0x0102}) ASSERT_TRUE(model->Controls().SetCurrent(kUnit2Index, value, {0}));
        // wIndex 0x0500 is feature unit 5 and wValue 0x0100 is its master mute.
        ASSERT_TRUE(model->Controls().SetCurrent(0x0500, 0x0100, {0}));
        ASSERT_EQ(pnp->AddDevice(pdo), STATUS_SUCCESS);
        ASSERT_EQ(pnp->StartDevice(), STATUS_SUCCESS);
        Settle();
    }
};

// The render feature unit 2 has mute on both channels, the capture one (5) on its master.
TEST_F(SecondBuildFeatureControlValues, PersistPerUnitTypeAndChannelAndComeBackAfterARestart) {
    ASSERT_EQ(Start(Headset({0, Mute | Volume, Mute | Volume})), STATUS_SUCCESS);
    const ULONG renderMute = Control(2, kUnitMute)->GetUnitId();
    const ULONG captureMute = Control(5, kUnitMute)->GetUnitId();
    // The two mute controls need distinct ids, or their stored values would share names.
    ASSERT_NE(renderMute, captureMute);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(0, 1), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(1, 0), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(5)->SetOnOffValue(0, 1), STATUS_SUCCESS);
    // Values are named by unit id, type value 0 and the control's channel index, so render
    // channels 0 and 1 and capture channel 0 each get their own value.
    EXPECT_EQ(Stored(ValueName(renderMute, 0, 0)), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(renderMute, 0, 1)), std::vector<uint8_t>{0});
    EXPECT_EQ(Stored(ValueName(captureMute, 0, 0)), std::vector<uint8_t>{1});
    EXPECT_TRUE(Stored(u"0").empty()) << "nothing under the bare channel index";

    // A type change names the values by the new type value.
    auto* typeChange = Query<TypeChangeInterface>(Control(2, kUnitMute), IID_TypeChangeInterface);
    // Passing no callback object still switches the naming to type value 2 for later sets.
    ASSERT_EQ(typeChange->NotifyTypeChange(2, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(Stored(ValueName(renderMute, 2, 1)), std::vector<uint8_t>{1});
    // The value stored under type 0 before the change stays as it was.
    EXPECT_EQ(Stored(ValueName(renderMute, 0, 1)), std::vector<uint8_t>{0});

    Restart();
    ASSERT_EQ(Control(2, kUnitMute)->GetUnitId(), renderMute);
    // After the restart the render mute keeps its id, channel 0 and the capture master come back
    // as 1, and channel 1 comes back as 0, not the 1 that was set after the type change.
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0101), std::vector<uint8_t>{1});
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0102), std::vector<uint8_t>{0});
    EXPECT_EQ(model->Controls().Current(0x0500, 0x0100), std::vector<uint8_t>{1});
}

TEST_F(SecondBuildFeatureControlValues, ARefusedSetIsReportedAndChangesNothingStored) {
    ASSERT_EQ(Start(Headset({0, Mute | Volume, Mute | Volume})), STATUS_SUCCESS);
    const ULONG muteId = Control(2, kUnitMute)->GetUnitId();
    const ULONG volumeId = Control(2, kUnitVolume)->GetUnitId();
    auto* volume = Query<VolumeInterface>(Control(2, kUnitVolume), IID_VolumeInterface);
    ASSERT_EQ(volume->SetVolumeValue(0, -20 * 65536), STATUS_SUCCESS);
    const auto storedLevel = Stored(ValueName(volumeId, 0, 0));
    // The script matches every class request to an interface with host-to-device direction (0x21),
    // so both SETs below fail in the device.
    model->Script({.match = [](const testbed::SetupPacket& s) { return s.requestType == 0x21; }});
    EXPECT_EQ(MuteOf(2)->SetOnOffValue(0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(volume->SetVolumeValue(0, -30 * 65536), STATUS_UNSUCCESSFUL);
    model->ClearScripts();
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0101), std::vector<uint8_t>{0});
    // Checked only for "not 1", since a value may already have been stored at start.
    EXPECT_NE(Stored(ValueName(muteId, 0, 0)), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(volumeId, 0, 0)), storedLevel);
    // -20 dB is 0xFFEC0000 in 16.16, stored as four little-endian bytes.
    EXPECT_EQ(storedLevel, (std::vector<uint8_t>{0x00, 0x00, 0xEC, 0xFF}));
    ASSERT_TRUE(model->Controls().SetCurrent(kUnit2Index, 0x0201, Word(0)));
    // RestoreValues resends the stored level, so the device goes back to -20 dB (-5120 in 1/256
    // dB) and not to the refused -30 dB.
    ASSERT_EQ(Control(2, kUnitVolume)->RestoreValues(), STATUS_SUCCESS);
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0201), Word(-20 * 256)) << "the level before the refusal";
}

// The device adds its master level to each channel's own: a level set on every channel of the
// volume reaches the listener once, the master stays as the device keeps it and the channels'
// values keep the names they had while the master was mapped too.
TEST_F(SecondBuildFeatureControlValues, ALevelOnEveryChannelIsHeardOnceBesideTheMasterLevel) {
    ASSERT_EQ(Start(Headset({Volume, Mute | Volume, Mute | Volume})), STATUS_SUCCESS);
    // The master volume is read first so the test can show that setting both channels leaves it
    // untouched.
    const auto master = model->Controls().Current(kUnit2Index, 0x0200);
    ASSERT_TRUE(master);
    auto* volume = Query<VolumeInterface>(Control(2, kUnitVolume), IID_VolumeInterface);
    ULONG channels = 0;
    ASSERT_EQ(volume->GetNumOfSupportVolumeChannel(&channels), STATUS_SUCCESS);
    ASSERT_EQ(channels, 2u) << "the stream's channels";
    for (ULONG channel = 0; channel < channels; ++channel) {
        ASSERT_EQ(volume->SetVolumeValue(channel, -12 * 65536), STATUS_SUCCESS);
    }
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0200), master);
    const ULONG id = Control(2, kUnitVolume)->GetUnitId();
    for (uint16_t channel : {1, 2}) {
        // Each device channel holds -12 dB in 1/256 dB, that is 0xF400.
        EXPECT_EQ(model->Controls().Current(kUnit2Index, uint16_t(0x0200 | channel)), Word(-12 * 256)) << channel;
        // -12 dB is 0xFFF40000 in 16.16, and the names use device channels 1 and 2, not the
        // control's indexes 0 and 1.
        EXPECT_EQ(Stored(ValueName(id, 0, channel)), (std::vector<uint8_t>{0x00, 0x00, 0xF4, 0xFF})) << channel;
    }
    // Nothing is stored for the master, which this control does not set.
    EXPECT_TRUE(Stored(ValueName(id, 0, 0)).empty());
}

// Automatic gain is a boolean control over the entries that declare it (here all three); a
// channel without a stored value starts with the one before it.
TEST_F(SecondBuildFeatureControlValues, ABooleanControlTakesTheStoredValueOfTheChannelBeforeAMissingOne) {
    ASSERT_EQ(Start(Headset({AutomaticGain, Mute | AutomaticGain, Mute | AutomaticGain})), STATUS_SUCCESS);
    UnitInterface* agc = Control(2, kUnitAgc);
    ASSERT_NE(agc, nullptr);
    auto* values = Query<OnOffInterface>(agc, IID_OnOffInterface);
    ULONG channels = 0;
    ASSERT_EQ(values->GetNumOfSupportOnOffChannel(&channels), STATUS_SUCCESS);
    EXPECT_EQ(channels, 3u) << "master and both channels";
    ASSERT_EQ(values->SetOnOffValue(0, 1), STATUS_SUCCESS);
    // Control channel 0 is the master here, wValue 0x0700.
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0700), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(agc->GetUnitId(), 0, 0)), std::vector<uint8_t>{1});

    // What an earlier run left: channel 0 on, channel 2 off, nothing for channel 1.
    const std::u16string settings = platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings";
    const ULONG id = agc->GetUnitId();
    // The settings are wiped and rewritten by hand so the restart restores only these two values.
    platform::DeleteRegistryTree(settings);
    platform::SetRegistryValue(settings, ValueName(id, 0, 0), REG_BINARY, {1});
    platform::SetRegistryValue(settings, ValueName(id, 0, 2), REG_BINARY, {0});
    // The device's gain values are zeroed, so the 1 expected on channel 1 can only come from the
    // restore.
    for (uint16_t value : {0x0700, 0x0701, 0x0702}) ASSERT_TRUE(model->Controls().SetCurrent(kUnit2Index, value, {0}));
    Restart();
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0700), std::vector<uint8_t>{1});
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0701), std::vector<uint8_t>{1}) << "channel 0's value";
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0702), std::vector<uint8_t>{0});
}

// Automatic gain on the two channels but not the master: its channels are device channels 1
// and 2, reached as such, and their stored values keep the names of those device channels.
TEST_F(SecondBuildFeatureControlValues, ABooleanControlMapsItsChannelsAndStoresByDeviceChannel) {
    ASSERT_EQ(Start(Headset({Mute, AutomaticGain, AutomaticGain})), STATUS_SUCCESS);
    UnitInterface* agc = Control(2, kUnitAgc);
    ASSERT_NE(agc, nullptr);
    auto* values = Query<OnOffInterface>(agc, IID_OnOffInterface);
    ULONG channels = 0;
    ASSERT_EQ(values->GetNumOfSupportOnOffChannel(&channels), STATUS_SUCCESS);
    // The master lacks automatic gain, so the control exposes two channels.
    EXPECT_EQ(channels, 2u);
    ASSERT_EQ(values->SetOnOffValue(1, 1), STATUS_SUCCESS);
    // Control channel 1 is device channel 2, hence wValue 0x0702, and the value is stored under
    // channel 2 as well.
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0702), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(agc->GetUnitId(), 0, 2)), std::vector<uint8_t>{1});
    EXPECT_TRUE(Stored(ValueName(agc->GetUnitId(), 0, 0)).empty()) << "the master has no automatic gain";
}

namespace {

struct HeardMessages {
    std::vector<HalNotifyMessage> Messages;
    // Matches the callback-function form of ExRegisterCallback (context, then the two arguments);
    // the first argument is a HalNotifyMessage, copied because it need not outlive the call.
    static void Heard(PVOID context, PVOID argument, PVOID) {
        static_cast<HeardMessages*>(context)->Messages.push_back(*static_cast<const HalNotifyMessage*>(argument));
    }
};

}  // namespace

TEST_F(SecondBuildFeatureControlValues, ATypeChangeSendsTheStoredValuesAgainAndTellsTheCallback) {
    ASSERT_EQ(Start(Headset({0, Mute | Volume, Mute | Volume})), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(1, 1), STATUS_SUCCESS);
    // Zeroing the device's channel-2 mute lets the test see whether the type change sends the
    // stored 1 again.
    ASSERT_TRUE(model->Controls().SetCurrent(kUnit2Index, 0x0102, {0}));  // the device forgot

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Callback\\SecondBuildFeatureControlTest");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT callback = nullptr;
    // The last two TRUE arguments create the named object if absent and allow several
    // registrations on it.
    ASSERT_EQ(ExCreateCallback(&callback, &attributes, TRUE, TRUE), STATUS_SUCCESS);
    HeardMessages heard;
    PVOID registration = ExRegisterCallback(callback, HeardMessages::Heard, &heard);
    UnitInterface* mute = Control(2, kUnitMute);
    EXPECT_EQ(Query<TypeChangeInterface>(mute, IID_TypeChangeInterface)->NotifyTypeChange(2, callback),
              STATUS_SUCCESS);
    // Unregistered before the object is dereferenced, and before the HeardMessages on the stack
    // goes out of scope.
    ExUnregisterCallback(registration);
    ObDereferenceObject(callback);

    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0102), std::vector<uint8_t>{1});
    // Exactly one notification is expected for the whole type change, not one per channel.
    ASSERT_EQ(heard.Messages.size(), 1u);
    EXPECT_EQ(heard.Messages[0].Kind, 1u);
    EXPECT_EQ(heard.Messages[0].Code, 1u);
    EXPECT_EQ(heard.Messages[0].UnitId, mute->GetUnitId());
    EXPECT_EQ(heard.Messages[0].Zero, 0u);
}

// A vendor block whose master entry has the setting control (selector 0x8C) makes a setting
// control that keeps one byte per unit under "Unit%02d_" and never asks the device.
TEST_F(SecondBuildFeatureControlValues, TheVendorSettingControlKeepsItsByteUnderTheUnitsName) {
    // Runs before the start, so the scripted answers to request 0x85 on unit 2 are in place when
    // the driver reads the vendor block.
    prepareDevice = [](testbed::UsbDeviceModel& device) {
        std::vector<uint8_t> block(21);
        block[16] = 21;
        block[18] = 2;     // two-byte entries
        block[20] = 0x08;  // master: bit 11, selector 0x8C
        const auto answer = [&device](uint16_t value, std::vector<uint8_t> data) {
            testbed::RequestScript script;
            script.match = [value](const testbed::SetupPacket& s) {
                return s.request == 0x85 && s.value == value && (s.index >> 8) == 2;
            };
            script.action = testbed::RequestScript::Action::Answer;
            script.data = std::move(data);
            device.Script(script);
        };
        answer(0x0010, {21, 0});
        answer(0x0000, block);
    };
    // The channels have no controls, so only the master's vendor bit can yield the setting
    // control.
    ASSERT_EQ(Start(Headset({Mute, 0, 0})), STATUS_SUCCESS);
    UnitInterface* setting = Control(2, kUnitDevSpecific);
    ASSERT_NE(setting, nullptr);
    auto* values = Query<DevSpecificInterface>(setting, IID_DevSpecificInterface);
    const size_t requests = model->Log().size();
    ASSERT_EQ(values->SetSwitchValue(1), STATUS_SUCCESS);
    // The set changes only the stored byte: the device model's request log must not grow.
    EXPECT_EQ(model->Log().size(), requests) << "no device request";
    char name[16];
    // The name carries the unit id alone, with no type value or channel.
    snprintf(name, sizeof(name), "Unit%02u_", unsigned(setting->GetUnitId()));
    EXPECT_EQ(Stored(std::u16string(name, name + strlen(name))), std::vector<uint8_t>{1});
}

TEST(SecondBuildUac1FeatureControls, SelectorsWithoutAControlFailTheStart) {
    for (uint32_t control : {Bass, Mid, Treble, Loudness}) {
        SCOPED_TRACE(control);
        // Two-byte entries so that each of these selectors' bits fits; a control the build has no
        // class for makes the start fail with STATUS_NOT_IMPLEMENTED.
        Uac1HalFixture device(Headset({0, Mute | control, Mute | control}, 2));
        EXPECT_EQ(device.Start(), STATUS_NOT_IMPLEMENTED);
    }
}

}  // namespace
