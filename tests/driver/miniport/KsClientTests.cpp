// The KS client of the tests and the driver host: WAV files, filter reports, and audio played
// and recorded through a WaveRT filter reaching the USB stream unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "ks/KsClient.h"
#include "ks/WavFile.h"
#include "TopologyHarness.h"
#include "WaveRTHarness.h"

using namespace miniport_test;
using testbed::ks::WaveRTClient;

namespace {

// Drives WaveRT filters through the test KS client. It checks that played audio comes out of the
// render pulls byte for byte and that capture pushes come back through reads. It also checks that
// formats the filter lacks are refused, that filter reports list pins, nodes and merged ranges,
// and that WAV parsing rejects malformed files. The tests play the USB side through FakeEngine
// calls: pulls and pushes move 480-byte transfers, and SendBytesDone reports one complete.
const WAVEFORMATEXTENSIBLE kStereo16 = PcmFormat(2, 48000, 16, 16);

// Copies the base header and marks it plain PCM with no extension bytes, the form the client's
// Open takes; rate, channels and sizes stay those of the extensible format.
WAVEFORMATEX PlainFormat(const WAVEFORMATEXTENSIBLE& format)
{
    WAVEFORMATEX plain = format.Format;
    plain.wFormatTag = WAVE_FORMAT_PCM;
    plain.cbSize = 0;
    return plain;
}

// Byte i is (i × 7 + i / 256) mod 256: 0, 7, 14… and at i = 256 it is 1, not 0, so 256-byte blocks
// differ and a shifted or repeated block fails a comparison.
std::vector<uint8_t> Pattern(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    return data;
}

TEST(KsClientPlayback, ReachesTheUsbStreamBitExact)
{
    WaveFilter filter(false, {kStereo16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    WaveRTClient client(filter.Miniport(), false);
    ASSERT_EQ(client.Open(PlainFormat(kStereo16), 20), STATUS_SUCCESS);
    // 19200 bytes are 4800 stereo 16-bit frames, 100 ms at 48 kHz, or 40 transfers of 480 bytes.
    const std::vector<uint8_t> audio = Pattern(19200);
    // The first Write fills what buffer space there is before Run; offset counts how much of the
    // audio the client has taken so far.
    size_t offset = client.Write(audio.data(), audio.size());
    ASSERT_EQ(client.Run(), STATUS_SUCCESS);

    // Two transfers in flight, as the USB stream keeps them: pulls lead completions by one.
    std::vector<uint8_t> device;
    std::vector<uint8_t> urb(480);
    FakeEngine* engine = filter.Engine();
    // This pull starts the pair of in-flight transfers; each loop pass then pulls one more and
    // completes one.
    engine->SendRenderPull(urb.data(), 480);
    device.insert(device.end(), urb.begin(), urb.end());
    // Running 960 bytes (two transfers) past the audio drains what was still in flight and leaves
    // a tail that must be silence.
    while (device.size() < audio.size() + 960) {
        engine->SendRenderPull(urb.data(), 480);
        device.insert(device.end(), urb.begin(), urb.end());
        engine->SendBytesDone(480);
        // Each completion frees buffer space, and the client writes as much of the rest as fits.
        offset += client.Write(audio.data() + offset, audio.size() - offset);
    }
    ASSERT_EQ(offset, audio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), device.begin()));
    EXPECT_TRUE(std::all_of(device.begin() + static_cast<std::ptrdiff_t>(audio.size()), device.end(),
                            [](uint8_t b) { return b == 0; }));
}

TEST(KsClientRecording, ReadsWhatTheUsbStreamCaptured)
{
    WaveFilter filter(true, {kStereo16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    WaveRTClient client(filter.Miniport(), true);
    ASSERT_EQ(client.Open(PlainFormat(kStereo16), 20), STATUS_SUCCESS);
    ASSERT_EQ(client.Run(), STATUS_SUCCESS);
    const std::vector<uint8_t> audio = Pattern(19200);
    std::vector<uint8_t> recorded;
    // 40 pushes of 480 bytes, each completed at once and followed by a read of whatever the client
    // can see.
    for (size_t at = 0; at < audio.size(); at += 480) {
        filter.Engine()->SendCapturePush(const_cast<uint8_t*>(audio.data() + at), 480);
        filter.Engine()->SendBytesDone(480);
        client.Read(&recorded);
    }
    // A completion counts the transfer before it: the last one is still on its way.
    ASSERT_EQ(recorded.size(), audio.size() - 480);
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), audio.begin()));
}

