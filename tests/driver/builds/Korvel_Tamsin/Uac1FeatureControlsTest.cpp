// The second build's feature controls on a UAC1 headset: one unit per control, channel maps,
// the wire forms of levels, clamping, refusals, persistence and the selectors it leaves out.
#include <gtest/gtest.h>

#include <testing/io.h>
#include <testing/registry.h>

#include "FeatureControlInterface.h"
#include "UnitInterfaces.h"
#include "uac1/Uac1DriverFixture.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac1test;

constexpr uint16_t kUnit2Index = 0x0200;  // wIndex: feature unit 2, interface 0

std::vector<uint8_t> Headset(std::initializer_list<uint32_t> entries, uint8_t controlSize = 1) {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, entries, controlSize).OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute, 0}).OutputTerminal(6, 0x0101, 5)
        .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 192)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 96)
        .Build();
}

// The feature unit's engine-side units; the caller does not release them.
std::vector<UnitInterface*> ControlsOf(Uac1HalFixture& device, ULONG featureUnit) {
    CUSBUnit* unit = nullptr;
    std::vector<UnitInterface*> controls;
    if (!NT_SUCCESS(device.HalObject()->GetUsbUnitById(featureUnit, &unit))) return controls;
    ULONG count = 0;
    unit->GetSourceUnitCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        UnitInterface* control = nullptr;
        if (NT_SUCCESS(unit->GetSourceUnit(i, &control))) controls.push_back(control);
    }
    return controls;
}

UnitInterface* ControlOf(Uac1HalFixture& device, ULONG featureUnit, ULONG type) {
    for (UnitInterface* control : ControlsOf(device, featureUnit)) {
        if (control->GetUnitType() == type) return control;
    }
    return nullptr;
}

template <typename Interface>
Interface* Query(UnitInterface* unit, const GUID& iid) {
    PVOID out = nullptr;
    EXPECT_EQ(unit->QueryInterface(iid, &out), STATUS_SUCCESS);
    static_cast<Interface*>(out)->Release();  // the HAL keeps the unit
    return static_cast<Interface*>(out);
}

// "Unit07_ 2_0": unit 7, type value 2, channel 0.
std::u16string ValueName(ULONG unitId, ULONG typeValue, ULONG channel) {
    char text[24];
    snprintf(text, sizeof(text), "Unit%02u_%2u_%u", unsigned(unitId), unsigned(typeValue), unsigned(channel));
    return std::u16string(text, text + strlen(text));
}

std::vector<uint8_t> Word(int16_t value) { return {uint8_t(value), uint8_t(uint16_t(value) >> 8)}; }

TEST(SecondBuildUac1FeatureControls, MuteMapsTheDeviceChannelsThatHaveItInEitherControlSize) {
    for (uint8_t controlSize : {1, 2}) {
        SCOPED_TRACE(controlSize);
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
        EXPECT_EQ(device.Controls().Current(kUnit2Index, 0x0101), std::vector<uint8_t>{1});
        EXPECT_EQ(device.Controls().Current(kUnit2Index, 0x0102), std::vector<uint8_t>{1});
        EXPECT_EQ(mute->SetOnOffValue(2, 1), STATUS_INVALID_PARAMETER);
    }
}

TEST(SecondBuildUac1FeatureControls, MuteAndVolumeBecomeTwoUnitsWithConsecutiveIds) {
    Uac1HalFixture device(Headset({0, Mute | Volume, Mute | Volume}));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    UnitInterface* mute = ControlOf(device, 2, kUnitMute);
    UnitInterface* volume = ControlOf(device, 2, kUnitVolume);
    ASSERT_NE(mute, nullptr);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->GetUnitId(), mute->GetUnitId() + 1);
    EXPECT_EQ(ControlsOf(device, 2).size(), 2u);

}

