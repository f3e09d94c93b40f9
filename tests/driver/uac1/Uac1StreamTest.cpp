// UAC1 streams on a streaming virtual headset: render packets paced by the device's feedback,
// capture with packets the device did not send.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <cstring>
#include <memory>
#include <testing/platform.h>
#include <thread>

#include "StreamClient.h"
#include "Uac1HalFixture.h"

namespace {

using namespace uac1test;


// 16-bit PCM with a block of 2 bytes per channel: 48000 Hz stereo gives nBlockAlign 4 and
// nAvgBytesPerSec 192000. cbSize 22 is the size of the extensible part.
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
    // The reference QueryInterface added is dropped at once, so callers must not Release the
    // returned pointer.
    static_cast<StreamEngineInterface*>(stream)->Release();
    return static_cast<StreamEngineInterface*>(stream);
}

// Rate is the client's rate and DeviceRate what the feedback endpoint reports. FramesPerSecond is
// not always DeviceRate rounded (47995 expects 47994).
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
    // The feedback rate is set before the client starts, so pacing follows it from the first
    // packet.
    device.Device().Endpoints().SetFeedbackRate(0x81, c.DeviceRate);
    {
        RunningClient client(StreamOf(device, 0), Pcm(c.Rate, 2, 0x3), 4);
        ASSERT_EQ(client.Status, STATUS_SUCCESS) << c.What;
        // 1200 ms must yield at least 1100 OUT packets for the 100..1099 window checked below.
        platform::AdvanceMs(1200);
        EXPECT_GT(client.Log.Pulls, 100u);
    }
    // Read after the client's scope has closed, so the recording no longer grows.
    const std::vector<uint32_t> packets = device.Device().Endpoints().Recorded(0x01).packetBytes;
    ASSERT_GE(packets.size(), 1100u) << c.What;
    EXPECT_GT(device.Device().Endpoints().CompletedUrbs(0x81), 50u);
    // The last whole second of packets carries what the device consumes.
    EXPECT_EQ(Frames(packets, 100, 1000, 4), c.FramesPerSecond) << c.What;
    // Each packet in the window holds Rate/1000 frames, give or take one. At 44100 that is 44, so
    // 43, 44 or 45 frames (172, 176 or 180 bytes).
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

TEST(Uac1CaptureStream, MissingPacketsAddNothingAndTheRestArrivesInOrder) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    device.Device().Endpoints().SetSignal(0x82, testbed::Signal::Counter());
    // Packets 3, 4 and 50 of the capture endpoint are left empty.
    device.Device().Endpoints().MissPackets(0x82, {3, 4, 50});
    {
        // Mono 16-bit, so each frame is 2 bytes.
        RunningClient client(StreamOf(device, 1), Pcm(48000, 1, 0x4), 2);
        ASSERT_EQ(client.Status, STATUS_SUCCESS);
        platform::AdvanceMs(200);
        const std::vector<uint8_t>& bytes = client.Log.Captured;
        ASSERT_EQ(bytes.size() % 2, 0u);
        std::vector<uint16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        // the device's count goes on over the packets it left empty: nothing stands in for them
        ASSERT_GT(samples.size(), 60u * 48);
        for (ULONG i = 0; i < samples.size(); ++i) {
            // The counter starts at 1 with no gap or repeat. 200 ms at 48 kHz is about 9600
            // samples, far below the point where the 16-bit values would wrap.
            ASSERT_EQ(samples[i], i + 1) << i;
        }
        EXPECT_GT(client.Log.BytesDone, 10u);
    }
}

// The client's capture clock is the device's: whatever share of its packets a device leaves
// empty, in either class at either speed, the client gets exactly the frames it sent, never
// more than rate x time.
struct ClockCase {
    const char* What;
    const char* File;  // an example device file (its speed with it), or none: the headset here
    bool Uac2;
    bool HighSpeed;
    // The capture endpoint that the counter signal and the empty packets are set on.
    UCHAR Endpoint;
};

const ClockCase kClockCases[] = {
    {"UAC1 full speed", nullptr, false, false, 0x82},
    {"UAC1 high speed", nullptr, false, true, 0x82},
    {"UAC2 full speed", "uac2-continuous-clock-headset.json", true, false, 0x82},
    {"UAC2 high speed", "uac2-headset.json", true, true, 0x83},
};

