// The device model's isochronous and interrupt endpoints on the USB frame clock, driven through
// the stand-in bus as a function driver would: URBs in IRPs, completions at DISPATCH_LEVEL.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "devices/UsbDeviceModel.h"
#include "uac1/UacDescriptorBuilder.h"
#include "uac2/Uac2DescriptorBuilder.h"
#include "ExampleDeviceFiles.h"

namespace {

using namespace uac1test;
using testbed::EndpointState;
using testbed::Signal;
using testbed::UsbDeviceModel;

// The render endpoint's address. Bit 0x80 marks the three IN endpoints below.
constexpr uint8_t kRender = 0x01;
constexpr uint8_t kFeedback = 0x81;
constexpr uint8_t kCapture = 0x82;
constexpr uint8_t kStatus = 0x84;

// Stereo 16-bit render with feedback on interface 1, mono 16-bit capture at 48 or 44.1 kHz on
// interface 2, a status endpoint on the control interface.
std::vector<uint8_t> Uac1Headset() {
  // Render packets of up to 196 bytes hold 48 stereo 16-bit frames (192 bytes) plus one more
  // frame. Capture's 98 bytes do the same for mono.
  return UacDescriptorBuilder()
      .AcInterface(0)
      .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
      .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
      .InterruptEndpoint(kStatus)
      .AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100})
      .IsoEndpoint(kRender, 196, kFeedback)
      .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000, 44100}).IsoEndpoint(kCapture, 98)
      .Build();
}

// Wraps a configuration in a device file at the given speed, full speed by default, with a fixed
// device descriptor.
testbed::DeviceFile File(std::vector<uint8_t> configuration, testbed::UsbSpeed speed = testbed::UsbSpeed::Full) {
  testbed::DeviceFile file;
  file.speed = speed;
  file.deviceDescriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x11, 0x3F, 0x10, 0x0A, 0, 1, 1, 2, 3, 1};
  file.configurationDescriptor = std::move(configuration);
  return file;
}

// One transfer in flight: its URB, buffer and IRP, and what its completion saw.
class Transfer {
 public:
  // An isochronous transfer of packets packets, each given packetBytes of the buffer at offset i ×
  // packetBytes. The URB lives in 64-bit words for alignment, with one word added because
  // GET_ISO_URB_SIZE need not be a multiple of 8.
  Transfer(PDEVICE_OBJECT pdo, uint8_t interfaceNumber, uint8_t endpoint, ULONG packets, ULONG packetBytes)
      : pdo_(pdo), buffer_(packets * packetBytes), urbStorage_(GET_ISO_URB_SIZE(packets) / 8 + 1) {
    urb_ = reinterpret_cast<PURB>(urbStorage_.data());
    auto& iso = urb_->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = platform::usb::PipeHandleFor(interfaceNumber, endpoint);
    // ASAP start is set by default. Tests that need an explicit start frame clear it with
    // TransferFlags and set StartFrame.
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | ((endpoint & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0);
    iso.TransferBuffer = buffer_.data();
    iso.TransferBufferLength = static_cast<ULONG>(buffer_.size());
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) iso.IsoPacket[i].Offset = i * packetBytes;
  }
  // An interrupt IN transfer of length bytes.
  Transfer(PDEVICE_OBJECT pdo, uint8_t interfaceNumber, uint8_t endpoint, ULONG length)
      : pdo_(pdo), buffer_(length), urbStorage_(sizeof(URB) / 8 + 1) {
    urb_ = reinterpret_cast<PURB>(urbStorage_.data());
    const USBD_PIPE_HANDLE pipe = platform::usb::PipeHandleFor(interfaceNumber, endpoint);
    UsbBuildInterruptOrBulkTransferRequest(urb_, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer_.data(),
                                           nullptr, length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
  }
  // The IRP is freed here because the completion routine keeps it, returning
  // STATUS_MORE_PROCESSING_REQUIRED.
  ~Transfer() {
    if (irp_ != nullptr) IoFreeIrp(irp_);
  }

  // Sends the URB down as IOCTL_INTERNAL_USB_SUBMIT_URB on the PDO's stack. The completion routine
  // runs on success, error and cancel alike, so every outcome sets done. A Transfer must outlive
  // its completion, since the routine writes to it.
  void Submit() {
    irp_ = IoAllocateIrp(pdo_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb_;
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, irp_);
  }
  // Needs Submit first, since irp_ is only allocated there.
  void Cancel() { IoCancelIrp(irp_); }

  _URB_ISOCH_TRANSFER& Iso() { return urb_->UrbIsochronousTransfer; }
  std::vector<uint8_t>& Buffer() { return buffer_; }
  // For an interrupt transfer, the URB's TransferBufferLength holds the bytes received once it
  // completes, so only those are returned.
  std::vector<uint8_t> Received() const {
    const ULONG n = urb_->UrbBulkOrInterruptTransfer.TransferBufferLength;
    return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + n);
  }
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  KIRQL irql = PASSIVE_LEVEL;

