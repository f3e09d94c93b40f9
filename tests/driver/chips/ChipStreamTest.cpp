// The chip render and capture streams on a virtual UAC1 headset, with a HAL test double: what
// the client is asked for and told, what reaches the device after the stereo packing, the
// float mode around the effect pass, and how received packets become the client's data.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "chips/common/ChipCaptureStream.h"
#include "chips/common/ChipRenderStream.h"
#include "chips/ChipStreamClient.h"
#include "uac1/StreamClient.h"
#include "uac1/Uac1HalFixture.h"
#include "uac1/UacDescriptorBuilder.h"
#include "uac2/Uac2StreamBench.h"

namespace {

using namespace uac2test;
using coretest::Pcm;
using uac1test::UacDescriptorBuilder;
using chiptest::PatternClient;
using chiptest::RunPatternClient;
using chiptest::SampleValue;

// The first argument of Init and MakeStream, picking the render stream (0) or the capture stream
// (1).
constexpr ULONG kRender = 0;
constexpr ULONG kCapture = 1;
// Interface numbers that match ChipHeadset's AsInterface(1, …) render settings and AsInterface(2,
// …) capture setting.
constexpr ULONG kChipRenderInterface = 1;
constexpr ULONG kChipCaptureInterface = 2;

// Render on interface 1: stereo settings of 16 (1), 24 (2) and 32 bits (3), each with its
// feedback endpoint; capture on interface 2: stereo 16-bit, wMaxPacketSize 200 (50 frames).
std::vector<uint8_t> ChipHeadset() {
  using namespace uac1test;
  // Each render wMaxPacketSize leaves room for 49 stereo frames: 196 = 49 × 4 bytes, 294 = 49 × 6
  // and 392 = 49 × 8. The capture packet of 200 bytes is 50 frames of 4 bytes, which
  // ReceiveStream's per-packet area relies on.
  return UacDescriptorBuilder()
      .AcInterface(0)
      .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
      .InputTerminal(4, 0x0201, 2).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
      .AsInterface(1, 0)
      .AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100}).IsoEndpoint(0x01, 196, 0x81)
      .AsInterface(1, 2, 2).AsGeneral(1).FormatTypeI(2, 3, 24, {48000}).IsoEndpoint(0x01, 294, 0x81)
      .AsInterface(1, 3, 2).AsGeneral(1).FormatTypeI(2, 4, 32, {48000}).IsoEndpoint(0x01, 392, 0x81)
      .AsInterface(2, 0)
      .AsInterface(2, 1).AsGeneral(6).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x82, 200)
      .Build();
}

// The client-facing calls (AcquireStream, PrepareStream and the rest) are reached through this
// static_cast to the stream's StreamEngineInterface base.
StreamEngineInterface* AsStream(CUSBStream* stream) { return static_cast<StreamEngineInterface*>(stream); }

// Maps container size to ChipHeadset's render alternate setting: 16 bits gives 1, 24 gives 2, and
// anything else gives 3. For example, a 32-bit client opens setting 3.
UCHAR SettingFor(const WAVEFORMATEXTENSIBLE& format) {
  return format.Format.wBitsPerSample == 16 ? 1 : format.Format.wBitsPerSample == 24 ? 2 : 3;
}

// A chip render stream on the headset's render interface; withLimiter false takes the
// stream's limiter away (its memory fails), so what the client wrote reaches the device as is.
template <typename S>
Held<S> ChipRender(Uac2StreamBench& bench, const WAVEFORMATEXTENSIBLE& format, bool withLimiter) {
  Held<S> stream = Make<S>(nullptr, kChipRenderInterface);
  // The pool fault covers only Init, so only the allocations Init makes under kTagUsbs fail.
  if (!withLimiter) platform::FailPoolTag(kTagUsbs);
  const NTSTATUS status = stream->Init(kRender, static_cast<AudioHalInterface*>(bench.Hal()), 0);
  // Faults are cleared before Prepare, so the bench's own setup and later streams allocate
  // normally.
  platform::ClearFaults();
  EXPECT_EQ(status, STATUS_SUCCESS);
  bench.Prepare(stream.get(), kChipRenderInterface, {{format, SettingFor(format)}});
  return stream;
}

// One render format and the packet and URB sizes the device may see for it, checked against what
// the client pulled and was told.
struct RenderCase {
  const char* What;
  USHORT Channels;
  USHORT Bits;
  ULONG Rate;
  std::vector<ULONG> Packets;   // packet sizes the device may see
  std::vector<ULONG> UrbBytes;  // the device bytes one 10 ms URB may carry
};

