// Every class-compliant UAC1 device file plays and records through its WaveRT filters, in the
// format intersection grants first, as driver-host plays and records.
#include <gtest/gtest.h>

#include <algorithm>

#include "E2eHeadset.h"
#include "ks/WavTransfer.h"
#include "ExampleDeviceFiles.h"

namespace {

using e2e::StartedHeadset;

std::vector<uint8_t> Ramp(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // The values run from 1 to 251 and are never 0; for example, byte 250 holds 251 and byte
        // 251 wraps back to 1.
        data[i] = static_cast<uint8_t>(i % 251 + 1);
    }
    return data;
}

// Little-endian samples of the counter: frame n carries n on every channel.
uint32_t Sample(const std::vector<uint8_t>& data, size_t frame, const WAVEFORMATEX& format)
{
    // Only the first channel's bytes are read, low byte first; for example, 16-bit samples with
    // nBlockAlign 4 at frame 3 read bytes 12 and 13.
    const size_t bytes = format.wBitsPerSample / 8;
    uint32_t value = 0;
    for (size_t b = 0; b < bytes; ++b) {
        value |= uint32_t(data[frame * format.nBlockAlign + b]) << (8 * b);
    }
    return value;
}

TEST(E2eDeviceFiles, EveryClassCompliantUac1HeadsetPlaysAndRecords)
{
    for (const char* name : {"uac1-feedback-headset.json", "uac1-selector-headset.json"}) {
        SCOPED_TRACE(name);
        auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(name));
        ASSERT_TRUE(loaded.file) << loaded.error;
        StartedHeadset headset(*loaded.file);
        ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
        ASSERT_NE(headset.Render(), nullptr);
        ASSERT_NE(headset.Capture(), nullptr);

        // The first format the render filter offers, which is what a client gets without asking
        // for any other.
        const auto format = testbed::ks::PreferredFormat(headset.Render());
        ASSERT_TRUE(format);
        // A tenth of a second, rounded down to whole frames: 48 kHz 16-bit stereo gives 192000 /
        // 10 = 19200 bytes, which is 4800 frames.
        testbed::ks::WavAudio wav{*format, Ramp(format->nAvgBytesPerSec / 10 / format->nBlockAlign * format->nBlockAlign)};
        const auto played = testbed::ks::PlayWav(headset.Render(), wav);
        ASSERT_EQ(played.Status, STATUS_SUCCESS) << played.Error;
        const std::vector<uint8_t> heard = headset.Played().bytes;
        // Leading zero bytes are silence played before the stream starts; because Ramp holds no
        // zero, the first nonzero byte must begin an exact copy.
        const auto first = std::find_if(heard.begin(), heard.end(), [](uint8_t b) { return b != 0; });
        ASSERT_GE(size_t(heard.end() - first), wav.Data.size());
        EXPECT_TRUE(std::equal(wav.Data.begin(), wav.Data.end(), first));

        headset.Device().Endpoints().SetSignal(e2e::kCaptureEndpoint, testbed::Signal::Counter());
        testbed::ks::WavAudio recorded;
        const auto captured = testbed::ks::RecordWav(headset.Capture(), 100, &recorded);
        ASSERT_EQ(captured.Status, STATUS_SUCCESS) << captured.Error;
        const size_t frames = recorded.Data.size() / recorded.Format.nBlockAlign;
        ASSERT_GT(frames, 48u);
        size_t start = 0;
        // Leading zero frames are skipped as the silence recorded before the counter reaches the
        // stream.
        while (start < frames && Sample(recorded.Data, start, recorded.Format) == 0) {
            ++start;
        }
        ASSERT_LT(start + 48, frames);
        for (size_t f = start + 1; f < frames; ++f) {
            // Each frame must be exactly one more than the frame before it, so any gap, repeat or
            // reordering fails the test.
            ASSERT_EQ(Sample(recorded.Data, f, recorded.Format), Sample(recorded.Data, f - 1, recorded.Format) + 1)
                << "frame " << f;
        }
    }
}

} // namespace