 private:
  // Records the completion's status and IRQL so tests can check that completions arrive at
  // DISPATCH_LEVEL. It stops completion there so the IRP stays valid until ~Transfer frees it.
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<Transfer*>(context);
    self->done = true;
    self->status = irp->IoStatus.Status;
    self->irql = KeGetCurrentIrql();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  PDEVICE_OBJECT pdo_;
  std::vector<uint8_t> buffer_;
  std::vector<uint64_t> urbStorage_;
  PURB urb_ = nullptr;
  PIRP irp_ = nullptr;
};

class DeviceEndpoints : public ::testing::Test {
 protected:
  // Replaces any earlier model, so a loop over cases must call TearDown between Plug calls.
  void Plug(testbed::DeviceFile file) {
    model = std::make_unique<UsbDeviceModel>(std::move(file));
    pdo = platform::usb::PlugIn(*model);
  }
  // Stops the endpoints first, so held transfers complete before the PDO is removed. Both pointers
  // are then cleared, so the call is harmless twice: once by hand at a case's end and again by the
  // fixture.
  void TearDown() override {
    if (model != nullptr) model->Endpoints().Stop();
    if (pdo != nullptr) platform::usb::Remove(pdo);
    pdo = nullptr;
    model.reset();
  }
  // A standard SET_INTERFACE request (type 0x01, request 0x0B) with the alternate in wValue and
  // the interface in wIndex.
  void Select(uint8_t interfaceNumber, uint8_t alternate) {
    ASSERT_EQ(model->Request({0x01, 0x0B, alternate, interfaceNumber, 0}, {}).status, testbed::ControlStatus::Ok);
  }
  // The master volume (in 1/256 dB) and mute of the capture path's feature unit 5.
  void SetCaptureControls(int16_t volume, bool mute = false) {
    // The volume is sent as its two's-complement little-endian bytes: -20 × 256 = -5120 goes out
    // as {0x00, 0xEC}.
    std::vector<uint8_t> level = {uint8_t(volume), uint8_t(uint16_t(volume) >> 8)};
    std::vector<uint8_t> muted = {uint8_t(mute)};
    ASSERT_EQ(model->Request({0x21, 0x01, 0x0200, 0x0500, 2}, level).status, testbed::ControlStatus::Ok);
    ASSERT_EQ(model->Request({0x21, 0x01, 0x0100, 0x0500, 1}, muted).status, testbed::ControlStatus::Ok);
  }
  // The UAC1 endpoint SAMPLING_FREQ_CONTROL SET_CUR, 3 little-endian bytes, with the endpoint
  // address in wIndex.
  void SetRate(uint8_t endpoint, uint32_t rate) {
    std::vector<uint8_t> bytes = {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)};
    ASSERT_EQ(model->Request({0x22, 0x01, 0x0100, endpoint, 3}, bytes).status, testbed::ControlStatus::Ok);
  }
  static std::vector<ULONG> Lengths(Transfer& t) {
    std::vector<ULONG> lengths;
    for (ULONG i = 0; i < t.Iso().NumberOfPackets; ++i) lengths.push_back(t.Iso().IsoPacket[i].Length);
    return lengths;
  }
  // Reinterprets a packet's bytes as 16-bit samples in host byte order, Length / 2 of them.
  static std::vector<uint16_t> Samples(Transfer& t, ULONG packet) {
    const auto& p = t.Iso().IsoPacket[packet];
    std::vector<uint16_t> samples(p.Length / 2);
    std::memcpy(samples.data(), t.Buffer().data() + p.Offset, p.Length);
    return samples;
  }

  std::unique_ptr<UsbDeviceModel> model;
  PDEVICE_OBJECT pdo = nullptr;
};

// At full speed one packet goes per 1 ms frame. Ten packets have not all passed after 9 ms and
// have after 11 ms. The second ASAP transfer starts after the first's last frame, so it needs 10
// ms more.
TEST_F(DeviceEndpoints, OutTransfersCompleteWhenTheirFramesHavePassedAndArePlayedInOrder) {
  Plug(File(Uac1Headset()));
  Select(1, 1);
  Transfer first(pdo, 1, kRender, 10, 192);
  Transfer second(pdo, 1, kRender, 10, 192);
  for (size_t i = 0; i < first.Buffer().size(); ++i) first.Buffer()[i] = uint8_t(i);
  // The last packet's length comes from the end of the buffer, so trimming 4 bytes makes it 188
  // while the other nineteen stay at 192.
  second.Iso().TransferBufferLength -= 4;  // its last packet is shorter
  first.Submit();
  second.Submit();
  platform::AdvanceMs(9);
  EXPECT_FALSE(first.done) << "ten packets take ten frames";
  platform::AdvanceMs(2);
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.irql, DISPATCH_LEVEL);
  EXPECT_FALSE(second.done) << "as soon as possible is after the transfer before it";
  platform::AdvanceMs(10);
  ASSERT_TRUE(second.done);
  const testbed::EndpointRecord record = model->Endpoints().Recorded(kRender);
  ASSERT_EQ(record.packetBytes.size(), 20u);
  EXPECT_EQ(record.packetBytes.front(), 192u);
  EXPECT_EQ(record.packetBytes.back(), 188u);
  EXPECT_EQ(record.minPacketBytes, 188u);
  EXPECT_EQ(record.maxPacketBytes, 192u);
  // The record holds every OUT byte in order: 20 × 192 - 4 = 3836. The first transfer's bytes come
  // first.
  ASSERT_EQ(record.bytes.size(), 20u * 192 - 4);
  EXPECT_TRUE(std::equal(first.Buffer().begin(), first.Buffer().end(), record.bytes.begin()));
  EXPECT_EQ(model->Endpoints().CompletedUrbs(kRender), 2u);
}