class ChipRenderSizes : public ::testing::TestWithParam<RenderCase> {};

// For each URB of ten packets, the device bytes must be an allowed URB size, and the pull must
// equal those bytes times the client's channel pairs. The bytes-done report must equal the pull.
// For example, 8-channel 16-bit at 48 kHz gives 10 × 192 = 1920 device bytes and 1920 × 4 = 7680
// pulled (480 frames of 16 bytes).
TEST_P(ChipRenderSizes, PullsClientBytesSendsStereoAndReportsClientBytesDone) {
  const RenderCase& c = GetParam();
  Uac2StreamBench bench(ChipHeadset(), false);
  const WAVEFORMATEXTENSIBLE format = Pcm(c.Channels, c.Rate, c.Bits);
  Held<CUSB4M62Render> stream = ChipRender<CUSB4M62Render>(bench, format, true);
  PatternClient client;
  RunPatternClient(AsStream(stream.get()), client, format, 2, 200);
  const testbed::EndpointRecord record = bench.Device().Endpoints().Recorded(0x01);
  // 200 ms of virtual time at one packet per millisecond should record about 200 packets, so 100
  // is a floor.
  ASSERT_GE(record.packetBytes.size(), 100u) << c.What;
  for (size_t i = 0; i < record.packetBytes.size(); ++i) {
    ASSERT_NE(std::find(c.Packets.begin(), c.Packets.end(), record.packetBytes[i]), c.Packets.end())
        << c.What << ": packet " << i << " of " << record.packetBytes[i] << " bytes";
  }
  std::lock_guard<std::mutex> lock(client.mutex);
  // The device gets one stereo pair of the same sample size per client frame, so client bytes are
  // device bytes times channels / 2. For example, 6-channel 24-bit sends 6 of every 18 bytes, a
  // factor of 3.
  const ULONG pairs = c.Channels / 2;
  size_t urbs = 0;
  // Pairs the urb-th group of ten recorded packets with the urb-th pull and done report. It stops
  // at the first URB that lacks either ten packets or a report.
  for (size_t urb = 0; (urb + 1) * 10 <= record.packetBytes.size() && urb < client.done.size(); ++urb, ++urbs) {
    ULONG bytes = 0;
    for (size_t i = urb * 10; i < urb * 10 + 10; ++i) bytes += record.packetBytes[i];
    ASSERT_NE(std::find(c.UrbBytes.begin(), c.UrbBytes.end(), bytes), c.UrbBytes.end()) << c.What << ": URB " << urb;
    ASSERT_EQ(client.pulls[urb], bytes * pairs) << c.What << ": URB " << urb;
    ASSERT_EQ(client.done[urb], client.pulls[urb]) << c.What << ": URB " << urb;
  }
  EXPECT_GE(urbs, 10u) << c.What;
}

// At 44.1 kHz a millisecond holds 44.1 frames, so packets carry 44 (176 bytes) or 45 (180 bytes)
// stereo frames. Ten of them carry 440, 441 or 442 frames: 1760, 1764 or 1768 bytes.
const RenderCase kRenderCases[] = {
    {"8-channel 16-bit 48 kHz: pulls of 7680 bytes", 8, 16, 48000, {192}, {1920}},
    {"stereo is sent as pulled", 2, 16, 48000, {192}, {1920}},
    {"6-channel 24-bit: frames of 18 bytes become 6", 6, 24, 48000, {288}, {2880}},
    {"8-channel 32-bit", 8, 32, 48000, {384}, {3840}},
    {"44.1 kHz packets of 44 and 45 frames stay whole", 8, 16, 44100, {176, 180}, {1760, 1764, 1768}},
};

INSTANTIATE_TEST_SUITE_P(Formats, ChipRenderSizes, ::testing::ValuesIn(kRenderCases));

