// UAC2 streams on the virtual UAC2 headset: render paced by its feedback, capture in whole
// frames, the rate set through the clock source, the device's valid alternate settings, and
// render recovery that resets the pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "uac2/USBStream20.h"
#include "uac1/StreamClient.h"
#include "uac2/Uac2StreamBench.h"

namespace {

using namespace uac2test;
using uac1test::Frames;
using uac1test::RunningClient;

constexpr ULONG kRender = 0;
constexpr ULONG kCapture = 1;

// Picks the stream-engine base of the stream's interfaces for the client calls.
StreamEngineInterface* AsStream(CUSBStream* stream) { return static_cast<StreamEngineInterface*>(stream); }

// Both formats use alternate setting 1. The clock id goes to the stream's constructor, so a test
// can name a unit the HAL does not have.
Held<CUSBStream20Render> RenderStream(Uac2StreamBench& bench, ULONG clockId = kClockId) {
  return bench.MakeStream<CUSBStream20Render>(kRender, kRenderInterface,
                                              {{Stereo24In32(48000), 1}, {Stereo24In32(44100), 1}}, clockId);
}

Held<CUSBStream20Capture> CaptureStream(Uac2StreamBench& bench, const WAVEFORMATEXTENSIBLE& format) {
  return bench.MakeStream<CUSBStream20Capture>(kCapture, kCaptureInterface, {{format, 1}}, kClockId);
}

// A client that has acquired and prepared (opened) the stream, without starting it.
class PreparedClient {
 public:
  PreparedClient(StreamEngineInterface* stream, const WAVEFORMATEXTENSIBLE& format) : stream_(stream) {
    // Acquires as a WaveRT client; the log is the callback context, and record_ receives the
    // registration.
    EXPECT_EQ(stream_->AcquireStream(kClientTypeWaveRT, &format, 10, 2, uac1test::ClientLog::Callback, &Log, &record_),
              STATUS_SUCCESS);
    ULONG length = 0;
    ULONG frame = 0;
    // A prepare failure is kept in Status rather than asserted, so tests can check failing opens.
    Status = stream_->PrepareStream(record_->Registration, &length, &frame);
  }
  ~PreparedClient() {
    // Unprepare only follows a successful prepare; release always runs.
    if (NT_SUCCESS(Status)) stream_->UnprepareStream(record_->Registration);
    stream_->ReleaseStream(record_->Registration);
  }
  uac1test::ClientLog Log;
  NTSTATUS Status = STATUS_UNSUCCESSFUL;

 private:
  StreamEngineInterface* stream_;
  StreamClientRecord* record_ = nullptr;
};

struct PacingCase {
  const char* What;
  bool HighSpeed;
  ULONG Rate;
  double DeviceRate;
  // Expected only after the feedback has taken effect.
  ULONG FramesPerSecond;  // once the feedback is in
};

class Uac2RenderPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Uac2RenderPacing, PacketsCarryWhatTheFeedbackReports) {
  const PacingCase& c = GetParam();
  Uac2StreamBench bench(Uac2HeadsetConfiguration(), c.HighSpeed);
  // The feedback rate is set before the stream exists, so the first feedback packets already
  // report it.
  bench.Device().Endpoints().SetFeedbackRate(0x82, c.DeviceRate);
  Held<CUSBStream20Render> stream = RenderStream(bench);
  const ULONG packetsPerSecond = c.HighSpeed ? 8000 : 1000;
  {
    RunningClient client(AsStream(stream.get()), Stereo24In32(c.Rate), 4);
    ASSERT_EQ(client.Status, STATUS_SUCCESS) << c.What;
    // The client goes out of scope before the recording is read, so streaming has stopped.
    platform::AdvanceMs(1200);
  }
  const std::vector<uint32_t> packets = bench.Device().Endpoints().Recorded(0x01).packetBytes;
  // Requires at least 1.1 s of packets: 8800 at high speed, 1100 at full speed.
  ASSERT_GE(packets.size(), 1100u * packetsPerSecond / 1000) << c.What;
  EXPECT_GT(bench.Device().Endpoints().CompletedUrbs(0x82), 50u) << c.What;
  EXPECT_EQ(Frames(packets, packetsPerSecond / 10, packetsPerSecond, 8), c.FramesPerSecond) << c.What;
  // The clock is asked exactly once, for the client's rate.
  EXPECT_EQ(bench.Clock()->asked, std::vector<ULONG>{c.Rate}) << c.What;
}

