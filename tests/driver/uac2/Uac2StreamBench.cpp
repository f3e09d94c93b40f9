/*
 * Builds the UAC2 test bench: a USB device fixture loaded with a headset configuration, a BenchHal
 * that passes its USB calls to that fixture and logs the function of each synchronous URB, and a
 * TestClockUnit whose rate requests go to the device as class control transfers. Uac2StreamBench
 * connects these in its constructor. MakeStream in the header then calls Init and Prepare, which
 * give the stream its buffers, then the setting records parsed from the configuration descriptor,
 * then its formats, in that order. The bench and the HAL's unit list each hold a reference to the
 * clock unit.
 */
#include "uac2/Uac2StreamBench.h"

#include "descriptors/StreamSetting.h"
#include "devices/DeviceFile.h"
#include "uac1/Uac1Requests.h"
#include "ExampleDeviceFiles.h"

namespace uac2test {

namespace {

// Request code and control selector for the clock's sampling-frequency SET CUR; the selector sits
// in the high byte of wValue.
constexpr UCHAR kUac2Cur = 0x01;
constexpr USHORT kSamplingFrequencyControl = 0x0100;

}  // namespace

std::vector<uint8_t> Uac2HeadsetConfiguration() {
  // A load failure is recorded as a test failure, and an empty configuration is returned so the
  // caller still gets a value.
  const testbed::DeviceFileResult file = testbed::LoadDeviceFile(ExampleDevicePath("uac2-headset.json"));
  EXPECT_TRUE(file.file.has_value()) << file.error;
  return file.file ? file.file->configurationDescriptor : std::vector<uint8_t>{};
}

NTSTATUS TestClockUnit::SetCurrentSampleRate(ULONG rate) {
  // The rate is recorded before the refuse check, so a refused rate still shows up in asked.
  asked.push_back(rate);
  if (refuse) return STATUS_UNSUCCESSFUL;
  // Sent little-endian, as four bytes.
  UCHAR bytes[4] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), UCHAR(rate >> 24)};
  ULONG length = sizeof(bytes);
  // wIndex puts the clock's entity id in the high byte and the control interface number in the low
  // byte.
  const USHORT index = USHORT((GetUnitId() << 8) | usb_->GetControlInterfaceNumber());
  URB urb;
  NTSTATUS status = UsbInterfaceControl(usb_, &urb, URB_FUNCTION_CLASS_INTERFACE, FALSE, kUac2Cur,
                                        kSamplingFrequencyControl, index, bytes, &length);
  // The base class records the rate only when the transfer succeeded; otherwise the transfer's
  // status is returned unchanged.
  return NT_SUCCESS(status) ? CClockSourceBaseUnit::SetCurrentSampleRate(rate) : status;
}

NTSTATUS BenchHal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  return coretest::AnswerHalOrUsb(this, iid, out);
}

BenchHal::~BenchHal() {
  // Drops the references AddUnit took.
  for (UnitInterface* unit : units_) unit->Release();
}

NTSTATUS BenchHal::GetUnit(ULONG index, UnitInterface** unit) {
  if (unit == nullptr || index >= units_.size()) return STATUS_INVALID_PARAMETER;
  *unit = units_[index];
  return STATUS_SUCCESS;
}

void BenchHal::AddUnit(UnitInterface* unit) {
  unit->AddRef();
  units_.push_back(unit);
}

NTSTATUS BenchHal::SubmitUrbSync(PURB urb) {
  {
    // The lock covers only the append, and the URB is forwarded outside it; SyncFunctions reads
    // the same vector under the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    functions_.push_back(urb->UrbHeader.Function);
  }
  return usb_->SubmitUrbSync(urb);
}

std::vector<USHORT> BenchHal::SyncFunctions() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can compare snapshots while streaming goes on.
  return functions_;
}

Uac2StreamBench::Uac2StreamBench(std::vector<uint8_t> configuration, bool highSpeed)
    : usb_(std::move(configuration), uac1test::TestDeviceOptions{.HighSpeed = highSpeed}) {
  hal_ = Make<BenchHal>(&usb_);
  clock_ = Make<TestClockUnit>(kClockId, static_cast<UsbDeviceInterface*>(&usb_));
  // The HAL takes its own reference, so the clock outlives whichever of bench and HAL lets go
  // first.
  hal_->AddUnit(clock_.get());
}

// Endpoints stop in the body, before the members (clock_, hal_, then usb_) are destroyed.
Uac2StreamBench::~Uac2StreamBench() { usb_.Device().Endpoints().Stop(); }

void Uac2StreamBench::Prepare(CUSBStream* stream, ULONG interfaceNumber,
                              std::initializer_list<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats) {
  EXPECT_EQ(stream->InitBuffers(), STATUS_SUCCESS);
  // The records a parser leaves: one per alternate setting of the stream's interface.
  const auto* configuration = reinterpret_cast<const UCHAR*>(usb_.GetConfigurationDescriptor());
  // The walk length comes from wTotalLength, bytes 2 and 3 of the configuration descriptor, read
  // little-endian.
  UsbDescriptorWalker walker(configuration, UsbConfigurationWalkLength(configuration, ULONG(configuration[2] | configuration[3] << 8)));
  StreamSettingList settings;
  UsbDescriptorView view;
  while (NT_SUCCESS(walker.Next(&view))) {
    // Keeps only interface descriptors with this interface number, class 1 and the streaming
    // subclass. Each alternate setting, including zero, adds one record, in descriptor order.
    if (view.Type() == kUsbInterfaceDescriptor && view.Length >= 9 && view.U8(2) == interfaceNumber &&
        view.U8(5) == 1 && view.U8(6) == kAudioSubclassStreaming) {
      StreamSettingRecord* record = settings.Append();
      // An ASSERT in a void function returns from Prepare, leaving the stream without settings or
      // formats.
      ASSERT_NE(record, nullptr);
      // The setting is read from the class-specific descriptors that follow the interface
      // descriptor, limited to what the walker has left.
      UsbReadStreamSetting(view, view.Bytes + view.Length, walker.Remaining(), record);
    }
  }
  stream->AdoptSettings(&settings);
  // Each format is tied to the alternate setting given with it.
  for (const auto& [format, setting] : formats) EXPECT_EQ(stream->InsertWaveFormat(&format, setting), STATUS_SUCCESS);
}

WAVEFORMATEXTENSIBLE Stereo24In32(ULONG rate) {
  WAVEFORMATEXTENSIBLE format = coretest::Pcm(2, rate, 32);
  // 32-bit containers carrying 24 valid bits.
  format.Samples.wValidBitsPerSample = 24;
  return format;
}

WAVEFORMATEXTENSIBLE Mono16(ULONG rate) {
  WAVEFORMATEXTENSIBLE format = coretest::Pcm(1, rate, 16);
  format.dwChannelMask = SPEAKER_FRONT_CENTER;
  return format;
}

}  // namespace uac2test