TEST(SecondBuildUac1FeatureControls, LevelsTravelIn256thsOfADecibelAndClampIntoTheDevicesRange) {
    Uac1HalFixture device(Headset({0, Volume, Volume}));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    auto* volume = Query<VolumeInterface>(ControlOf(device, 2, kUnitVolume), IID_VolumeInterface);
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
    const Case cases[] = {
        {"-1.5 dB", -98304, int16_t(0xFE80)},
        {"below the minimum", -70 * 65536, -60 * 256},
        {"minus infinity", LONG(0x80000000), -60 * 256},
        {"above the maximum", 6 * 65536, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(volume->SetVolumeValue(1, c.Requested), STATUS_SUCCESS) << c.What;
        EXPECT_EQ(device.Controls().Current(kUnit2Index, 0x0202), Word(c.Wire)) << c.What;
    }
}

class SecondBuildFeatureControlValues : public Uac1DriverTest {
protected:
    UnitInterface* Control(ULONG featureUnit, ULONG type) {
        CUSBUnit* unit = nullptr;
        EXPECT_EQ(Hal()->GetUsbUnitById(featureUnit, &unit), STATUS_SUCCESS);
        ULONG count = 0;
        unit->GetSourceUnitCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            UnitInterface* control = nullptr;
            if (NT_SUCCESS(unit->GetSourceUnit(i, &control)) && control->GetUnitType() == type) return control;
        }
        return nullptr;
    }
    OnOffInterface* MuteOf(ULONG featureUnit) {
        UnitInterface* unit = Control(featureUnit, kUnitMute);
        return unit != nullptr ? Query<OnOffInterface>(unit, IID_OnOffInterface) : nullptr;
    }
    std::vector<uint8_t> Stored(const std::u16string& name) const {
        const auto value =
            platform::GetRegistryValue(platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings", name);
        return value ? value->data : std::vector<uint8_t>{};
    }
    // The driver is unloaded and loaded again on the same device, which forgot its values.
    void Restart() {
        ASSERT_EQ(pnp->RemoveDevice(), STATUS_SUCCESS);
        pnp->UnloadDriver();
        ASSERT_EQ(pnp->LoadDriver(), STATUS_SUCCESS);
        for (uint16_t value : {0x0101, 0x0102}) ASSERT_TRUE(model->Controls().SetCurrent(kUnit2Index, value, {0}));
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
    ASSERT_NE(renderMute, captureMute);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(0, 1), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(1, 0), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(5)->SetOnOffValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Stored(ValueName(renderMute, 0, 0)), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(renderMute, 0, 1)), std::vector<uint8_t>{0});
    EXPECT_EQ(Stored(ValueName(captureMute, 0, 0)), std::vector<uint8_t>{1});
    EXPECT_TRUE(Stored(u"0").empty()) << "nothing under the bare channel index";

    // A type change names the values by the new type value.
    auto* typeChange = Query<TypeChangeInterface>(Control(2, kUnitMute), IID_TypeChangeInterface);
    ASSERT_EQ(typeChange->NotifyTypeChange(2, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(MuteOf(2)->SetOnOffValue(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(Stored(ValueName(renderMute, 2, 1)), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(renderMute, 0, 1)), std::vector<uint8_t>{0});

    Restart();
    ASSERT_EQ(Control(2, kUnitMute)->GetUnitId(), renderMute);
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
    model->Script({.match = [](const testbed::SetupPacket& s) { return s.requestType == 0x21; }});
    EXPECT_EQ(MuteOf(2)->SetOnOffValue(0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(volume->SetVolumeValue(0, -30 * 65536), STATUS_UNSUCCESSFUL);
    model->ClearScripts();
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0101), std::vector<uint8_t>{0});
    EXPECT_NE(Stored(ValueName(muteId, 0, 0)), std::vector<uint8_t>{1});
    EXPECT_EQ(Stored(ValueName(volumeId, 0, 0)), storedLevel);
    EXPECT_EQ(storedLevel, (std::vector<uint8_t>{0x00, 0x00, 0xEC, 0xFF}));
    ASSERT_TRUE(model->Controls().SetCurrent(kUnit2Index, 0x0201, Word(0)));
    ASSERT_EQ(Control(2, kUnitVolume)->RestoreValues(), STATUS_SUCCESS);
    EXPECT_EQ(model->Controls().Current(kUnit2Index, 0x0201), Word(-20 * 256)) << "the level before the refusal";
}

TEST(SecondBuildUac1FeatureControls, SelectorsWithoutAControlFailTheStart) {
    for (uint32_t control : {Bass, Mid, Treble, Loudness}) {
        SCOPED_TRACE(control);
        Uac1HalFixture device(Headset({0, Mute | control, Mute | control}, 2));
        EXPECT_EQ(device.Start(), STATUS_NOT_IMPLEMENTED);
    }
}

}  // namespace
