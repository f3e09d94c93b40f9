// Playing through the WaveRT filter of a started UAC1 headset: the format the client opened
// selects the device's alternate setting and rate, packets carry its frames, the pin steps
// through its states with positions and packet counts, and a start the device refuses leaves
// nothing behind.
#include <gtest/gtest.h>

#include <algorithm>

#include <testing/platform.h>

#include "E2eHeadset.h"
#include "ks/KsClient.h"
#include "ks/WavTransfer.h"

namespace {

using e2e::StartedHeadset;
using testbed::ks::WaveRTClient;

// The interface number that render alternate settings are selected on, matched against the setup
// index both when reading the log and in the stall script.
constexpr uint8_t kRenderInterface = 1;

// Derives the block size and byte rate from the other fields: Pcm(2, 48000, 16) gives nBlockAlign
// 4 and nAvgBytesPerSec 192000, while cbSize stays 0 from the zeroing.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// Byte i is (i * 13 + 1) mod 256, so byte 0 is 1; a search for the first nonzero byte the device
// got therefore lands exactly on the tone's start.
std::vector<uint8_t> Tone(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return data;
}

// Plays for the given time, keeping the buffer full.
void Play(WaveRTClient& client, const std::vector<uint8_t>& audio, size_t* offset, LONGLONG ms)
{
    // Each step moves the clock 1 ms and writes as much of the rest as the client takes; offset
    // carries over between calls, so a second Play continues the same audio, and once it is used
    // up each write is of zero bytes.
    for (LONGLONG i = 0; i < ms; ++i) {
        platform::AdvanceMs(1);
        *offset += client.Write(audio.data() + *offset, audio.size() - *offset);
    }
}

// Returns 0 when the stream lacks the output-stream interface, so a 0 here can also mean that; the
// status of GetPacketCount is not checked.
uint64_t PacketCount(WaveRTClient& client)
{
    IMiniportWaveRTOutputStream* output = nullptr;
    if (!NT_SUCCESS(client.Pin().Stream()->QueryInterface(IID_IMiniportWaveRTOutputStream,
                                                            reinterpret_cast<PVOID*>(&output)))) {
        return 0;
    }
    ULONG count = 0;
    output->GetPacketCount(&count);
    output->Release();
    return count;
}

// The sampling frequency last set on the render endpoint (3 bytes, little-endian).
ULONG LastRateSet(const testbed::UsbDeviceModel& device)
{
    // Later matching entries overwrite earlier ones and 0 means none was logged; the bytes 0x80
    // 0xBB 0x00 combine to 0xBB80, which is 48000.
    ULONG rate = 0;
    for (const auto& entry : device.Log()) {
        if (entry.setup.requestType == 0x22 && entry.setup.request == 0x01 && entry.setup.value == 0x0100 &&
            entry.setup.index == e2e::kRenderEndpoint && entry.data.size() == 3) {
            rate = entry.data[0] | entry.data[1] << 8 | entry.data[2] << 16;
        }
    }
    return rate;
}

std::vector<uint16_t> AlternatesSelected(const testbed::UsbDeviceModel& device, uint8_t interfaceNumber)
{
    // Keeps every matching selection in log order, the return to 0 included, so a stream that
    // starts and stops yields {alternate, 0}.
    std::vector<uint16_t> alternates;
    for (const auto& entry : device.Log()) {
        if (entry.setup.requestType == 0x01 && entry.setup.request == 0x0B && entry.setup.index == interfaceNumber) {
            alternates.push_back(entry.setup.value);
        }
    }
    return alternates;
}

// The device got silence, then exactly the audio, then silence.
void ExpectBitExact(const std::vector<uint8_t>& audio, const std::vector<uint8_t>& recorded)
{
    const auto first = std::find_if(recorded.begin(), recorded.end(), [](uint8_t b) { return b != 0; });
    // The leading zero bytes count as the device's silence before the audio.
    const size_t lead = static_cast<size_t>(first - recorded.begin());
    // This is asserted first so that the comparisons below never read past the end of the
    // recording.
    ASSERT_GE(recorded.size() - lead, audio.size()) << "the device got " << recorded.size() - lead << " bytes";
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), first));
    EXPECT_TRUE(std::all_of(first + static_cast<std::ptrdiff_t>(audio.size()), recorded.end(),
                            [](uint8_t b) { return b == 0; }));
}

struct FormatCase {
    const char* What;
    WAVEFORMATEX Format;
    uint16_t Alternate;
    // A steady 44.1 kHz stream moves 44.1 frames per millisecond, hence packets of 44 or 45
    // frames.
    std::vector<ULONG> FramesPerPacket;  // the sizes a steady stream uses
};

