// The second build's feature controls on a UAC2 headset: CUR and RANGE levels, the first
// subrange, units without a mute, and the vendor gain control with its linear gain table.
#include <gtest/gtest.h>

#include <cmath>

#include "FeatureControlTestSupport.h"
#include "builds/Korvel_Tamsin/FeatureControls.h"
#include "uac1/Uac1HalFixture.h"
#include "uac2/Uac2DescriptorBuilder.h"
#include "uac2/Uac2TestSupport.h"

namespace {

using namespace uac2test;
using uac1test::Uac1HalFixture;
using Packet = testbed::SetupPacket;
using feature_test::Query;

std::vector<UnitInterface*> ControlsOf(Uac1HalFixture& device, ULONG featureUnit) {
    return feature_test::ControlsOf(device.HalObject(), featureUnit);
}

UnitInterface* ControlOf(Uac1HalFixture& device, ULONG featureUnit, ULONG type, size_t n = 0) {
    return feature_test::ControlOf(device.HalObject(), featureUnit, type, n);
}

// A vendor block on feature unit 2 that gives its master the gain control (selector 0x82),
// ranging -60..0 dB.
void ScriptGain(Uac1HalFixture& device) {
    std::vector<uint8_t> block(22);
    block[16] = 22;
    block[18] = 0x0C;
    Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0x0010 && (s.index >> 8) == 2; },
           {22, 0});
    Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0 && (s.index >> 8) == 2; }, block);
    Answer(device, [](const Packet& s) { return s.request == 0x02 && s.value == 0x8200; },
           {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
    Answer(device, [](const Packet& s) { return (s.requestType & 0x80) != 0 && s.request == 0x01 && s.value == 0x8200; },
           {0, 0});
}

TEST(SecondBuildUac2FeatureControls, VolumeTakesItsRangeFromTheFirstSubrangeAndMapsEveryChannel) {
    Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
    // Two subranges: -60..0 dB in 1 dB steps, then one the control ignores.
    Answer(device, [](const Packet& s) { return s.request == 0x02 && (s.value >> 8) == 2; },
           {2, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01});
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    auto* volume = Query<VolumeInterface>(ControlOf(device, 2, kUnitVolume), IID_VolumeInterface);
    ASSERT_NE(volume, nullptr);
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(volume->GetVolumeRange(&maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(minimum, -60 * 65536);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(step, 65536);
    ULONG channels = 0;
    ASSERT_EQ(volume->GetNumOfSupportVolumeChannel(&channels), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u) << "both channels; the master beside them is the device's";
    ASSERT_EQ(volume->SetVolumeValue(1, -80 * 65536), STATUS_SUCCESS);
    const auto stored = device.Controls().Current(0x0200, 0x0202);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::vector<uint8_t>{0x00, 0xC4})) << "clamped to the minimum";
}

TEST(SecondBuildUac2FeatureControls, AUnitWithoutMuteStartsWithTheControlsItHas) {
    Uac1HalFixture device(Uac2DescriptorBuilder()
                              .ClockSource(10)
                              .InputTerminal(1, 0x0101, 10, 2)
                              .FeatureUnit(2, 1, {kVolume, 0, 0})
                              .OutputTerminal(3, 0x0302, 2, 10)
                              .Streaming(1, 1, 2, {{2, 16}})
                              .Build(),
                          Uac2Options());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    const auto controls = ControlsOf(device, 2);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0]->GetUnitType(), ULONG(kUnitVolume));
}

// The headset of HeadsetBuilder with other controls on the render feature unit.
std::vector<uint8_t> HeadsetWithRenderControls(std::initializer_list<uint32_t> controls) {
    return Uac2DescriptorBuilder()
        .ClockSource(10)
        .InputTerminal(1, 0x0101, 10, 2)
        .FeatureUnit(2, 1, controls)
        .OutputTerminal(3, 0x0302, 2, 10)
        .Streaming(1, 1, 2, {{2, 16}})
        .Build();
}

size_t ClassSets(Uac1HalFixture& device) {
    size_t sets = 0;
    for (const auto& request : device.Device().Log()) sets += request.setup.requestType == 0x21 ? 1 : 0;
    return sets;
}