TEST_F(DeviceEndpoints, InPacketsCarryTheSignalAtTheStreamsRate) {
  struct Case {
    const char* what;
    uint32_t rate;
    std::vector<ULONG> lengths;  // of ten packets, in bytes
  };
  // Mono 16-bit: 48 frames are 96 bytes. At 44.1 kHz, 441 frames spread over ten 1 ms packets give
  // nine of 44 frames (88 bytes) and one of 45 (90 bytes).
  const Case cases[] = {
      {"48 kHz: 48 frames a packet", 48000, std::vector<ULONG>(10, 96)},
      {"44.1 kHz: nine packets of 44 frames, then one of 45", 44100, {88, 88, 88, 88, 88, 88, 88, 88, 88, 90}},
  };
  for (const Case& c : cases) {
    Plug(File(Uac1Headset()));
    Select(2, 1);
    SetRate(kCapture, c.rate);
    model->Endpoints().SetSignal(kCapture, Signal::Counter());
    Transfer t(pdo, 2, kCapture, 10, 98);
    t.Submit();
    platform::AdvanceMs(11);
    ASSERT_TRUE(t.done) << c.what;
    EXPECT_EQ(t.status, STATUS_SUCCESS) << c.what;
    EXPECT_EQ(Lengths(t), c.lengths) << c.what;
    // The counter signal numbers frames from 1 and runs on across packets, so the samples read 1,
    // 2, 3 … with no gap at a packet boundary.
    uint16_t expected = 0;
    for (ULONG p = 0; p < 10; ++p) {
      for (uint16_t sample : Samples(t, p)) ASSERT_EQ(sample, ++expected) << c.what << " packet " << p;
    }
    // What went out is recorded as OUT packets are, whatever the client makes of it.
    const testbed::EndpointRecord sent = model->Endpoints().Recorded(kCapture);
    EXPECT_EQ(sent.packetBytes, std::vector<uint32_t>(c.lengths.begin(), c.lengths.end())) << c.what;
    std::vector<uint8_t> bytes;
    for (ULONG p = 0; p < 10; ++p) {
      const auto at = t.Buffer().begin() + t.Iso().IsoPacket[p].Offset;
      bytes.insert(bytes.end(), at, at + t.Iso().IsoPacket[p].Length);
    }
    EXPECT_EQ(sent.bytes, bytes) << c.what;
    // Called by hand so the next case plugs a fresh model and PDO.
    TearDown();
  }
}

TEST_F(DeviceEndpoints, HighSpeedCaptureFollowsItsClockSourceInMicroframes) {
  auto loaded = testbed::LoadDeviceFile(ExampleDevicePath("uac2-headset.json"));
  ASSERT_TRUE(loaded.file) << loaded.error;
  struct Case {
    uint32_t clockRate;
    std::vector<ULONG> lengths;  // of eight packets (one frame), mono 16-bit
  };
  // At high speed a frame is eight microframes. 48 kHz is 6 frames a microframe, 12 bytes mono
  // 16-bit, and 96 kHz is 24 bytes. 44.1 kHz, 5.5125 frames a microframe, alternates 5 and 6
  // frames (10 and 12 bytes).
  const Case cases[] = {
      {48000, std::vector<ULONG>(8, 12)},
      {96000, std::vector<ULONG>(8, 24)},
      {44100, {10, 12, 10, 12, 10, 12, 10, 12}},  // 5.5125 frames a microframe on average
  };
  for (const Case& c : cases) {
    Plug(*loaded.file);
    Select(2, 1);
    std::vector<uint8_t> rate = {uint8_t(c.clockRate), uint8_t(c.clockRate >> 8), uint8_t(c.clockRate >> 16), 0};
    // The rate is set on the clock source (entity 0x0A, frequency control) as a 4-byte CUR. The
    // capture stream follows its terminal's clock.
    ASSERT_EQ(model->Request({0x21, 0x01, 0x0100, 0x0A00, 4}, rate).status, testbed::ControlStatus::Ok);
    Transfer t(pdo, 2, 0x83, 8, 26);
    t.Submit();
    platform::AdvanceMs(2);
    ASSERT_TRUE(t.done) << c.clockRate;
    EXPECT_EQ(Lengths(t), c.lengths) << c.clockRate;
    TearDown();
  }
}

