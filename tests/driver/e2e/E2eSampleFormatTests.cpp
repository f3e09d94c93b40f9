// 8-bit and float audio through the WaveRT filters of started UAC1 and UAC2 headsets. A client's
// 8-bit PCM is unsigned; a USB Type I PCM sample of one byte is signed and only the PCM8 format
// carries unsigned bytes, so the device gets the client's tone as signed samples where its setting
// is PCM and unchanged where it is PCM8, whichever of two such settings the stream picks; a
// recording gets the device's samples back in the client's form, and silence is each side's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "E2eHeadset.h"
#include "devices/DeviceFile.h"
#include "ks/WavTransfer.h"
#include "ExampleDeviceFiles.h"

namespace {

using e2e::StartedHeadset;

constexpr uint8_t kRenderEndpoint = 0x01;

struct EightBitRow {
    const char* device;
    bool signedRender;  // the render setting the stream selects carries signed samples
    bool signedCapture;
    uint8_t captureEndpoint;
};

// The stream selects the first render setting of the two: PCM8 or signed PCM as listed.
const EightBitRow kEightBitRows[] = {
    {"uac1-eight-bit-pcm-headset.json", true, true, 0x82},
    {"uac1-eight-bit-pcm8-headset.json", false, false, 0x82},
    {"uac1-eight-bit-pcm-then-pcm8-headset.json", true, true, 0x82},
    {"uac1-eight-bit-pcm8-then-pcm-headset.json", false, false, 0x82},
    {"uac2-eight-bit-pcm-headset.json", true, true, 0x83},
    {"uac2-eight-bit-pcm8-headset.json", false, false, 0x83},
    {"uac2-eight-bit-pcm-then-pcm8-headset.json", true, true, 0x83},
    {"uac2-eight-bit-pcm8-then-pcm-headset.json", false, false, 0x83},
};

// The render interface's (number 1) setting last selected for streaming, as the device read it.
const testbed::AlternateSetting* SelectedRenderSetting(testbed::UsbDeviceModel& device)
{
    uint16_t alternate = 0;
    for (const auto& entry : device.Log()) {
        if (entry.setup.requestType == 0x01 && entry.setup.request == 0x0B && entry.setup.index == 1 &&
            entry.setup.value != 0) {
            alternate = entry.setup.value;
        }
    }
    return device.Controls().Function().Setting(1, uint8_t(alternate));
}

std::string RowName(const ::testing::TestParamInfo<EightBitRow>& info)
{
    std::string name(info.param.device, std::strlen(info.param.device) - 5);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

WAVEFORMATEX Format(WORD tag, WORD channels, WORD bits)
{
    WAVEFORMATEX format = {};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = bits;
    format.nBlockAlign = WORD(channels * bits / 8);
    format.nAvgBytesPerSec = 48000 * format.nBlockAlign;
    return format;
}

// 0.2 s of a 1 kHz tone at half scale on both channels, unsigned as KS 8-bit PCM is.
std::vector<uint8_t> UnsignedTone()
{
    std::vector<uint8_t> data;
    for (int f = 0; f < 9600; ++f) {
        const auto value = uint8_t(128 + std::lround(63 * std::sin(2 * M_PI * 1000 * f / 48000.0)));
        data.insert(data.end(), {value, value});
    }
    return data;
}

class StartedFile {
public:
    explicit StartedFile(const char* name)
    {
        auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(name));
        EXPECT_TRUE(loaded.file) << loaded.error;
        if (loaded.file) {
            Headset = std::make_unique<StartedHeadset>(*loaded.file);
        }
    }
    std::unique_ptr<StartedHeadset> Headset;
};

class EightBitAudio : public ::testing::TestWithParam<EightBitRow> {};

// The device's samples are the client's tone, signed where the setting is PCM: a sample the client
// wrote as 128 + v reaches it as v. Before and after the tone the device gets its own silence.
TEST_P(EightBitAudio, TheDeviceGetsTheClientsToneInItsOwnSign)
{
    const EightBitRow& row = GetParam();
    StartedFile started(row.device);
    ASSERT_TRUE(started.Headset);
    StartedHeadset& headset = *started.Headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    ASSERT_NE(headset.Render(), nullptr);
    testbed::ks::WavAudio wav{Format(WAVE_FORMAT_PCM, 2, 8), UnsignedTone()};
    const auto result = testbed::ks::PlayWav(headset.Render(), wav);
    ASSERT_EQ(result.Status, STATUS_SUCCESS) << result.Error;
    const testbed::AlternateSetting* selected = SelectedRenderSetting(headset.Device());
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->alternate, 1);
    EXPECT_EQ(selected->format.unsignedBytes, !row.signedRender);