TEST(ChipRenderStream, KeepsAFastDevicesPacketsWithinTheBufferOfOnePacketPerFrame) {
  Uac2StreamBench bench(ChipHeadset(), false);
  // The feedback endpoint asks for 45060 frames a second, faster than the 45000 the render buffer
  // can carry.
  bench.Device().Endpoints().SetFeedbackRate(0x81, 45060.0);
  const WAVEFORMATEXTENSIBLE format = Pcm(8, 44100, 16);
  Held<CUSB4M62Render> stream = ChipRender<CUSB4M62Render>(bench, format, true);
  PatternClient client;
  RunPatternClient(AsStream(stream.get()), client, format, 4, 1200);
  const std::vector<uint32_t> packets = bench.Device().Endpoints().Recorded(0x01).packetBytes;
  ASSERT_GE(packets.size(), 1100u);
  // The buffer holds (44 + 1) frames per millisecond: 45000 frames a second at the most.
  EXPECT_EQ(uac1test::Frames(packets, 100, 1000, 4), 45000u);
  std::lock_guard<std::mutex> lock(client.mutex);
  for (size_t urb = 0; (urb + 1) * 10 <= packets.size() && urb < client.pulls.size(); ++urb) {
    ULONG bytes = 0;
    for (size_t i = urb * 10; i < urb * 10 + 10; ++i) bytes += packets[i];
    // The cap per URB is 45 frames × 10 packets × 4 bytes = 1800 device bytes.
    ASSERT_LE(bytes, 450u * 4) << "URB " << urb;
    // Eight client channels to a stereo device: each device byte stands for four client bytes.
    ASSERT_EQ(client.pulls[urb], bytes * 4) << "URB " << urb;
  }
}

// The default UAC2 bench runs at high speed, eight microframes per millisecond, so 48 kHz gives 6
// frames per microframe. Each frame is a stereo pair of 4-byte samples: 48 bytes.
TEST(ChipRenderStream, TheUac2ChipStreamPacksOnItsClockedHighSpeedInterface) {
  Uac2StreamBench bench;  // the UAC2 headset: 24 bits in 4 bytes, high speed, feedback 0x82
  const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000, 32);
  Held<CJQ2R58V1Render> stream = bench.MakeStream<CJQ2R58V1Render>(kRender, kRenderInterface, {{format, 1}}, kClockId);
  PatternClient client;
  RunPatternClient(AsStream(stream.get()), client, format, 2, 100);
  const std::vector<uint32_t> packets = bench.Device().Endpoints().Recorded(0x01).packetBytes;
  ASSERT_GE(packets.size(), 400u);
  EXPECT_TRUE(std::all_of(packets.begin(), packets.end(), [](uint32_t b) { return b == 6 * 8; }))
      << "6 frames of a stereo pair of 4-byte samples per microframe";
  // The stream sets the clock once, to the client's rate.
  EXPECT_EQ(bench.Clock()->asked, std::vector<ULONG>{48000});
  std::lock_guard<std::mutex> lock(client.mutex);
  ASSERT_FALSE(client.done.empty());
  // The first URB covers 10 ms: 480 frames of 8 channels × 4 bytes.
  EXPECT_EQ(client.pulls[0], 480u * 32);
  EXPECT_EQ(client.done[0], 480u * 32);
}

TEST(ChipRenderStream, SendsTheFirstTwoSamplesOfEveryFrameInOrder) {
  for (const auto& format : {Pcm(8, 48000, 16), Pcm(6, 48000, 24), Pcm(4, 48000, 32)}) {
    Uac2StreamBench bench(ChipHeadset(), false);
    // Built without a limiter, so the pair must reach the device bit for bit. A delay of 0 means
    // no frame is expected to be silent.
    Held<CUSB4M31Render> stream = ChipRender<CUSB4M31Render>(bench, format, false);
    PatternClient client;
    RunPatternClient(AsStream(stream.get()), client, format, 2, 100);
    const std::vector<uint8_t> bytes = bench.Device().Endpoints().Recorded(0x01).bytes;
    ASSERT_GE(bytes.size(), 2000u);
    EXPECT_EQ(chiptest::FirstWrongPair(bytes, format, 0), std::nullopt)
        << format.Format.nChannels << " channels of " << format.Format.wBitsPerSample << " bits";
  }
}