TEST(KsClientPlayback, AFormatTheEngineLacksIsRefused)
{
    WaveFilter filter(false, {kStereo16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    WaveRTClient client(filter.Miniport(), false);
    // 44.1 kHz is not among the filter's formats, so Open reports STATUS_NO_MATCH.
    EXPECT_EQ(client.Open(PlainFormat(PcmFormat(2, 44100, 16, 16)), 20), STATUS_NO_MATCH);
}

// A range's bits are its formats' valid bits: 24 bits in 32-bit containers are asked for as 24,
// and 32-bit samples are not what the engine takes.
TEST(KsClientPlayback, AsksForTheValidBitsOfItsContainers)
{
    const WAVEFORMATEXTENSIBLE padded = PcmFormat(2, 48000, 32, 24);
    WaveFilter filter(false, {padded});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    {
        WaveRTClient client(filter.Miniport(), false);
        // The third argument asks for 24 valid bits; the format keeps its 32-bit containers, so a
        // frame is 2 × 4 = 8 bytes.
        ASSERT_EQ(client.Open(PlainFormat(padded), 20, 24), STATUS_SUCCESS);
        EXPECT_EQ(client.Format().Samples.wValidBitsPerSample, 24);
        EXPECT_EQ(client.Format().Format.nBlockAlign, 8);
    }
    // The block above has ended the first client. Without the valid-bits argument, this request
    // does not match the padded format.
    WaveRTClient client(filter.Miniport(), false);
    EXPECT_EQ(client.Open(PlainFormat(padded), 20), STATUS_NO_MATCH);
}

TEST(KsClientReport, DescribesPinsNodesAndRanges)
{
    TopologyDevice device;
    // Input 1 feeds volume node 2, which feeds headphone output 3: two pins and one node.
    device.Input(1, kTerminalStream).Level(2, kUnitVolume, 1).Output(3, 2, kTerminalHeadphone);
    TopologyFilter topology(device);
    ASSERT_EQ(topology.InitStatus(), STATUS_SUCCESS);
    const auto report = testbed::ks::DescribeFilter(topology.Miniport());
    ASSERT_EQ(report["pins"].size(), 2u);
    EXPECT_EQ(report["pins"][1]["category"], testbed::ks::GuidText(KSNODETYPE_HEADPHONES));
    EXPECT_EQ(report["pins"][1]["data_flow"], "out");
    EXPECT_EQ(report["nodes"][0]["type"], testbed::ks::GuidText(KSNODETYPE_VOLUME));

    // Two formats with the same channel count come back as one range listing both rates and both
    // bit depths.
    WaveFilter wave(false, {kStereo16, PcmFormat(2, 96000, 24, 24)});
    ASSERT_EQ(wave.Start(), STATUS_SUCCESS);
    const auto ranges = testbed::ks::DescribeFilter(wave.Miniport())["pins"][0]["data_ranges"];
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0]["rates"], nlohmann::ordered_json({48000, 96000}));
    EXPECT_EQ(ranges[0]["bits"], nlohmann::ordered_json({16, 24}));
}

// One WAV case: a name for the trace, the file bytes, and whether ParseWav should return audio.
struct WavRow {
    const char* Name;
    std::vector<uint8_t> Bytes;
    bool Valid;
};

TEST(WavFiles, AreCheckedBeforeTheyAreUsed)
{
    const WAVEFORMATEX format = PlainFormat(kStereo16);
    // The edits below rely on WriteWav's layout: the fmt chunk size at byte 16, the format at 20
    // to 35, and the data size at bytes 40 to 43.
    const std::vector<uint8_t> good = testbed::ks::WriteWav(format, Pattern(64));
    std::vector<uint8_t> longChunk = good;
    longChunk[40] = 0xFF;  // the data chunk claims more than the file holds
    std::vector<uint8_t> shortFormat = good;
    // The fmt chunk now claims 8 bytes, fewer than a PCM format header needs.
    shortFormat[16] = 8;
    // 36 bytes keep the RIFF header and the fmt chunk and drop the whole data chunk.
    std::vector<uint8_t> noData(good.begin(), good.begin() + 36);
    const WavRow rows[] = {
        {"a written file", good, true},
        {"not RIFF", std::vector<uint8_t>(good.size(), 0), false},
        {"a chunk past the end", longChunk, false},
        {"a short format chunk", shortFormat, false},
        {"no data chunk", noData, false},
    };
    for (const WavRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto result = testbed::ks::ParseWav(row.Bytes);
        EXPECT_EQ(result.Audio.has_value(), row.Valid) << result.Error;
        if (result.Audio) {
            EXPECT_EQ(result.Audio->Data, Pattern(64));
            // Only the first 16 bytes are compared, which leaves cbSize out.
            EXPECT_EQ(std::memcmp(&result.Audio->Format, &format, 16), 0);
        }
    }
}

