// UAC1 streams on a streaming virtual headset: render packets paced by the device's feedback,
// capture with packets the device did not send.
#include <gtest/gtest.h>

#include <numeric>
#include <atomic>
#include <cstring>
#include <testing/platform.h>
#include <thread>

#include "StreamClient.h"
#include "Uac1HalFixture.h"

namespace {

using namespace uac1test;


WAVEFORMATEXTENSIBLE Pcm(ULONG rate, USHORT channels, ULONG mask) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.nBlockAlign = USHORT(2 * channels);
    format.Format.nAvgBytesPerSec = rate * 2 * channels;
    format.Format.wBitsPerSample = 16;
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = mask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// The engine's stream interface; the HAL keeps the engine alive.
StreamEngineInterface* StreamOf(Uac1HalFixture& device, ULONG engine) {
    StreamEngineBaseInterface* base = nullptr;
    EXPECT_EQ(device.Hal()->GetStreamEngine(engine, &base), STATUS_SUCCESS);
    PVOID stream = nullptr;
    EXPECT_EQ(base->QueryInterface(IID_StreamEngineInterface, &stream), STATUS_SUCCESS);
    static_cast<StreamEngineInterface*>(stream)->Release();
    return static_cast<StreamEngineInterface*>(stream);
}

struct PacingCase {
    const char* What;
    ULONG Rate;
    double DeviceRate;
    ULONG FramesPerSecond;  // once the feedback is in
};

class Uac1RenderStream : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Uac1RenderStream, PacketSizesFollowTheFeedback) {
    const PacingCase& c = GetParam();
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    device.Device().Endpoints().SetFeedbackRate(0x81, c.DeviceRate);
    {
        RunningClient client(StreamOf(device, 0), Pcm(c.Rate, 2, 0x3), 4);
        ASSERT_EQ(client.Status, STATUS_SUCCESS) << c.What;
        platform::AdvanceMs(1200);
        EXPECT_GT(client.Log.Pulls, 100u);
    }
    const std::vector<uint32_t> packets = device.Device().Endpoints().Recorded(0x01).packetBytes;
    ASSERT_GE(packets.size(), 1100u) << c.What;
    EXPECT_GT(device.Device().Endpoints().CompletedUrbs(0x81), 50u);
    // The last whole second of packets carries what the device consumes.
    EXPECT_EQ(Frames(packets, 100, 1000, 4), c.FramesPerSecond) << c.What;
    for (size_t i = 100; i < 1100; ++i) {
        const ULONG frames = packets[i] / 4;
        ASSERT_TRUE(frames == c.Rate / 1000 || frames == c.Rate / 1000 + 1 || frames == c.Rate / 1000 - 1)
            << c.What << " packet " << i << ": " << frames;
    }
}

const PacingCase kPacing[] = {
    {"48 kHz device exact", 48000, 48000.0, 48000},
    {"48 kHz device slow", 48000, 47995.0, 47994},
    {"44.1 kHz with the truncated 44.1 value", 44100, 44097.66, 44100},
    {"44.1 kHz device fast", 44100, 44130.0, 44129},
};

INSTANTIATE_TEST_SUITE_P(Rates, Uac1RenderStream, ::testing::ValuesIn(kPacing));

TEST(Uac1CaptureStream, MissingPacketsBecomeOneFrameMoreOfSilenceAndTheRestArrivesInOrder) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    device.Device().Endpoints().SetSignal(0x82, testbed::Signal::Counter());
    device.Device().Endpoints().MissPackets(0x82, {3, 4, 50});
    {
        RunningClient client(StreamOf(device, 1), Pcm(48000, 1, 0x4), 2);
        ASSERT_EQ(client.Status, STATUS_SUCCESS);
        platform::AdvanceMs(200);
        const std::vector<uint8_t>& bytes = client.Log.Captured;
        ASSERT_EQ(bytes.size() % 2, 0u);
        std::vector<uint16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        // packets 0-2 as sent, then 2 x 49 frames of silence, then the count goes on
        ASSERT_GT(samples.size(), 3u * 48 + 98 + 48);
        for (ULONG i = 0; i < 3 * 48; ++i) {
            ASSERT_EQ(samples[i], i + 1) << i;
        }
        for (ULONG i = 3 * 48; i < 3 * 48 + 98; ++i) {
            ASSERT_EQ(samples[i], 0) << i;
        }
        EXPECT_EQ(samples[3 * 48 + 98], 3 * 48 + 1);
        EXPECT_GT(client.Log.BytesDone, 10u);
    }
}

TEST(Uac1CaptureStream, FewShortUrbsAreRaisedToTenMilliseconds) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    StreamEngineBaseInterface* base = nullptr;
    ASSERT_EQ(device.Hal()->GetStreamEngine(1, &base), STATUS_SUCCESS);
    PVOID stream = nullptr;
    ASSERT_EQ(base->QueryInterface(IID_StreamEngineInterface, &stream), STATUS_SUCCESS);
    auto* engine = static_cast<StreamEngineInterface*>(stream);
    ClientLog log;
    StreamClientRecord* record = nullptr;
    const WAVEFORMATEXTENSIBLE format = Pcm(48000, 1, 0x4);
    ASSERT_EQ(engine->AcquireStream(kClientTypeWaveRT, &format, 1, 2, ClientLog::Callback, &log, &record),
              STATUS_SUCCESS);
    ULONG length = 0;
    ULONG frame = 0;
    ASSERT_EQ(engine->PrepareStream(record->Registration, &length, &frame), STATUS_SUCCESS);
    EXPECT_EQ(record->UrbCount, 10u);
    engine->UnprepareStream(record->Registration);
    engine->ReleaseStream(record->Registration);
    engine->Release();
}

}  // namespace