// AcquireStream accepts every one of these formats. The refusal of mono, odd channel counts and
// 8-bit containers comes from PrepareStream.
TEST(ChipRenderStream, OpensOnlyFormatsThePackingCovers) {
  struct Case {
    const char* What;
    WAVEFORMATEXTENSIBLE Format;
    NTSTATUS Expected;
  } cases[] = {
      {"mono", Pcm(1, 48000, 16), STATUS_NOT_SUPPORTED},
      {"odd channel count", Pcm(3, 48000, 16), STATUS_NOT_SUPPORTED},
      {"8-bit containers", Pcm(2, 48000, 8), STATUS_NOT_SUPPORTED},
      {"8 channels of 16 bits", Pcm(8, 48000, 16), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    Uac2StreamBench bench(ChipHeadset(), false);
    Held<CUSB5H83Render> stream = ChipRender<CUSB5H83Render>(bench, c.Format, true);
    StreamClientRecord* record = nullptr;
    uac1test::ClientLog log;
    ASSERT_EQ(AsStream(stream.get())->AcquireStream(kClientTypeWaveRT, &c.Format, 10, 2, uac1test::ClientLog::Callback,
                                                     &log, &record),
              STATUS_SUCCESS)
        << c.What;
    ULONG length = 0, frame = 0;
    EXPECT_EQ(AsStream(stream.get())->PrepareStream(record->Registration, &length, &frame), c.Expected) << c.What;
    // Unprepare runs only after a successful prepare. Release runs in every case to free the
    // acquired registration.
    if (NT_SUCCESS(c.Expected)) AsStream(stream.get())->UnprepareStream(record->Registration);
    AsStream(stream.get())->ReleaseStream(record->Registration);
  }
}

// Client frames of two packets made device frames of the setting's own channel count: the
// first two samples, then silence, whatever the client's other channels carried.
TEST(ChipRenderStream, FillsEveryDeviceFrameWithThePairAndSilenceInItsOtherSlots) {
  const struct {
    const char* What;
    USHORT ClientChannels;
    USHORT Bits;
    ULONG DeviceChannels;
  } cases[] = {
      {"8 channels to a four-channel setting", 8, 16, 4},
      {"8 channels to a stereo setting", 8, 24, 2},
      {"8 channels to an eight-channel setting", 8, 16, 8},
      {"4 channels to a four-channel setting", 4, 32, 4},
      {"6 channels to a mono setting: the left sample", 6, 16, 1},
      {"stereo to stereo", 2, 16, 2},
  };
  // Two packets of 3 and 5 client frames: eight frames in all, matching the eight frames built
  // into pcm.
  constexpr ULONG kFramesPerPacket[] = {3, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const WAVEFORMATEXTENSIBLE format = Pcm(c.ClientChannels, 48000, c.Bits);
    const ULONG sampleBytes = c.Bits / 8;
    const ULONG clientAlign = format.Format.nBlockAlign;
    std::vector<uint8_t> pcm;
    for (ULONG f = 0; f < 8; ++f) {
      for (ULONG ch = 0; ch < c.ClientChannels; ++ch) {
        const uint32_t value = SampleValue(f, ch);
        pcm.insert(pcm.end(), reinterpret_cast<const uint8_t*>(&value),
                   reinterpret_cast<const uint8_t*>(&value) + sampleBytes);
      }
    }
    // Room for an isochronous URB header with two packet descriptors.
    std::vector<uint8_t> urb(GET_ISO_URB_SIZE(2));
    UrbContext context = {};
    context.Urb = reinterpret_cast<PURB>(urb.data());
    context.Buffer = pcm.data();
    context.Bytes = ULONG(pcm.size());
    auto& iso = context.Urb->UrbIsochronousTransfer;
    iso.NumberOfPackets = 2;
    // Each packet descriptor is Offset, Length, Status, in client bytes before the call.
    iso.IsoPacket[0] = {0, kFramesPerPacket[0] * clientAlign, 0};
    iso.IsoPacket[1] = {kFramesPerPacket[0] * clientAlign, kFramesPerPacket[1] * clientAlign, 0};
    iso.TransferBufferLength = context.Bytes;
    // Rewrites pcm in place and rescales context.Bytes, TransferBufferLength and each packet's
    // offset and length to device frames. For example, 8 channels of 16 bits to four slots turns
    // 16-byte frames into 8-byte ones: packet 0 shrinks to 24 bytes and packet 1 to offset 24,
    // length 40.
    ChipFillDeviceFrames(&context, format.Format, c.DeviceChannels);
    const ULONG deviceAlign = c.DeviceChannels * sampleBytes;
    EXPECT_EQ(context.Bytes, 8 * deviceAlign);
    EXPECT_EQ(iso.TransferBufferLength, 8 * deviceAlign);
    EXPECT_EQ(iso.IsoPacket[0].Offset, 0u);
    EXPECT_EQ(iso.IsoPacket[0].Length, kFramesPerPacket[0] * deviceAlign);
    EXPECT_EQ(iso.IsoPacket[1].Offset, kFramesPerPacket[0] * deviceAlign);
    EXPECT_EQ(iso.IsoPacket[1].Length, kFramesPerPacket[1] * deviceAlign);
    for (ULONG f = 0; f < 8; ++f) {
      for (ULONG slot = 0; slot < c.DeviceChannels; ++slot) {
        uint32_t got = 0;
        // The result is read back from pcm itself, since the packing writes over its input.
        std::memcpy(&got, &pcm[f * deviceAlign + slot * sampleBytes], sampleBytes);
        // Keeps only the sample's own bytes of SampleValue, for example the low three bytes for
        // 24-bit. In the mono case only slot 0, the left sample, is checked.
        const uint32_t mask = sampleBytes == 4 ? 0xFFFFFFFFu : (1u << (8 * sampleBytes)) - 1;
        const uint32_t expected = slot < 2 ? SampleValue(f, slot) & mask : 0;
        ASSERT_EQ(got, expected) << "frame " << f << ", slot " << slot;
      }
    }
  }
}

// A setting's channels the packing fills: one slot up to the client's channels, and never more
// than the engine's eight, however wide the client's format.
TEST(ChipRenderStream, TakesDeviceFramesOfOneToEightSlotsWithinTheClientsChannels) {
  // Passing settings have 1 to 8 slots, no more than the client's channels. Zero slots, 6 slots
  // for 4 channels, 9 slots, and 10 or 12 slots fail, the last two even though the client has that
  // many channels.
  const struct {
    USHORT ClientChannels;
    ULONG DeviceChannels;
    NTSTATUS Expected;
  } cases[] = {
      {8, 1, STATUS_SUCCESS},        {8, 2, STATUS_SUCCESS},        {8, 8, STATUS_SUCCESS},
      {4, 4, STATUS_SUCCESS},        {8, 0, STATUS_NOT_SUPPORTED},  {4, 6, STATUS_NOT_SUPPORTED},
      {8, 9, STATUS_NOT_SUPPORTED},  {10, 10, STATUS_NOT_SUPPORTED}, {16, 12, STATUS_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    const WAVEFORMATEXTENSIBLE format = Pcm(c.ClientChannels, 48000, 16);
    EXPECT_EQ(ChipRenderCheckDeviceChannels(format.Format, c.DeviceChannels), c.Expected)
        << c.DeviceChannels << " slots for " << c.ClientChannels << " channels";
  }
}

// A string-less chip headset behind the Ab093V1 HAL (its render feature unit not unit 2, so no
// effect unit), its render setting of the given channels: the 7.1 client's frames reach it as
// frames of that many slots, 48 of them in every packet, and the client hears of every byte it
// handed over.
TEST(ChipRenderStream, GivesTheDeviceFramesOfItsSettingsChannelsAtTheClientsRate) {
  for (uint8_t channels : {2, 4, 6}) {
    SCOPED_TRACE(int(channels));
    // wMaxPacketSize leaves room for 49 frames of 16-bit samples. For example, 4 channels gives 49
    // × 4 × 2 = 392, while the device is expected to see exactly 48 frames per packet.
    const uint16_t packet = uint16_t((48 + 1) * channels * 2);
    uac1test::TestDeviceOptions options;
    options.Strings = {};
    options.Hal = UsbHalKind::HalAb093V1;
    uac1test::Uac1HalFixture device(
        UacDescriptorBuilder()
            .AcInterface(0)
            .InputTerminal(1, 0x0101, channels).FeatureUnit(8, 1, {uac1test::Mute | uac1test::Volume})
            .OutputTerminal(3, 0x0301, 8)
            .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute | uac1test::Volume})
            .OutputTerminal(6, 0x0101, 5)
            .AsInterface(1, 0).AsInterface(1, 1, 1).AsGeneral(1).FormatTypeI(channels, 2, 16, {48000})
            .IsoEndpoint(0x01, packet)
            .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
            .Build(),
        options);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    StreamEngineInterface* stream = device.EngineStream(0);
    ASSERT_NE(stream, nullptr);
    // The engine offers the client 8 channels whatever the setting's channel count. That gap is
    // what the packing bridges.
    const WAVEFORMATEXTENSIBLE format = device.EngineFormats(0).front();
    ASSERT_EQ(format.Format.nChannels, 8);
    PatternClient client;
    RunPatternClient(stream, client, format, 2, 200);
    const testbed::EndpointRecord record = device.Device().Endpoints().Recorded(0x01);
    ASSERT_GE(record.packetBytes.size(), 150u);
    for (size_t i = 0; i < record.packetBytes.size(); ++i) {
      ASSERT_EQ(record.packetBytes[i], 48u * channels * 2) << "packet " << i;
    }
    // Device frames lag the client's by EffectBlockProcessor::kLatencyFrames. The frames before
    // that must be silence.
    EXPECT_EQ(chiptest::FirstWrongDeviceFrame(record.bytes, format, channels, EffectBlockProcessor::kLatencyFrames),
              std::nullopt);
    std::lock_guard<std::mutex> lock(client.mutex);
    ASSERT_GE(client.done.size(), 10u);
    for (size_t urb = 0; urb < client.done.size(); ++urb) {
      // Each report covers one 10 ms URB: 480 client frames of 8 × 2 bytes, 7680 bytes.
      ASSERT_EQ(client.done[urb], 480u * format.Format.nBlockAlign) << "URB " << urb;
    }
    device.Stop();
  }
}