TEST_F(DeviceEndpoints, CaptureSendsItsTestToneByDefaultAndCanBeAnotherToneInstead) {
  Plug(File(Uac1Headset()));
  Select(2, 1);
  // 0 dB on the capture feature unit, which starts at -10 dB, so the tone is compared unscaled.
  SetCaptureControls(0);
  Transfer tested(pdo, 2, kCapture, 1, 98);
  tested.Submit();
  platform::AdvanceMs(2);
  ASSERT_TRUE(tested.done);
  std::vector<uint16_t> testTone;
  // The expected test tone for channel 0: kTestToneLevel × sin(2π f n / 48000) × 32767, rounded,
  // for the 48 frames of one packet.
  for (int n = 0; n < 48; ++n) {
    testTone.push_back(uint16_t(int16_t(
        std::llround(testbed::kTestToneLevel * std::sin(2 * M_PI * testbed::TestToneHz(0) * n / 48000) * 32767))));
  }
  EXPECT_EQ(Samples(tested, 0), testTone);

  model->Endpoints().SetSignal(kCapture, Signal::Tone(1000, 0.5));
  Transfer tone(pdo, 2, kCapture, 1, 98);
  tone.Submit();
  platform::AdvanceMs(2);
  ASSERT_TRUE(tone.done);
  const std::vector<uint16_t> samples = Samples(tone, 0);
  ASSERT_EQ(samples.size(), 48u);
  // The tone's phase runs on from the frames already sent: frame 49 is a whole period on.
  EXPECT_EQ(int16_t(samples[0]), 0);
  EXPECT_EQ(int16_t(samples[12]), 16384) << "a quarter period at half of full scale";
  EXPECT_EQ(int16_t(samples[36]), -16384);
}

// Every channel sends a tone of its own by default; a source's samples go out in a loop, its
// channels to the device's first ones and silence beyond, each cut to the subframe.
TEST_F(DeviceEndpoints, TestTonesDifferPerChannelAndASourceLoopsOverItsSamples) {
  EXPECT_NE(testbed::TestToneHz(0), testbed::TestToneHz(1));
  // A stereo capture device, 196-byte packets holding 48 frames × 2 channels × 2 bytes = 192, so
  // one packet carries 96 samples.
  Plug(File(UacDescriptorBuilder()
                .AcInterface(0)
                .InputTerminal(4, 0x0201, 2).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
                .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(2, 2, 16, {48000})
                .IsoEndpoint(kCapture, 196)
                .Build()));
  Select(2, 1);
  SetCaptureControls(0);
  auto source = std::make_shared<Signal::Source>();
  source->channels = 1;
  // Source samples are 32-bit and keep their top 16 bits: 0x12340000 gives 0x1234, -0x00010000
  // gives 0xFFFF, and 0x7FFFFFFF gives 0x7FFF. The three repeat as frame % 3.
  source->samples = {0x12340000, -0x00010000, 0x7FFFFFFF};  // three frames, one channel
  model->Endpoints().SetSignal(kCapture, Signal::Samples(source));
  Transfer t(pdo, 2, kCapture, 1, 196);
  t.Submit();
  platform::AdvanceMs(2);
  ASSERT_TRUE(t.done);
  const std::vector<uint16_t> samples = Samples(t, 0);
  ASSERT_EQ(samples.size(), 96u);
  for (size_t frame = 0; frame < 48; ++frame) {
    const uint16_t expected[] = {0x1234, 0xFFFF, 0x7FFF};
    EXPECT_EQ(samples[2 * frame], expected[frame % 3]) << frame;
    EXPECT_EQ(samples[2 * frame + 1], 0) << "the source has one channel";
  }
}