class E2eRenderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(E2eRenderFormats, APlayedWavReachesTheDeviceBitExactInItsSettingAndRate)
{
    const FormatCase& c = GetParam();
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    testbed::ks::WavAudio wav;
    wav.Format = c.Format;
    // This is 0.3 s rounded down to whole frames: 192000 * 3 / 10 = 57600, and for 24-bit at 44.1
    // kHz 264600 * 3 / 10 = 79380, which is exactly 13230 frames of 6 bytes.
    wav.Data = Tone(c.Format.nAvgBytesPerSec * 3 / 10 / c.Format.nBlockAlign * c.Format.nBlockAlign);
    const auto result = testbed::ks::PlayWav(headset.Render(), wav);
    ASSERT_EQ(result.Status, STATUS_SUCCESS) << result.Error;
    EXPECT_EQ(result.Bytes, wav.Data.size());

    // Exactly one start and one stop: the case's setting is selected when playing begins and
    // setting 0 when it ends.
    EXPECT_EQ(AlternatesSelected(headset.Device(), kRenderInterface), (std::vector<uint16_t>{c.Alternate, 0}));
    EXPECT_EQ(LastRateSet(headset.Device()), c.Format.nSamplesPerSec);
    const testbed::EndpointRecord played = headset.Played();
    ExpectBitExact(wav.Data, played.bytes);
    ASSERT_GE(played.packetBytes.size(), 250u);
    // The first ten packets are skipped, and every later one must hold whole frames in one of the
    // case's steady sizes.
    for (size_t i = 10; i < 250; ++i) {
        ASSERT_EQ(played.packetBytes[i] % c.Format.nBlockAlign, 0u) << "packet " << i;
        const ULONG frames = played.packetBytes[i] / c.Format.nBlockAlign;
        ASSERT_NE(std::find(c.FramesPerPacket.begin(), c.FramesPerPacket.end(), frames), c.FramesPerPacket.end())
            << "packet " << i << ": " << frames << " frames";
    }
}

const FormatCase kFormats[] = {
    {"16-bit at 48 kHz", Pcm(2, 48000, 16), 1, {48}},
    {"16-bit at 44.1 kHz", Pcm(2, 44100, 16), 1, {44, 45}},
    {"24-bit at 48 kHz", Pcm(2, 48000, 24), 2, {48}},
    {"24-bit at 44.1 kHz", Pcm(2, 44100, 24), 2, {44, 45}},
};

INSTANTIATE_TEST_SUITE_P(DeclaredFormats, E2eRenderFormats, ::testing::ValuesIn(kFormats));

TEST(E2eRender, TheStateSequenceStartsAndStopsTheDevicesStream)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    const WAVEFORMATEX format = Pcm(2, 48000, 16);
    WaveRTClient client(headset.Render(), false);
    ASSERT_EQ(client.Open(format, 40), STATUS_SUCCESS);
    const std::vector<uint8_t> audio = Tone(format.nAvgBytesPerSec * 2);
    // The buffer is filled before any state change, so the stream has audio the moment it runs.
    size_t offset = client.Write(audio.data(), audio.size());
    const auto packets = [&headset] { return headset.Played().packetBytes.size(); };

    ASSERT_EQ(client.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(client.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    platform::AdvanceMs(50);
    EXPECT_EQ(packets(), 0u) << "paused: nothing reaches the device";
    EXPECT_EQ(PacketCount(client), 0u);

    ASSERT_EQ(client.Run(), STATUS_SUCCESS);
    Play(client, audio, &offset, 200);
    const uint64_t played = client.Completed();
    // Two notifications per 40 ms buffer: one packet every 20 ms.
    EXPECT_NEAR(double(PacketCount(client)), 200.0 / 20, 2.0);
    // 200 ms at 192000 bytes a second is 38400 bytes, with 10 ms (1920 bytes) allowed either way.
    EXPECT_NEAR(double(played), 200.0 * format.nAvgBytesPerSec / 1000, 10.0 * format.nAvgBytesPerSec / 1000);

    ASSERT_EQ(client.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const size_t packetsAtPause = packets();
    KSAUDIO_POSITION paused = {};
    ASSERT_EQ(client.Pin().Stream()->GetPosition(&paused), STATUS_SUCCESS);
    platform::AdvanceMs(100);
    EXPECT_EQ(packets(), packetsAtPause);
    KSAUDIO_POSITION still = {};
    ASSERT_EQ(client.Pin().Stream()->GetPosition(&still), STATUS_SUCCESS);
    EXPECT_EQ(still.PlayOffset, paused.PlayOffset) << "a paused stream holds its position";

    ASSERT_EQ(client.Run(), STATUS_SUCCESS);
    Play(client, audio, &offset, 100);
    // Device packets arrive about one per millisecond, unlike the pin's 20 ms packet count, so 100
    // ms of running adds more than 80.
    EXPECT_GT(packets(), packetsAtPause + 80);
    EXPECT_GT(client.Completed(), played);

    ASSERT_EQ(client.Stop(), STATUS_SUCCESS);
    KSAUDIO_POSITION stopped = {};
    ASSERT_EQ(client.Pin().Stream()->GetPosition(&stopped), STATUS_SUCCESS);
    // STOP resets both the play position and the packet count to zero.
    EXPECT_EQ(stopped.PlayOffset, 0u);
    EXPECT_EQ(PacketCount(client), 0u);
}

TEST(E2eRender, AStartTheDeviceRefusesLeavesThePinPausedAndRunsOnceItAccepts)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    const WAVEFORMATEX format = Pcm(2, 48000, 16);
    auto& device = headset.Device();
    // Matches only selections of a nonzero setting on the render interface, so the return to
    // setting 0 is answered normally.
    const auto setInterface = [](const testbed::SetupPacket& setup) {
        return setup.requestType == 0x01 && setup.request == 0x0B && setup.index == kRenderInterface &&
               setup.value != 0;
    };
    // The device stalls a matching request, so the pin's first RUN cannot select its streaming
    // setting.
    device.Script({setInterface, testbed::RequestScript::Action::Stall, {}, 0, 1});
    {
        WaveRTClient client(headset.Render(), false);
        ASSERT_EQ(client.Open(format, 40), STATUS_SUCCESS);
        EXPECT_FALSE(NT_SUCCESS(client.Run()));
        EXPECT_EQ(client.Pin().State(), KSSTATE_PAUSE);
        platform::AdvanceMs(50);
        EXPECT_TRUE(headset.Played().packetBytes.empty());
        // The refused start leaves the interface on setting 0.
        EXPECT_EQ(device.AlternateSetting(kRenderInterface), 0);

        // The refusal left no client behind on the USB stream: the next RUN streams.
        ASSERT_EQ(client.Run(), STATUS_SUCCESS);
        const std::vector<uint8_t> audio = Tone(format.nAvgBytesPerSec);
        size_t offset = 0;
        Play(client, audio, &offset, 50);
        EXPECT_GT(headset.Played().packetBytes.size(), 30u);
    }
    // Once the client is destroyed, the interface is back on setting 0.
    EXPECT_EQ(device.AlternateSetting(kRenderInterface), 0);
}

} // namespace