// The first packet a chip render stream of class S sends on a high-speed device.
template <typename S>
uint32_t FirstHighSpeedPacket() {
  Uac2StreamBench bench(ChipHeadset(), true);
  const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000, 16);
  Held<S> stream = ChipRender<S>(bench, format, true);
  {
    // The client runs without a pattern callback. Only the first packet's size matters here.
    uac1test::RunningClient running(AsStream(stream.get()), format, 2);
    EXPECT_EQ(running.Status, STATUS_SUCCESS);
    platform::AdvanceMs(100);
  }
  const std::vector<uint32_t> packets = bench.Device().Endpoints().Recorded(0x01).packetBytes;
  // Returns 0 when the stream sent nothing, which fails both comparisons.
  return packets.empty() ? 0 : packets[0];
}

TEST(ChipRenderStream, PacesOnePacketPerFrameOnHighSpeedWhereItsClassSaysSo) {
  // 192 bytes is 48 stereo 16-bit frames in one packet per millisecond. 24 bytes is 6 frames per
  // microframe.
  EXPECT_EQ(FirstHighSpeedPacket<CUSB4M62Render>(), 192u) << "48 frames in one packet per 1 ms frame";
  EXPECT_EQ(FirstHighSpeedPacket<CUSB5H81Render>(), 24u) << "6 frames in each of 8 microframes";
}