// A read-only control (bit pair 01) is never written: the start's restore skips it and a set
// fails without a request, while the device's value still reads.
TEST(SecondBuildUac2FeatureControls, AReadOnlyControlIsNeverWritten) {
    constexpr uint32_t kReadOnlyMute = 0x1, kReadOnlyVolume = 0x4;
    Uac1HalFixture device(
        HeadsetWithRenderControls({0, kReadOnlyMute | kReadOnlyVolume, kReadOnlyMute | kReadOnlyVolume}),
        Uac2Options());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(ClassSets(device), 0u) << "the restore sent nothing";
    auto* mute = Query<OnOffInterface>(ControlOf(device, 2, kUnitMute), IID_OnOffInterface);
    auto* volume = Query<VolumeInterface>(ControlOf(device, 2, kUnitVolume), IID_VolumeInterface);
    ASSERT_NE(mute, nullptr);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(mute->SetOnOffValue(0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(volume->SetVolumeValue(1, -10 * 65536), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ClassSets(device), 0u);
    UCHAR muted = 7;
    EXPECT_EQ(mute->GetOnOffValue(0, &muted), STATUS_SUCCESS);
    EXPECT_EQ(muted, 0);
}

// Automatic gain declared on the master alone is one channel, sent to the master only: a device
// stalls the channels whose bmaControls lack it.
TEST(SecondBuildUac2FeatureControls, AutomaticGainReachesOnlyTheChannelsThatDeclareIt) {
    constexpr uint32_t kAgc = 0x3 << 12;
    Uac1HalFixture device(HeadsetWithRenderControls({kAgc, kMuteVolume, kMuteVolume}), Uac2Options());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    auto* agc = Query<OnOffInterface>(ControlOf(device, 2, kUnitAgc), IID_OnOffInterface);
    ASSERT_NE(agc, nullptr);
    ULONG channels = 0;
    ASSERT_EQ(agc->GetNumOfSupportOnOffChannel(&channels), STATUS_SUCCESS);
    EXPECT_EQ(channels, 1u);
    ASSERT_EQ(agc->SetOnOffValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(device.Controls().Current(0x0200, 0x0700), std::vector<uint8_t>{1});
    for (const auto& request : device.Device().Log()) {
        const Packet& setup = request.setup;
        if (setup.requestType == 0x21 && (setup.value >> 8) == 7) {
            EXPECT_EQ(setup.value & 0xFF, 0) << "master only";
        }
    }
}

TEST(SecondBuildUac2FeatureControls, TheGainControlHoldsALinearGainPerChannelAndScalesTheAudio) {
    Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
    ScriptGain(device);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Of the unit's two volume-type controls, the gain control is the one that processes audio.
    UnitInterface* unit = ControlOf(device, 2, kUnitVolume, 0);
    if (Query<DspUnitInterface>(unit, IID_DspUnitInterface) == nullptr) unit = ControlOf(device, 2, kUnitVolume, 1);
    auto* dsp = Query<DspUnitInterface>(unit, IID_DspUnitInterface);
    auto* volume = Query<VolumeInterface>(unit, IID_VolumeInterface);
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(volume, nullptr);
    auto* gain = static_cast<FeatureGainControl*>(volume);
    EXPECT_NEAR(gain->GainOf(0), 1.0f, 1e-4f) << "0 dB read at start";

    struct Case {
        const char* What;
        LONG Level;
        float Gain;
    };
    const Case cases[] = {
        {"-6.0206 dB", LONG(std::lround(-6.0206 * 65536)), 0.5f},
        {"below the range", -90 * 65536, 0.001f},
        {"minus infinity", LONG(0x80000000), 0.0f},
    };
    // The table power function is accurate to a few parts in a thousand.
    for (const Case& c : cases) {
        ASSERT_EQ(volume->SetVolumeValue(0, c.Level), STATUS_SUCCESS) << c.What;
        EXPECT_NEAR(gain->GainOf(0), c.Gain, 0.005f * c.Gain + 1e-6f) << c.What;
    }

    ASSERT_EQ(volume->SetVolumeValue(0, LONG(std::lround(-6.0206 * 65536))), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.nChannels = 2;
    std::vector<float> left(4, 0.8f), right(4, 0.8f);
    float* buffers[] = {left.data(), right.data()};
    ASSERT_EQ(dsp->Process(&format, buffers, 4), STATUS_SUCCESS);
    EXPECT_NEAR(left[0], 0.8f * gain->GainOf(0), 1e-6f);
    EXPECT_NEAR(left[0], 0.4f, 0.002f);
    EXPECT_FLOAT_EQ(right[0], 0.8f) << "a channel without a gain of its own passes";

    // A refused level still changes the gain the caller asked for.
    device.Device().Script({.match = [](const Packet& s) { return s.requestType == 0x21 && s.value == 0x8200; }});
    EXPECT_EQ(volume->SetVolumeValue(0, -20 * 65536), STATUS_SUCCESS);
    EXPECT_NEAR(gain->GainOf(0), 0.1f, 0.0005f);
}

}  // namespace