namespace {

// Eight channels of 32-bit samples at 192 kHz on a high-speed headset: 6,144,000 bytes a second,
// where a 32-bit product of elapsed time and byte rate would wrap within one URB.
std::vector<uint8_t> WideHighSpeedConfiguration()
{
    using namespace uac1test;
    // One streaming setting of eight channels of 32-bit samples at 192 kHz, so the byte rate is at
    // its largest.
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 8).FeatureUnit(2, 1, {Mute}).OutputTerminal(3, 0x0301, 2)
        .AsInterface(1, 0)
        .AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(8, 4, 32, {192000}).IsoEndpoint(0x01, 800, 0x81)
        .Build();
}

TEST(E2eRender, PositionsKeepPaceAtAHighByteRate)
{
    StartedHeadset headset(WideHighSpeedConfiguration(), true);
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    const WAVEFORMATEX format = Pcm(8, 192000, 32);
    // 8 channels * 4 bytes * 192000 frames per second = 6,144,000 bytes a second.
    ASSERT_EQ(format.nAvgBytesPerSec, 6144000u);
    WaveRTClient client(headset.Render(), false);
    ASSERT_EQ(client.Open(format, 50), STATUS_SUCCESS);
    const std::vector<uint8_t> audio = Tone(format.nAvgBytesPerSec);
    size_t offset = client.Write(audio.data(), audio.size());
    ASSERT_EQ(client.Run(), STATUS_SUCCESS);
    // This is 6144 bytes per millisecond.
    const ULONG bytesPerMs = format.nAvgBytesPerSec / 1000;
    uint64_t last = 0;
    for (int ms = 1; ms <= 300; ++ms) {
        platform::AdvanceMs(1);
        offset += client.Write(audio.data() + offset, audio.size() - offset);
        // Between completions the position is estimated from the clock: never backwards, never
        // further than the elapsed time allows.
        ASSERT_GE(client.Completed(), last) << ms << " ms";
        // A 1 ms step may add at most 12 ms of bytes (73728), which bounds the jump when a
        // completion lands; a wrapped product would exceed it or go backwards.
        ASSERT_LE(client.Completed() - last, uint64_t(12) * bytesPerMs) << ms << " ms";
        last = client.Completed();
    }
    // 300 ms is 1,843,200 bytes, with 20 ms allowed either way.
    EXPECT_NEAR(double(client.Completed()), 300.0 * bytesPerMs, 20.0 * bytesPerMs);
}

} // namespace