TEST(ChipRenderStream, The352QStreamSendsNoFeedbackRequests) {
  Uac2StreamBench bench(ChipHeadset(), false);
  const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000, 16);
  Held<CUSB352QRender> stream = ChipRender<CUSB352QRender>(bench, format, true);
  // A second stream on the same bench whose run must complete feedback URBs on 0x81. This shows
  // the zero count before it comes from the 352Q stream and not the bench.
  Held<CUSB4M62Render> other = ChipRender<CUSB4M62Render>(bench, format, true);
  {
    uac1test::RunningClient running(AsStream(stream.get()), format, 2);
    ASSERT_EQ(running.Status, STATUS_SUCCESS);
    platform::AdvanceMs(100);
  }
  EXPECT_GT(bench.Device().Endpoints().CompletedUrbs(0x01), 5u);
  EXPECT_EQ(bench.Device().Endpoints().CompletedUrbs(0x81), 0u);
  {
    uac1test::RunningClient running(AsStream(other.get()), format, 2);
    ASSERT_EQ(running.Status, STATUS_SUCCESS);
    platform::AdvanceMs(100);
  }
  EXPECT_GT(bench.Device().Endpoints().CompletedUrbs(0x81), 5u);
}

// The data step of a URB on the test thread, as SendStreamUrb runs it.
class PassStream : public CUSB4M62Render {
 public:
  PassStream(PUNKNOWN outer, ULONG interfaceNumber) : CUSB4M62Render(outer, interfaceNumber) {}
  // The limiter exists exactly when Init's effect-processor allocation succeeded.
  bool HasLimiter() const { return m_EffectProcessor != nullptr; }
  void Pass(const WAVEFORMATEXTENSIBLE& format, std::vector<uint8_t>& pcm) {
    // No client has prepared this stream, so the format FinishDataUrb packs from is set here
    // directly.
    m_CurrentFormat = format;
    std::vector<uint8_t> urb(GET_ISO_URB_SIZE(1));
    UrbContext context = {};
    context.Urb = reinterpret_cast<PURB>(urb.data());
    context.Buffer = pcm.data();
    context.Bytes = ULONG(pcm.size());
    context.Urb->UrbIsochronousTransfer.NumberOfPackets = 1;
    context.Urb->UrbIsochronousTransfer.IsoPacket[0].Length = ULONG(pcm.size());
    context.Urb->UrbIsochronousTransfer.TransferBufferLength = ULONG(pcm.size());
    // FinishDataUrb runs at dispatch level for this scope only.
    platform::ScopedIrql dispatch;
    FinishDataUrb(&context, TRUE);
  }
};