// What the endpoint sends has passed the capture path's feature unit as it stands when each
// transfer is served: its volume scales the tones and samples, its mute silences them. The frame
// counter is the endpoint's own pattern and passes unchanged.
TEST_F(DeviceEndpoints, CaptureAudioPassesItsPathsVolumeAndMute) {
  auto source = std::make_shared<Signal::Source>();
  source->channels = 1;
  source->samples = {0x40000000, -0x40000000};  // half of full scale, both ways
  struct Case {
    const char* what;
    Signal signal;
    int16_t volume;  // 1/256 dB
    bool mute;
    std::vector<int16_t> firstSamples;
  };
  // 0x40000000 is half of full scale, 16384. At -20 dB that is × 0.1, or 1638. At -10 dB it is ×
  // 0.3162, or 5181. A 12 kHz tone at 48 kHz is a quarter period per sample, so it reads 0, then
  // 0.5 × 32767 × 0.1 = 1638, then 0. The counter ignores the unit and reads 1, 2, 3 though muted.
  const Case cases[] = {
      {"samples at 0 dB", Signal::Samples(source), 0, false, {16384, -16384, 16384}},
      {"samples at -20 dB", Signal::Samples(source), -20 * 256, false, {1638, -1638, 1638}},
      {"samples at the -10 dB the unit starts at", Signal::Samples(source), -10 * 256, false, {5181, -5181, 5181}},
      {"samples muted", Signal::Samples(source), 0, true, {0, 0, 0}},
      {"samples at the silence value", Signal::Samples(source), INT16_MIN, false, {0, 0, 0}},
      {"the test tone at -20 dB", Signal::Tone(12000, 0.5), -20 * 256, false, {0, 1638, 0}},
      {"the counter muted", Signal::Counter(), -20 * 256, true, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Plug(File(Uac1Headset()));
    Select(2, 1);
    // Set before the signal and the transfer, so the first packet already has these controls
    // applied.
    SetCaptureControls(c.volume, c.mute);
    model->Endpoints().SetSignal(kCapture, c.signal);
    Transfer t(pdo, 2, kCapture, 1, 98);
    t.Submit();
    platform::AdvanceMs(2);
    ASSERT_TRUE(t.done) << c.what;
    const std::vector<uint16_t> samples = Samples(t, 0);
    ASSERT_GE(samples.size(), c.firstSamples.size()) << c.what;
    for (size_t i = 0; i < c.firstSamples.size(); ++i) {
      EXPECT_EQ(int16_t(samples[i]), c.firstSamples[i]) << c.what << " sample " << i;
    }
    TearDown();
  }
}

// Without keeping packets the endpoint still counts them (frames in its format, the sizes since
// the tally opened) and shows each to its tap, so nothing of a long stream piles up.
TEST_F(DeviceEndpoints, CountsAndTapsPacketsItDoesNotKeep) {
  Plug(File(Uac1Headset()));
  Select(2, 1);
  // The endpoint stops keeping packet bytes and sizes, so Recorded stays empty below while the
  // tallies and tap still count.
  model->Endpoints().KeepPackets(false);
  size_t tapped = 0;
  uint8_t channels = 0;
  // The tap sees each packet's format and bytes. It captures locals by reference, so it is cleared
  // before the test returns.
  model->Endpoints().SetTap(kCapture, [&](const testbed::StreamingFormat& format, const uint8_t*, uint32_t length) {
    tapped += length;
    channels = format.channels;
  });
  Transfer first(pdo, 2, kCapture, 4, 98);
  first.Submit();
  platform::AdvanceMs(5);
  ASSERT_TRUE(first.done);
  // Opens a tally after the first transfer. packetsSinceOpened and the min and max sizes below
  // cover only what comes after, while packets and frames count everything.
  const testbed::EndpointTally opened = model->Endpoints().OpenTally(kCapture);
  EXPECT_EQ(opened.packets, 4u);
  EXPECT_EQ(opened.frames, 4u * 48);
  SetRate(kCapture, 44100);
  Transfer second(pdo, 2, kCapture, 10, 98);
  second.Submit();
  platform::AdvanceMs(11);
  ASSERT_TRUE(second.done);
  const testbed::EndpointTally tally = model->Endpoints().Tally(kCapture);
  EXPECT_EQ(tally.packets, 14u);
  // 4 packets × 48 frames at 48 kHz, then 441 frames over ten packets at 44.1 kHz. The tap saw 2
  // bytes per mono frame of them all.
  EXPECT_EQ(tally.frames, 4u * 48 + 441);
  EXPECT_EQ(tally.packetsSinceOpened, 10u);
  EXPECT_EQ(tally.minPacketBytes, 88u) << "only the packets since the tally opened";
  EXPECT_EQ(tally.maxPacketBytes, 90u);
  EXPECT_EQ(tapped, (4u * 48 + 441) * 2);
  EXPECT_EQ(channels, 1);
  EXPECT_TRUE(model->Endpoints().Recorded(kCapture).bytes.empty());
  EXPECT_TRUE(model->Endpoints().Recorded(kCapture).packetBytes.empty());
  model->Endpoints().SetTap(kCapture, {});
}

// A type III setting (two-byte subslots carrying an encoded stream) moves frames as a type I
// one does, in both classes.
TEST_F(DeviceEndpoints, ATypeThreeStreamsFramesAreCounted) {
  using uac2test::Uac2DescriptorBuilder;
  struct Case {
    const char* what;
    std::vector<uint8_t> configuration;
    uint8_t endpoint;
  };
  // Both settings use 192-byte packets of two-byte subslots. With two channels that is 192 / 4 =
  // 48 frames a packet, or 96 frames for two.
  const Case cases[] = {
      {"UAC1",
       UacDescriptorBuilder()
           .AcInterface(0).InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0302, 1)
           .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1, 0x1001).FormatTypeIII(2, {48000})
           .IsoEndpoint(kRender, 192)
           .Build(),
       kRender},
      {"UAC2",
       Uac2DescriptorBuilder()
           .ClockSource(10).InputTerminal(1, 0x0101, 10, 2).OutputTerminal(3, 0x0302, 1, 10)
           .StreamingOfFormat(1, 1, 3, 0x1, {6, 0x24, 0x02, 0x03, 2, 16}, 192)
           .Build(),
       0x02},
  };
  for (const Case& c : cases) {
    Plug(File(c.configuration));
    Select(1, 1);
    Transfer t(pdo, 1, c.endpoint, 2, 192);
    t.Submit();
    platform::AdvanceMs(3);
    ASSERT_TRUE(t.done) << c.what;
    EXPECT_EQ(model->Endpoints().Tally(c.endpoint).frames, 2u * 48) << c.what;
    TearDown();
  }
}