    std::vector<uint8_t> expected;
    for (uint8_t client : wav.Data) {
        expected.push_back(row.signedRender ? uint8_t(int8_t(client - 128)) : client);
    }
    const uint8_t silence = row.signedRender ? 0x00 : 0x80;
    const std::vector<uint8_t> heard = headset.Played(kRenderEndpoint).bytes;
    const auto first = std::search(heard.begin(), heard.end(), expected.begin(), expected.end());
    ASSERT_NE(first, heard.end()) << "the device did not get the tone in its setting's sign";
    const auto last = first + std::ptrdiff_t(expected.size());
    EXPECT_TRUE(std::all_of(heard.begin(), first, [&](uint8_t b) { return b == silence; }));
    EXPECT_TRUE(std::all_of(last, heard.end(), [&](uint8_t b) { return b == silence; }));
    // Half scale, no offset: the signed samples swing evenly about zero.
    const auto [low, high] = std::minmax_element(first, last, [&](uint8_t a, uint8_t b) {
        return row.signedRender ? int8_t(a) < int8_t(b) : a < b;
    });
    const int offset = row.signedRender ? 0 : 128;
    EXPECT_EQ((row.signedRender ? int(int8_t(*high)) : int(*high)) - offset, 63);
    EXPECT_EQ((row.signedRender ? int(int8_t(*low)) : int(*low)) - offset, -63);
}

// What the device sends arrives in the client's form: its signed samples offset by 0x80, its
// PCM8 samples as they are; the client's silence (the device's, and for packets it did not send)
// is 0x80 either way.
TEST_P(EightBitAudio, ARecordingHoldsTheDevicesSamplesInTheClientsForm)
{
    const EightBitRow& row = GetParam();
    StartedFile started(row.device);
    ASSERT_TRUE(started.Headset);
    StartedHeadset& headset = *started.Headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    ASSERT_NE(headset.Capture(), nullptr);
    auto& endpoints = headset.Device().Endpoints();
    endpoints.SetSignal(row.captureEndpoint, testbed::Signal::Tone(1000, 0.5));
    testbed::ks::WavAudio audio;
    auto result = testbed::ks::RecordWav(headset.Capture(), 100, &audio);
    ASSERT_EQ(result.Status, STATUS_SUCCESS) << result.Error;
    ASSERT_EQ(audio.Format.wBitsPerSample, 8);

    std::vector<uint8_t> sent = endpoints.Recorded(row.captureEndpoint).bytes;
    for (uint8_t& b : sent) {
        b = row.signedCapture ? uint8_t(int8_t(b) + 128) : b;
    }
    const auto sound = std::find_if(audio.Data.begin(), audio.Data.end(), [](uint8_t b) { return b != 0x80; });
    ASSERT_LT(sound - audio.Data.begin(), 48) << "more than a millisecond of leading silence";
    EXPECT_NE(std::search(sent.begin(), sent.end(), sound, audio.Data.end()), sent.end())
        << "the recording is not what the device sent";

    endpoints.SetSignal(row.captureEndpoint, testbed::Signal::Silence());
    endpoints.MissPackets(row.captureEndpoint, {endpoints.Tally(row.captureEndpoint).packets + 20});
    result = testbed::ks::RecordWav(headset.Capture(), 100, &audio);
    ASSERT_EQ(result.Status, STATUS_SUCCESS) << result.Error;
    EXPECT_TRUE(std::all_of(audio.Data.begin(), audio.Data.end(), [](uint8_t b) { return b == 0x80; }));
}

INSTANTIATE_TEST_SUITE_P(SignedAndPcm8Settings, EightBitAudio, ::testing::ValuesIn(kEightBitRows), RowName);

// A float headset's filters take a client's float audio bit-exact and record float audio: the
// capture pin's preferred format is the float one it grants.
TEST(E2eFloatAudio, PlaysAndRecordsIeeeFloat)
{
    StartedFile started("uac1-float-headset.json");
    ASSERT_TRUE(started.Headset);
    StartedHeadset& headset = *started.Headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    testbed::ks::WavAudio wav{Format(WAVE_FORMAT_IEEE_FLOAT, 2, 32), {}};
    for (int f = 0; f < 4800; ++f) {
        const float value = float(0.25 * std::sin(2 * M_PI * 1000 * f / 48000.0));
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        for (int c = 0; c < 2; ++c) {
            wav.Data.insert(wav.Data.end(), bytes, bytes + 4);
        }
    }
    const auto played = testbed::ks::PlayWav(headset.Render(), wav);
    ASSERT_EQ(played.Status, STATUS_SUCCESS) << played.Error;
    const std::vector<uint8_t> heard = headset.Played(kRenderEndpoint).bytes;
    EXPECT_NE(std::search(heard.begin(), heard.end(), wav.Data.begin() + 8, wav.Data.end()), heard.end());

    headset.Device().Endpoints().SetSignal(0x82, testbed::Signal::Tone(1000, 0.5));
    testbed::ks::WavAudio audio;
    const auto recorded = testbed::ks::RecordWav(headset.Capture(), 100, &audio);
    ASSERT_EQ(recorded.Status, STATUS_SUCCESS) << recorded.Error;
    EXPECT_EQ(audio.Format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    const std::vector<uint8_t> sent = headset.Device().Endpoints().Recorded(0x82).bytes;
    const auto sound =
        std::find_if(audio.Data.begin(), audio.Data.end(), [](uint8_t b) { return b != 0; }) - audio.Data.begin();
    ASSERT_LT(sound, 4 * 48);
    const auto from = audio.Data.begin() + sound / 4 * 4;
    EXPECT_NE(std::search(sent.begin(), sent.end(), from, audio.Data.end()), sent.end());
}

} // namespace