TEST(ChipRenderStream, LeavesTheCallersFloatModeAsItFoundItWithAndWithoutALimiter) {
  // 0x1F80 masks all six SSE exceptions. Bits 13–14 set to 3 select round toward zero, and bit 15
  // (flush to zero) stays clear. This mode differs from the usual default, so a stream that resets
  // MXCSR would be caught.
  constexpr unsigned kCallerMode = 0x1F80u | (3u << 13);  // round toward zero, no flush-to-zero
  for (bool withLimiter : {true, false}) {
    Uac2StreamBench bench(ChipHeadset(), false);
    const WAVEFORMATEXTENSIBLE format = Pcm(8, 48000, 16);
    Held<PassStream> stream = ChipRender<PassStream>(bench, format, withLimiter);
    ASSERT_EQ(stream->HasLimiter(), withLimiter);
    // 480 frames of a constant nonzero byte, so the limiter, when present, has samples to process.
    std::vector<uint8_t> pcm(480 * format.Format.nBlockAlign, 0x11);
    // The test thread's own mode is saved and restored around the check, so a failure cannot leak
    // into later tests.
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(kCallerMode);
    stream->Pass(format, pcm);
    // MXCSR is read before restoring, capturing exactly what the stream left behind.
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after, kCallerMode) << (withLimiter ? "with" : "without") << " a limiter";
  }
}

// ---- capture ----

// The received-data step fed URBs of the test's making.
class ReceiveStream : public CUSB4M31Capture {
 public:
  ReceiveStream(PUNKNOWN outer, ULONG interfaceNumber) : CUSB4M31Capture(outer, interfaceNumber) {}
  struct Packet {
    std::vector<uint8_t> Bytes;
    USBD_STATUS Status = USBD_STATUS_SUCCESS;
  };
  void Receive(const std::vector<Packet>& packets) {
    // Each packet gets its own area of one full packet: block align × the setting's maximum
    // frames. For stereo 16-bit at 50 frames that is 200 bytes.
    const ULONG area = m_CurrentFormat.Format.nBlockAlign * m_MaxFramesPerPacket;
    // Sized for at most ten packets, the most any caller here passes.
    std::vector<uint8_t> urb(GET_ISO_URB_SIZE(10));
    // Bytes outside the reported lengths stay 0xEE, so data read from the wrong place would show
    // up.
    std::vector<uint8_t> buffer(m_BufferBytes, 0xEE);
    auto* iso = &reinterpret_cast<PURB>(urb.data())->UrbIsochronousTransfer;
    iso->NumberOfPackets = ULONG(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      std::copy(packets[i].Bytes.begin(), packets[i].Bytes.end(), buffer.begin() + i * area);
      iso->IsoPacket[i].Offset = ULONG(i * area);
      iso->IsoPacket[i].Length = ULONG(packets[i].Bytes.size());
      iso->IsoPacket[i].Status = packets[i].Status;
    }
    UrbContext context = {};
    context.Urb = reinterpret_cast<PURB>(urb.data());
    context.Buffer = buffer.data();
    context.Bytes = ULONG(buffer.size());
    platform::ScopedIrql dispatch;
    DeliverData(&context);
  }
};

std::vector<uint8_t> Counting(size_t count, uint8_t& next) {
  std::vector<uint8_t> bytes(count);
  // OR-ing in 1 keeps every byte odd and nonzero. next carries on between calls, so consecutive
  // vectors continue the count.
  for (auto& b : bytes) b = next++ | 1;  // never 0, so silence stands out
  return bytes;
}

// Each test gets a stereo 16-bit client acquired and prepared on capture setting 1. The destructor
// unprepares and releases it before the members go.
class ChipCaptureReceive : public ::testing::Test {
 protected:
  ChipCaptureReceive() : bench_(ChipHeadset(), false) {
    stream_ = bench_.MakeStream<ReceiveStream>(kCapture, kChipCaptureInterface, {{Pcm(2, 48000, 16), 1}});
    const WAVEFORMATEXTENSIBLE format = Pcm(2, 48000, 16);
    EXPECT_EQ(AsStream(stream_.get())->AcquireStream(kClientTypeWaveRT, &format, 10, 2, uac1test::ClientLog::Callback,
                                                     &log_, &record_),
              STATUS_SUCCESS);
    ULONG length = 0, frame = 0;
    EXPECT_EQ(AsStream(stream_.get())->PrepareStream(record_->Registration, &length, &frame), STATUS_SUCCESS);
  }
  ~ChipCaptureReceive() override {
    AsStream(stream_.get())->UnprepareStream(record_->Registration);
    AsStream(stream_.get())->ReleaseStream(record_->Registration);
  }

  // Declared before stream_, so the bench outlives the stream it serves.
  Uac2StreamBench bench_;
  Held<ReceiveStream> stream_;
  uac1test::ClientLog log_;
  StreamClientRecord* record_ = nullptr;
};