// A high-speed endpoint sends a packet every 2^(bInterval - 1) microframes, each of that much
// audio; a transfer whose explicit start frame falls inside the one before it on the pipe sends
// faster than that and fails as a bad start frame, counted as the endpoint's failure.
TEST_F(DeviceEndpoints, EachEndpointIsPacedAtItsOwnInterval) {
  using uac2test::Uac2DescriptorBuilder;
  constexpr uint8_t kEndpoint = 0x82;
  constexpr ULONG kPackets = 8;
  struct Case {
    const char* what;
    uint8_t interval;
    ULONG secondAfterFrames;
    bool refused;
    ULONG packetBytes;  // stereo 16-bit at 48 kHz
  };
  // bInterval 4 is a packet every 2^3 = 8 microframes (1 ms) with 48 stereo 16-bit frames (192
  // bytes). Eight packets span 8 frames, so a second transfer 4 frames on overlaps the first.
  // bInterval 5 is every 16 microframes (2 ms), 96 frames (384 bytes), so eight packets span 16
  // frames.
  const Case cases[] = {
      {"bInterval 4 at its 1 ms", 4, 8, false, 192},
      {"bInterval 4 twice as fast", 4, 4, true, 192},
      {"bInterval 5 at 1 ms", 5, 8, true, 384},
      {"bInterval 5 at its 2 ms", 5, 16, false, 384},
  };
  for (const Case& c : cases) {
    Plug(File(Uac2DescriptorBuilder()
                  .ClockSource(10).InputTerminal(1, 0x0201, 10, 2).OutputTerminal(3, 0x0101, 1, 10)
                  .NextDataEndpoint(1024, c.interval).Streaming(1, 3, 2, {{2, 16}}, false)
                  .Build(),
              testbed::UsbSpeed::High));
    Select(1, 1);
    // One frame ahead of the current one, so the first transfer's explicit start frame has not
    // passed yet.
    const ULONG start = platform::usb::CurrentFrame() + 1;
    Transfer first(pdo, 1, kEndpoint, kPackets, 400);
    Transfer second(pdo, 1, kEndpoint, kPackets, 400);
    // Clears the ASAP flag left by the constructor, so StartFrame is used and the second transfer
    // can overlap the first.
    first.Iso().TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    first.Iso().StartFrame = start;
    second.Iso().TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    second.Iso().StartFrame = start + c.secondAfterFrames;
    first.Submit();
    second.Submit();
    platform::AdvanceMs(40);
    ASSERT_TRUE(first.done && second.done) << c.what;
    EXPECT_EQ(first.status, STATUS_SUCCESS) << c.what;
    EXPECT_EQ(Lengths(first), std::vector<ULONG>(kPackets, c.packetBytes)) << c.what;
    EXPECT_EQ(NT_SUCCESS(second.status), !c.refused) << c.what;
    EXPECT_EQ(second.Iso().Hdr.Status, c.refused ? USBD_STATUS_BAD_START_FRAME : USBD_STATUS_SUCCESS) << c.what;
    // Only the refused second transfer counts as a failure, and the first always succeeds.
    EXPECT_EQ(model->Endpoints().FailedUrbs(kEndpoint), c.refused ? 1u : 0u) << c.what;
    TearDown();
  }
}