// A file as a recorder writes 24-bit audio: WAVE_FORMAT_EXTENSIBLE, 32-bit containers.
std::vector<uint8_t> ExtensibleWav(WORD channels, WORD bits, WORD validBits, DWORD mask, WORD subFormatTag,
                                   const std::vector<uint8_t>& data)
{
    // Builds a 20-byte RIFF, WAVE and fmt header, the 40-byte extensible format and a data chunk;
    // the RIFF size stays 0, and ParseWav is still expected to accept the file.
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = bits;
    // 8 channels of 32 bits give a 32-byte block and 48000 × 32 bytes per second.
    format.Format.nBlockAlign = WORD(channels * bits / 8);
    format.Format.nAvgBytesPerSec = 48000 * format.Format.nBlockAlign;
    // 22 extension bytes bring the format to the 40 bytes the fmt chunk header claims.
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = validBits;
    format.dwChannelMask = mask;
    INIT_WAVEFORMATEX_GUID(&format.SubFormat, subFormatTag);
    std::vector<uint8_t> file;
    file.reserve(20 + 40 + 8 + data.size());
    file.assign({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0});
    const auto* raw = reinterpret_cast<const uint8_t*>(&format);
    file.insert(file.end(), raw, raw + 40);
    const uint32_t size = uint32_t(data.size());
    // The data size is written from its low three bytes; the fourth byte is always 0.
    file.insert(file.end(), {'d', 'a', 't', 'a', uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), 0});
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

TEST(WavFiles, ExtensibleOnesGiveTheirSampleTypeAndContainers)
{
    // 8 channels × 4 bytes × 6 frames = 192 bytes.
    const std::vector<uint8_t> data = Pattern(8 * 4 * 6);
    const auto result = testbed::ks::ParseWav(ExtensibleWav(8, 32, 24, 0x63F, WAVE_FORMAT_PCM, data));
    ASSERT_TRUE(result.Audio) << result.Error;
    // The sub-format's tag replaces the extensible tag, and the valid bits come back apart from
    // the 32-bit container.
    EXPECT_EQ(result.Audio->Format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(result.Audio->Format.nChannels, 8);
    EXPECT_EQ(result.Audio->Format.wBitsPerSample, 32);
    EXPECT_EQ(result.Audio->Format.nBlockAlign, 32);
    EXPECT_EQ(result.Audio->ValidBits, 24);
    EXPECT_EQ(result.Audio->Data, data);

    // Written with fewer valid bits than its containers, a file reads back as it was.
    const auto written = testbed::ks::ParseWav(testbed::ks::WriteWav(result.Audio->Format, data, 24));
    ASSERT_TRUE(written.Audio) << written.Error;
    EXPECT_EQ(std::memcmp(&written.Audio->Format, &result.Audio->Format, sizeof(WAVEFORMATEX)), 0);
    EXPECT_EQ(written.Audio->ValidBits, 24);
    EXPECT_EQ(written.Audio->Data, data);

    std::vector<uint8_t> shortExtension = ExtensibleWav(2, 32, 24, 3, WAVE_FORMAT_PCM, data);
    shortExtension[36] = 0;  // cbSize: no extension follows
    const WavRow refused[] = {
        {"a short extension", shortExtension, false},
        {"a sub-format that is no wave format tag", [&] {
             std::vector<uint8_t> file = ExtensibleWav(2, 32, 24, 3, WAVE_FORMAT_PCM, data);
             // The sub-format starts at byte 24 of the format, which starts at byte 20 of the
             // file; + 8 flips the first byte of the GUID's last field, so it no longer has the
             // form INIT_WAVEFORMATEX_GUID builds.
             file[20 + 24 + 8] ^= 0xFF;
             return file;
         }(), false},
        {"more valid bits than bits", ExtensibleWav(2, 16, 24, 3, WAVE_FORMAT_PCM, data), false},
    };
    for (const WavRow& row : refused) {
        SCOPED_TRACE(row.Name);
        EXPECT_FALSE(testbed::ks::ParseWav(row.Bytes).Audio.has_value());
    }
}

} // namespace