TEST(CaptureClock, TheClientGetsTheFramesTheDeviceSentWhenItLeavesPacketsEmpty) {
    constexpr ULONG kRunMs = 300;
    for (const ClockCase& c : kClockCases) {
        SCOPED_TRACE(c.What);
        TestDeviceOptions options;
        options.HighSpeed = c.HighSpeed;
        options.Uac2 = c.Uac2;
        std::unique_ptr<Uac1HalFixture> made =
            c.File != nullptr ? std::make_unique<Uac1HalFixture>(ExampleDeviceFile(c.File), options)
                              : std::make_unique<Uac1HalFixture>(HeadsetConfiguration(), options);
        Uac1HalFixture& device = *made;
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        const std::vector<ULONG> directions = device.StreamableEngineDirections();
        const auto capture = std::find(directions.begin(), directions.end(), ULONG(1));
        ASSERT_NE(capture, directions.end());
        // The engine index is the position of the first entry equal to 1 in the device's direction
        // list.
        const ULONG engine = ULONG(capture - directions.begin());
        const WAVEFORMATEXTENSIBLE format = device.EngineFormats(engine).at(0);
        auto& endpoints = device.Device().Endpoints();
        endpoints.SetSignal(c.Endpoint, testbed::Signal::Counter());
        // two of every three packets empty, past the end of the run
        std::vector<uint64_t> empty;
        // 8 × 300 × 2 = 4800 packet indexes, covering twice the run at 8 packets per millisecond.
        // Only packets 0, 3, 6, … carry data.
        for (uint64_t packet = 0; packet < 8 * kRunMs * 2; ++packet) {
            if (packet % 3 != 0) empty.push_back(packet);
        }
        endpoints.MissPackets(c.Endpoint, empty);
        RunningClient client(StreamOf(device, engine), format, 2);
        ASSERT_EQ(client.Status, STATUS_SUCCESS);
        platform::AdvanceMs(kRunMs);
        const ULONG blockAlign = format.Format.nBlockAlign;
        const uint64_t received = client.Log.Captured.size() / blockAlign;
        const uint64_t sent = endpoints.Tally(c.Endpoint).frames;
        // At 48 kHz, 48000 × 300 / 1000 = 14400 frames.
        const uint64_t rateTimesTime = uint64_t(format.Format.nSamplesPerSec) * kRunMs / 1000;
        EXPECT_LE(received, sent);
        // At most a third of that plus one millisecond: 4800 + 48 = 4848 frames at 48 kHz.
        EXPECT_LE(sent, rateTimesTime / 3 + format.Format.nSamplesPerSec / 1000);
        // At 48 kHz the client must get more than 14400 / 3 / 2 = 2400 frames.
        EXPECT_GT(received, rateTimesTime / 3 / 2) << "the client gets what the device sends";
        // Every frame the client got is one the device sent, in its order.
        uint64_t outOfCount = 0;
        // Only the first 2 bytes of each frame (the first channel) are compared. The difference is
        // taken in 16 bits, so a wrap from 65535 to 0 still counts as a step of one.
        for (uint64_t f = 1; f < received; ++f) {
            uint16_t previous = 0;
            uint16_t current = 0;
            std::memcpy(&previous, &client.Log.Captured[(f - 1) * blockAlign], 2);
            std::memcpy(&current, &client.Log.Captured[f * blockAlign], 2);
            outOfCount += uint16_t(current - previous) != 1 ? 1 : 0;
        }
        EXPECT_EQ(outOfCount, 0u);
    }
}

TEST(Uac1CaptureStream, FewShortUrbsAreRaisedToTenMilliseconds) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    StreamEngineBaseInterface* base = nullptr;
    ASSERT_EQ(device.Hal()->GetStreamEngine(1, &base), STATUS_SUCCESS);
    PVOID stream = nullptr;
    ASSERT_EQ(base->QueryInterface(IID_StreamEngineInterface, &stream), STATUS_SUCCESS);
    // Here the QueryInterface reference is kept, and it is released at the end, after the stream
    // is unprepared and released.
    auto* engine = static_cast<StreamEngineInterface*>(stream);
    ClientLog log;
    StreamClientRecord* record = nullptr;
    const WAVEFORMATEXTENSIBLE format = Pcm(48000, 1, 0x4);
    ASSERT_EQ(engine->AcquireStream(kClientTypeWaveRT, &format, 1, 2, ClientLog::Callback, &log, &record),
              STATUS_SUCCESS);
    ULONG length = 0;
    ULONG frame = 0;
    ASSERT_EQ(engine->PrepareStream(record->Registration, &length, &frame), STATUS_SUCCESS);
    // The count the test's name expects once PrepareStream has run.
    EXPECT_EQ(record->UrbCount, 10u);
    engine->UnprepareStream(record->Registration);
    engine->ReleaseStream(record->Registration);
    engine->Release();
}

}  // namespace