TEST_F(DeviceEndpoints, FeedbackCarriesTheNominalRateInTheFormatOfTheSpeed) {
  struct Case {
    const char* what;
    testbed::DeviceFile file;
    uint8_t interfaceNumber, endpoint;
    std::optional<double> rate;
    std::vector<uint8_t> packet;
  };
  auto highSpeed = testbed::LoadDeviceFile(ExampleDevicePath("uac2-headset.json"));
  ASSERT_TRUE(highSpeed.file) << highSpeed.error;
  // Full speed sends frames a frame in 10.14 fixed point over 3 bytes: 48.0 × 2^14 = 0x0C0000, and
  // 44.1 × 16384 = 722534.4, truncated to 0x0B0666. High speed sends frames a microframe in 16.16
  // over 4 bytes: 6.0 × 65536 = 0x060000.
  const Case cases[] = {
      {"full speed, 48 kHz: 48.0 in 10.14", File(Uac1Headset()), 1, kFeedback, {}, {0x00, 0x00, 0x0C}},
      {"full speed, 44.1 kHz set as the device's rate", File(Uac1Headset()), 1, kFeedback, 44100.0,
       {0x66, 0x06, 0x0B}},
      {"high speed, 48 kHz in microframes: 6.0 in 16.16", *highSpeed.file, 1, 0x82, {}, {0x00, 0x00, 0x06, 0x00}},
  };
  for (const Case& c : cases) {
    Plug(c.file);
    Select(c.interfaceNumber, 1);
    // An empty rate leaves the nominal rate, 48 kHz. A rate given replaces it in the feedback.
    model->Endpoints().SetFeedbackRate(c.endpoint, c.rate);
    Transfer t(pdo, c.interfaceNumber, c.endpoint, 4, 4);
    t.Submit();
    platform::AdvanceMs(5);
    ASSERT_TRUE(t.done) << c.what;
    for (ULONG p = 0; p < 4; ++p) {
      const auto& packet = t.Iso().IsoPacket[p];
      ASSERT_EQ(packet.Length, c.packet.size()) << c.what;
      const auto at = t.Buffer().begin() + packet.Offset;
      EXPECT_EQ(std::vector<uint8_t>(at, at + packet.Length), c.packet) << c.what;
    }
    TearDown();
  }
}

TEST_F(DeviceEndpoints, AMarkedPacketIsTheOneSentInThatFrameAndOnlyIt) {
  Plug(File(Uac1Headset()));
  Select(2, 1);
  // Read before the transfers are submitted. The test expects the first transfer's packet 2 to be
  // the one sent in frame start + 2.
  const ULONG start = platform::usb::CurrentFrame();
  model->Endpoints().SetSignal(kCapture, Signal::Silence());  // so the marker stands out
  model->Endpoints().MarkPacket(kCapture, start + 2);
  Transfer marked(pdo, 2, kCapture, 4, 98);
  Transfer after(pdo, 2, kCapture, 4, 98);
  marked.Submit();
  after.Submit();
  platform::AdvanceMs(9);
  ASSERT_TRUE(marked.done && after.done);
  const std::vector<uint16_t> silence(48, 0);
  const std::vector<uint16_t> fullScale(48, 0x7FFF);
  EXPECT_EQ(Samples(marked, 0), silence);
  EXPECT_EQ(Samples(marked, 1), silence);
  // Silence as the signal makes the full-scale marker packet stand out, and the following transfer
  // shows it is sent only once.
  EXPECT_EQ(Samples(marked, 2), fullScale) << "the packet of the marked frame, though its transfer completes later";
  EXPECT_EQ(Samples(marked, 3), silence);
  for (ULONG p = 0; p < 4; ++p) EXPECT_EQ(Samples(after, p), silence) << "a marker is sent once";
}