// The last case sends 45060 Hz and expects 45000: the 450 frames a 10 ms full-speed buffer holds
// at 44.1 kHz, so 45000 per second.
const PacingCase kPacing[] = {
    {"high speed, 4-byte feedback, exact", true, 48000, 48000.0, 48000},
    {"high speed, 4-byte feedback, slow device", true, 48000, 47990.0, 47989},
    {"full speed, 3-byte feedback, slow device", false, 48000, 47995.0, 47994},
    {"full speed, feedback past the buffer is clamped", false, 44100, 45060.0, 45000},
};

INSTANTIATE_TEST_SUITE_P(Speeds, Uac2RenderPacing, ::testing::ValuesIn(kPacing));

TEST(Uac2RenderStream, ZeroesEveryBufferBeforeTheClientFillsIt) {
  Uac2StreamBench bench;
  Held<CUSBStream20Render> stream = RenderStream(bench);
  constexpr ULONG kFilled = 4;
  {
    // Two URBs in flight, so the slots come round again after the client stopped writing.
    RunningClient client(AsStream(stream.get()), Stereo24In32(48000), 2, kFilled, 0x5A);
    ASSERT_EQ(client.Status, STATUS_SUCCESS);
    platform::AdvanceMs(200);
    ASSERT_GT(client.Log.Pulls, 3 * kFilled);
  }
  const testbed::EndpointRecord record = bench.Device().Endpoints().Recorded(0x01);
  // 10 ms URBs at 8 packets per ms.
  const ULONG packetsPerUrb = 10 * 8;
  ASSERT_GT(record.packetBytes.size(), 3 * kFilled * packetsPerUrb);
  size_t filledBytes = 0;
  // Adds up the bytes the first 4 × 80 = 320 packets carried; this is where the client's data
  // ends.
  for (size_t i = 0; i < kFilled * packetsPerUrb; ++i) filledBytes += record.packetBytes[i];
  EXPECT_TRUE(std::any_of(record.bytes.begin(), record.bytes.begin() + filledBytes, [](uint8_t b) { return b != 0; }));
  // Every byte sent after the filled buffers is zero, including those of slots reused after the
  // client stopped writing.
  EXPECT_TRUE(std::all_of(record.bytes.begin() + filledBytes, record.bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Uac2RenderStream, SetsTheRateAtTheClockSourceAndNotAtTheEndpoint) {
  Uac2StreamBench bench;
  Held<CUSBStream20Render> stream = RenderStream(bench);
  {
    PreparedClient client(AsStream(stream.get()), Stereo24In32(44100));
    ASSERT_EQ(client.Status, STATUS_SUCCESS);
    // The interface is switched to setting 1 when the stream opens, and switched back when the
    // client goes away.
    EXPECT_EQ(bench.Device().AlternateSetting(kRenderInterface), 1);
  }
  EXPECT_EQ(bench.Clock()->asked, std::vector<ULONG>{44100});
  const std::vector<USHORT> sent = bench.Hal()->SyncFunctions();
  // No class endpoint request went out synchronously; the rate went only to the clock.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), URB_FUNCTION_CLASS_ENDPOINT), 0);
}

TEST(Uac2RenderStream, OpenFailsWithNothingOpenWhenTheClockIsMissingOrRefuses) {
  struct Case {
    const char* What;
    ULONG ClockId;
    bool Refuse;
  } cases[] = {{"no unit with the clock's id", 0x33, false}, {"the clock refuses the rate", kClockId, true}};
  for (const Case& c : cases) {
    Uac2StreamBench bench;
    bench.Clock()->refuse = c.Refuse;
    Held<CUSBStream20Render> stream = RenderStream(bench, c.ClockId);
    {
      PreparedClient client(AsStream(stream.get()), Stereo24In32(48000));
      EXPECT_EQ(client.Status, STATUS_UNSUCCESSFUL) << c.What;
      EXPECT_EQ(stream->GetState(), kStreamClosed) << c.What;
    }
    // After a failed open the interface is back at setting 0 and no I/O is pending.
    EXPECT_EQ(bench.Device().AlternateSetting(kRenderInterface), 0) << c.What;
    EXPECT_EQ(bench.PendingIo(), 0) << c.What;
  }
}

TEST(Uac2RenderStream, RecoveryResetsBothPipesWithoutSelectingTheInterfaceAgain) {
  Uac2StreamBench bench;
  Held<CUSBStream20Render> stream = RenderStream(bench);
  RunningClient client(AsStream(stream.get()), Stereo24In32(48000), 4);
  ASSERT_EQ(client.Status, STATUS_SUCCESS);
  platform::AdvanceMs(50);
  const std::vector<USHORT> before = bench.Hal()->SyncFunctions();
  bench.Device().Endpoints().FailUrbs(0x01, 1, USBD_STATUS_DEV_NOT_RESPONDING);
  // Waits up to 2000 ms, one at a time, until two new synchronous URBs have been logged.
  for (int ms = 0; ms < 2000 && bench.Hal()->SyncFunctions().size() < before.size() + 2; ++ms) platform::AdvanceMs(1);
  const uint64_t completed = bench.Device().Endpoints().CompletedUrbs(0x01);
  platform::AdvanceMs(100);
  const std::vector<USHORT> after = bench.Hal()->SyncFunctions();
  const std::vector<USHORT> added(after.begin() + ptrdiff_t(before.size()), after.end());
  // Recovery adds exactly two pipe resets and no interface selection.
  EXPECT_EQ(added, (std::vector<USHORT>{URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                        URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}));
  // At least 8 more render URBs complete in the 100 ms after recovery.
  EXPECT_GE(bench.Device().Endpoints().CompletedUrbs(0x01), completed + 8) << "streaming goes on";
}

TEST(Uac2CaptureStream, MissingPacketsAddNothing) {
  Uac2StreamBench bench;
  // The counter signal makes each sample one more than the one before, so a gap or inserted sample
  // breaks the sequence.
  bench.Device().Endpoints().SetSignal(0x83, testbed::Signal::Counter());
  bench.Device().Endpoints().MissPackets(0x83, {3, 4});
  Held<CUSBStream20Capture> stream = CaptureStream(bench, Mono16(48000));
  {
    RunningClient client(AsStream(stream.get()), Mono16(48000), 2);
    ASSERT_EQ(client.Status, STATUS_SUCCESS);
    platform::AdvanceMs(100);
    const std::vector<uint8_t>& bytes = client.Log.Captured;
    std::vector<uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    // 6 frames a packet at 8 packets per frame; the count goes on over the empty ones
    ASSERT_GT(samples.size(), 10u * 6);
    // Sample i must be i + 1; a missed packet that added silence or stale bytes would break this.
    for (ULONG i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], i + 1) << i;
  }
}

// One completed capture URB of the given packets, as the bus hands it to the stream.
void Deliver(CUSBStream20Capture* stream, const std::vector<std::vector<uint8_t>>& packets, ULONG packetArea) {
  // Space for 80 packets; more than 80 would overrun both the URB and the buffer.
  std::vector<uint8_t> urbBytes(GET_ISO_URB_SIZE(80), 0);
  std::vector<uint8_t> buffer(80 * packetArea, 0);
  auto* urb = reinterpret_cast<PURB>(urbBytes.data());
  auto& iso = urb->UrbIsochronousTransfer;
  iso.NumberOfPackets = ULONG(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    // Packet i starts at i × packetArea whatever its length. Only Length bytes are filled, and the
    // rest of the area stays zero.
    iso.IsoPacket[i].Offset = ULONG(i * packetArea);
    iso.IsoPacket[i].Length = ULONG(packets[i].size());
    std::copy(packets[i].begin(), packets[i].end(), buffer.begin() + ptrdiff_t(i * packetArea));
  }
  iso.TransferBufferLength = ULONG(buffer.size());
  UrbContext context = {nullptr, urb, stream, ULONG(buffer.size()), buffer.data(), 0};
  // DeliverCaptureData runs with the IRQL raised for the length of this scope.
  platform::ScopedIrql dispatch;
  stream->DeliverCaptureData(&context);
}

// An opened 16-bit stereo capture stream: wMaxPacketSize 26 gives each packet 6 frames of 4 bytes.
class Uac2CaptureDelivery : public ::testing::Test {
 protected:
  // 26 / 4 = 6 whole frames of 4 bytes, so 24 bytes per packet.
  static constexpr ULONG kArea = 24;
  Uac2StreamBench bench;
  const WAVEFORMATEXTENSIBLE stereo16 = coretest::Pcm(2, 48000, 16);
  Held<CUSBStream20Capture> stream = CaptureStream(bench, stereo16);
  PreparedClient client{AsStream(stream.get()), stereo16};
};

TEST_F(Uac2CaptureDelivery, DeliversWholeFramesAndKeepsAPartialOneForTheNextUrb) {
  ASSERT_EQ(client.Status, STATUS_SUCCESS);
  // 3 bytes are less than one 4-byte frame.
  Deliver(stream.get(), {{0x11, 0x12, 0x13}}, kArea);
  EXPECT_TRUE(client.Log.Captured.empty()) << "3 bytes of a 4-byte frame wait in the ring";
  Deliver(stream.get(), {{0x14, 0x21, 0x22}, {0x23, 0x24, 0x31, 0x32, 0x33, 0x34}}, kArea);
  // The kept 0x11–0x13 plus 0x14 make frame one; 0x21 0x22 plus the next packet's 0x23 0x24 make
  // frame two, so frames span packet edges.
  EXPECT_EQ(client.Log.Captured,
            (std::vector<uint8_t>{0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34}));
  EXPECT_EQ(client.Log.BytesDone, 1u);
}

TEST(Uac2CaptureStream, OpenWithoutItsRingLeavesNothingOpen) {
  Uac2StreamBench bench;
  Held<CUSBStream20Capture> stream = CaptureStream(bench, Mono16(48000));
  // Makes the ring's allocation fail. The fault is cleared right after prepare so that release
  // runs normally.
  platform::FailPoolTag(kTagUs20);
  {
    PreparedClient client(AsStream(stream.get()), Mono16(48000));
    platform::ClearFaults();
    EXPECT_EQ(client.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream->GetState(), kStreamClosed);
  }
  // The failed open leaves the interface at setting 0.
  EXPECT_EQ(bench.Device().AlternateSetting(kCaptureInterface), 0);
}

TEST_F(Uac2CaptureDelivery, PacketsLongerThanTheirAreaAreCutToIt) {
  ASSERT_EQ(client.Status, STATUS_SUCCESS);
  // A 40-byte packet in a 40-byte area is still cut to the stream's 24-byte packet area.
  Deliver(stream.get(), {std::vector<uint8_t>(40, 0x77)}, 40);
  EXPECT_EQ(client.Log.Captured.size(), kArea);
}

struct ValidCase {
  const char* What;
  std::vector<uint8_t> Answer;
  ULONG Setting;
  bool Valid;
};

// Together the cases give the layout: setting s is bit s % 8 of the byte at 1 + s / 8. Any setting
// whose byte was not received is invalid.
const ValidCase kValid[] = {
    {"listed in the first byte", {1, 0x06}, 2, true},
    {"not listed", {1, 0x06}, 3, false},
    {"setting 8 with a 1-byte bitmap", {1, 0xFF}, 8, false},
    {"setting 8 with a 2-byte bitmap", {2, 0x00, 0x01}, 8, true},
    {"its byte not received", {2, 0xFF}, 8, false},
    {"setting 31, last of the 4 bytes", {5, 0xFF, 0xFF, 0xFF, 0xFF}, 31, true},
    {"setting 32 past the 4 bytes", {5, 0xFF, 0xFF, 0xFF, 0xFF}, 32, false},
    {"nothing received", {}, 1, false},
};

TEST(Uac2ValidAlternateSettings, ReadsOnlyTheListThatWasReceived) {
  for (const ValidCase& c : kValid) {
    // Bytes past the received length are zero here but must not be read; the length passed is only
    // what was received.
    uint8_t answer[5] = {};
    std::copy(c.Answer.begin(), c.Answer.end(), answer);
    EXPECT_EQ(Uac2AlternateSettingListed(answer, ULONG(c.Answer.size()), c.Setting) != FALSE, c.Valid) << c.What;
  }
}

// The example headset with its render interface declaring the valid-alternate-settings control.
std::vector<uint8_t> WithValidSettingsControl() {
  std::vector<uint8_t> configuration = Uac2HeadsetConfiguration();
  const uint8_t general[] = {0x10, 0x24, 0x01, 0x01};
  // Takes the first match of these leading bytes.
  auto at = std::search(configuration.begin(), configuration.end(), std::begin(general), std::end(general));
  EXPECT_NE(at, configuration.end());
  at[4] = 0x04;  // bmControls: valid alternate settings readable
  return configuration;
}

bool IsValidSettingsRequest(const testbed::SetupPacket& setup) {
  return setup.requestType == 0xA1 && setup.request == 0x01 && setup.value == 0x0200;
}

TEST(Uac2ValidAlternateSettings, AskTheDeviceAndTakeAStallAsInvalid) {
  Uac2StreamBench bench(WithValidSettingsControl());
  Held<CUSBStream20Render> stream = RenderStream(bench);
  // Setting 0 is valid without asking the device.
  EXPECT_TRUE(stream->IsValidAlternateSetting(0));
  EXPECT_EQ(bench.Device().CountRequests(IsValidSettingsRequest), 0u);
  EXPECT_TRUE(stream->IsValidAlternateSetting(1));
  EXPECT_FALSE(stream->IsValidAlternateSetting(2));
  platform::FailPoolTag(kTagUs20);
  EXPECT_FALSE(stream->IsValidAlternateSetting(1)) << "no URB for the request";
  platform::ClearFaults();
  // Settings 1 and 2 sent one request each; the call whose allocation failed sent none, so answers
  // are not cached.
  EXPECT_EQ(bench.Device().CountRequests(IsValidSettingsRequest), 2u);
  bench.Device().Script({IsValidSettingsRequest, testbed::RequestScript::Action::Stall, {}});
  // A stall makes the asked setting invalid, while setting 0 is still answered locally.
  EXPECT_FALSE(stream->IsValidAlternateSetting(1));
  EXPECT_TRUE(stream->IsValidAlternateSetting(0));
}

bool IsDeviceFormatRequest(const testbed::SetupPacket& setup) {
  return setup.requestType == 0x41 && setup.request == 0x10 && setup.index == kRenderInterface;
}

TEST(Uac2RenderStream, AbortTellsTheDeviceOnlyAboutItsOwnWaveFormat) {
  WAVEFORMATEXTENSIBLE own = Stereo24In32(48000);
  // Gives this format a SubFormat different from the plain one, so only it needs the device
  // request.
  own.SubFormat.Data1 = 0x0D8C;
  Uac2StreamBench bench;
  bench.Device().Script({IsDeviceFormatRequest, testbed::RequestScript::Action::Answer, {}});
  Held<CUSBStream20Render> stream =
      bench.MakeStream<CUSBStream20Render>(kRender, kRenderInterface, {{Stereo24In32(48000), 1}, {own, 1}}, kClockId);
  for (const WAVEFORMATEXTENSIBLE& format : {Stereo24In32(48000), own}) {
    PreparedClient client(AsStream(stream.get()), format);
    ASSERT_EQ(client.Status, STATUS_SUCCESS);
    EXPECT_EQ(AsStream(stream.get())->AbortPipe(), STATUS_SUCCESS);
    platform::FailPoolTag(kTagReadBuffer);
    // With the read buffer's allocation failing, only the aborts that talk to the device fail.
    const NTSTATUS withoutUrb = AsStream(stream.get())->AbortPipe();
    platform::ClearFaults();
    EXPECT_EQ(withoutUrb, format.SubFormat.Data1 == 0x0D8C ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
  }
  // Only the first abort of the own format reached the device; the second failed before sending.
  EXPECT_EQ(bench.Device().CountRequests(IsDeviceFormatRequest), 1u);
}

}  // namespace