TEST_F(ChipCaptureReceive, AMissingPacketAndAFailedOneAddNothing) {
  uint8_t next = 0;
  const std::vector<uint8_t> before = Counting(192, next);
  const std::vector<uint8_t> after = Counting(192, next);
  // Four packets: 192 counting bytes, an empty one, an empty one with a failure status, then 192
  // more. Only the two full packets' bytes may reach the client, in order.
  stream_->Receive({{before}, {{}}, {{}, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW}, {after}});
  std::vector<uint8_t> expected = before;
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(log_.Captured, expected);
  EXPECT_EQ(log_.BytesDone, 1u);
}

TEST_F(ChipCaptureReceive, TakesAPacketAsLongAsTheDeviceSentIt) {
  uint8_t next = 0;
  // The packet is delivered whole, at the length the descriptor reports, even though it is longer
  // than its area.
  const std::vector<uint8_t> longer = Counting(260, next);  // past its 200-byte area
  stream_->Receive({{longer}});
  EXPECT_EQ(log_.Captured, longer);
}

TEST_F(ChipCaptureReceive, LeftoverBytesWaitForTheRestOfTheirFrame) {
  uint8_t next = 0;
  const std::vector<uint8_t> first = Counting(3, next);
  const std::vector<uint8_t> second = Counting(5, next);
  // Three bytes are less than one 4-byte stereo frame, so nothing is delivered and no bytes-done
  // arrives. The next five bytes complete two frames, eight bytes, delivered together.
  stream_->Receive({{first}});
  EXPECT_TRUE(log_.Captured.empty());
  EXPECT_EQ(log_.BytesDone, 0u);
  stream_->Receive({{second}});
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(log_.Captured, expected);
}

TEST_F(ChipCaptureReceive, DeliversInOrderAcrossTheRingsEnd) {
  // Full URBs of 2000 bytes pass the end of the 7680-byte ring on the fourth.
  uint8_t next = 0;
  std::vector<uint8_t> sent;
  // Nine URBs of ten 200-byte packets: 18000 bytes, enough to wrap the ring twice.
  for (int urb = 0; urb < 9; ++urb) {
    std::vector<ReceiveStream::Packet> packets;
    for (int p = 0; p < 10; ++p) {
      packets.push_back({Counting(200, next)});
      sent.insert(sent.end(), packets.back().Bytes.begin(), packets.back().Bytes.end());
    }
    stream_->Receive(packets);
  }
  EXPECT_EQ(log_.Captured, sent);
}

// Stereo 16-bit frames captured by a stream of class S when the device misses one packet
// of its counter signal: how many of them are silence, and whether they are one run. The
// counter never sends a zero frame.
template <typename S>
std::pair<size_t, bool> SilentFramesForAMissingPacket() {
  Uac2StreamBench bench(ChipHeadset(), false);
  // The counter signal never produces a zero frame. Any zero frame captured is therefore inserted
  // silence.
  bench.Device().Endpoints().SetSignal(0x82, testbed::Signal::Counter());
  bench.Device().Endpoints().MissPackets(0x82, {25});
  const WAVEFORMATEXTENSIBLE format = Pcm(2, 48000, 16);
  Held<S> stream = bench.MakeStream<S>(kCapture, kChipCaptureInterface, {{format, 1}});
  std::vector<uint32_t> frames;
  {
    uac1test::RunningClient running(AsStream(stream.get()), format, 3);
    EXPECT_EQ(running.Status, STATUS_SUCCESS);
    platform::AdvanceMs(100);
    // The captured bytes are copied inside the scope, since the log goes with the running client.
    // Each stereo 16-bit frame is read as one uint32_t.
    frames.resize(running.Log.Captured.size() / 4);
    std::memcpy(frames.data(), running.Log.Captured.data(), frames.size() * 4);
  }
  const auto first = std::find(frames.begin(), frames.end(), 0u);
  // first is the first silent frame and last is the end of its run. With no silence both are end,
  // giving the pair (0, true).
  const auto last = std::find_if(first, frames.end(), [](uint32_t f) { return f != 0; });
  const size_t silent = size_t(std::count(frames.begin(), frames.end(), 0u));
  return {silent, size_t(last - first) == silent};
}

TEST(ChipCaptureStream, AMissingPacketAddsNothingAsInTheClassStream) {
  // Both capture classes must skip the missed packet rather than fill it with zero frames.
  EXPECT_EQ(SilentFramesForAMissingPacket<CUSB5H84Capture>(), std::make_pair(size_t(0), true));
  EXPECT_EQ(SilentFramesForAMissingPacket<CUSBStream10Capture>(), std::make_pair(size_t(0), true));
}

}  // namespace