TEST_F(DeviceEndpoints, PacketsAndTransfersFailOnDemand) {
  Plug(File(Uac1Headset()));
  Select(2, 1);
  auto& endpoints = model->Endpoints();
  endpoints.SetSignal(kCapture, Signal::Counter());
  // Packet 1 goes out empty with success. Packet 2 fails with the given status and counts in
  // ErrorCount. Neither consumes counter frames, so packet 3 starts at 49, right after packet 0's
  // 1 to 48.
  endpoints.MissPackets(kCapture, {1});
  endpoints.FailPackets(kCapture, {2}, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  Transfer packets(pdo, 2, kCapture, 4, 98);
  packets.Submit();
  platform::AdvanceMs(5);
  ASSERT_TRUE(packets.done);
  EXPECT_EQ(packets.status, STATUS_SUCCESS);
  EXPECT_EQ(Lengths(packets), (std::vector<ULONG>{96, 0, 0, 96}));
  EXPECT_EQ(packets.Iso().IsoPacket[1].Status, USBD_STATUS_SUCCESS) << "a missing packet is empty, not an error";
  EXPECT_EQ(packets.Iso().IsoPacket[2].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  EXPECT_EQ(packets.Iso().ErrorCount, 1u);
  EXPECT_EQ(Samples(packets, 3).front(), 49) << "the device sends on where it left off";
  EXPECT_EQ(endpoints.Recorded(kCapture).packetBytes, (std::vector<uint32_t>{96, 0, 96}))
      << "an empty packet was sent, a failed one was not";
  EXPECT_EQ(endpoints.FailedUrbs(kCapture), 0u) << "failed packets leave the transfer whole";

  Transfer outside(pdo, 2, kCapture, 2, 98);
  // 1000 lies beyond the 196-byte buffer, so the whole URB is refused with
  // STATUS_INVALID_PARAMETER before any packet is written, and it counts as a failed URB.
  outside.Iso().IsoPacket[1].Offset = 1000;  // beyond its buffer
  outside.Submit();
  platform::AdvanceMs(3);
  ASSERT_TRUE(outside.done);
  EXPECT_EQ(outside.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(outside.Iso().IsoPacket[0].Length, 0u) << "nothing is written for a transfer that does not fit";

  struct Case {
    const char* what;
    std::function<void()> fault;
    NTSTATUS status;
    USBD_STATUS urbStatus;
  };
  // FailUrbs fails just the next transfer, so the second case works again. The Stalled and Gone
  // states are left in place, so each later case meets the state its own fault set.
  const Case cases[] = {
      {"a failed transfer", [&] { endpoints.FailUrbs(kCapture, 1, USBD_STATUS_DEV_NOT_RESPONDING); },
       STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING},
      {"and the next one works again", [] {}, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      {"a stalled endpoint", [&] { endpoints.SetState(kCapture, EndpointState::Stalled); }, STATUS_UNSUCCESSFUL,
       USBD_STATUS_STALL_PID},
      {"an endpoint that is gone", [&] { endpoints.SetState(kCapture, EndpointState::Gone); },
       STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
  };
  uint64_t failed = endpoints.FailedUrbs(kCapture);
  EXPECT_EQ(failed, 1u) << "the transfer that did not fit";
  // failed grows by one for every case that does not end in STATUS_SUCCESS, matching FailedUrbs
  // after each transfer.
  for (const Case& c : cases) {
    c.fault();
    Transfer t(pdo, 2, kCapture, 2, 98);
    t.Submit();
    platform::AdvanceMs(3);
    ASSERT_TRUE(t.done) << c.what;
    EXPECT_EQ(t.status, c.status) << c.what;
    EXPECT_EQ(t.Iso().Hdr.Status, c.urbStatus) << c.what;
    failed += c.status != STATUS_SUCCESS;
    EXPECT_EQ(endpoints.FailedUrbs(kCapture), failed) << c.what;
  }
}

TEST_F(DeviceEndpoints, HeldTransfersEndAsGoneOnUnplugAndAsCancelledWhenTheModelStops) {
  Plug(File(Uac1Headset()));
  Select(1, 1);
  Transfer unplugged(pdo, 1, kRender, 10, 192);
  unplugged.Submit();
  platform::AdvanceMs(2);
  // After unplugging, a held render transfer ends at the next frame with
  // STATUS_DEVICE_NOT_CONNECTED, before its remaining eight frames would have passed.
  model->Unplug();
  platform::AdvanceMs(1);
  ASSERT_TRUE(unplugged.done) << "gone at the next frame, not when its frames would have passed";
  EXPECT_EQ(unplugged.status, STATUS_DEVICE_NOT_CONNECTED);
  TearDown();

  Plug(File(Uac1Headset()));
  Select(1, 1);
  Transfer stopped(pdo, 1, kRender, 10, 192);
  stopped.Submit();
  // Stop completes the held transfer before it returns, cancelled and at DISPATCH_LEVEL.
  model->Endpoints().Stop();
  ASSERT_TRUE(stopped.done);
  EXPECT_EQ(stopped.status, STATUS_CANCELLED);
  EXPECT_EQ(stopped.irql, DISPATCH_LEVEL);
}

TEST_F(DeviceEndpoints, StatusMessagesCompleteThePendingInterruptTransfer) {
  Plug(File(Uac1Headset()));
  // A 2-byte interrupt IN on the control interface's status endpoint, submitted without selecting
  // any alternate.
  Transfer pending(pdo, 0, kStatus, 2);
  pending.Submit();
  platform::AdvanceMs(5);
  EXPECT_FALSE(pending.done) << "an interrupt transfer waits for a message";
  // Returns true when the device has a status endpoint. The 2-byte message completes the waiting
  // transfer at once.
  ASSERT_TRUE(model->RaiseUac1Status(0x80, 5));
  ASSERT_TRUE(pending.done);
  EXPECT_EQ(pending.status, STATUS_SUCCESS);
  EXPECT_EQ(pending.Received(), (std::vector<uint8_t>{0x80, 5}));

  // A message raised while no transfer waits goes out with the next one.
  ASSERT_TRUE(model->RaiseUac2Interrupt(0x00, 0x01, 0x0201, 0x0500));
  Transfer next(pdo, 0, kStatus, 6);
  next.Submit();
  platform::AdvanceMs(1);
  ASSERT_TRUE(next.done);
  EXPECT_EQ(next.Received(), (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x02, 0x00, 0x05}));

  // A waiting transfer stays with the bus, so it can be cancelled.
  Transfer cancelled(pdo, 0, kStatus, 2);
  cancelled.Submit();
  cancelled.Cancel();
  ASSERT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
}

TEST_F(DeviceEndpoints, ADeviceWithoutAStatusEndpointRaisesNothing) {
  Plug(File(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0302, 1).Build()));
  // Without an interrupt endpoint there is nowhere to send the message, so the raise reports
  // false.
  EXPECT_FALSE(model->RaiseUac1Status(0x80, 1));
}

}  // namespace
