// UAC2 streams (and chip streams) on a virtual headset without a HAL of their class: a small
// HAL stand-in holds the stream's units (a clock source that sets the device's clock) and
// passes the USB device through, logging the URBs sent synchronously. The headset is the
// class-compliant device model behind the UAC1 fixture's USB connection.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "core/StreamHalStub.h"
#include "uac1/Uac1HalFixture.h"
#include "units/OtherBaseUnits.h"
#include "stream/UsbStream.h"

namespace uac2test {

using coretest::Held;
using coretest::Make;

// The example UAC2 headset: clock 0x0A; render on interface 1 (0x01 with feedback 0x82,
// 24 bits in 4 bytes, stereo); capture on interface 2 (0x83, 16-bit mono).
std::vector<uint8_t> Uac2HeadsetConfiguration();
constexpr ULONG kClockId = 0x0A;
constexpr ULONG kRenderInterface = 1;
constexpr ULONG kCaptureInterface = 2;

// A clock source that sets the device's clock (UAC2 SET CUR of its sampling frequency) and
// remembers what it was asked; Refuse makes it fail.
class TestClockUnit : public CClockSourceBaseUnit {
 public:
  TestClockUnit(ULONG id, UsbDeviceInterface* usb) : CClockSourceBaseUnit(nullptr, id), usb_(usb) {}
  NTSTATUS SetCurrentSampleRate(ULONG rate) override;
  std::vector<ULONG> asked;
  bool refuse = false;

 private:
  UsbDeviceInterface* usb_;
};

class BenchHal : public coretest::StreamHalStub, public UsbDeviceInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit BenchHal(uac1test::Uac1HalFixture* usb) : CUnknown(nullptr), usb_(usb) {}
  ~BenchHal() override;

  ULONG GetUnitCount() override { return ULONG(units_.size()); }
  NTSTATUS GetUnit(ULONG index, UnitInterface** unit) override;
  PDEVICE_OBJECT GetDeviceObject() override { return usb_->PhysicalDevice(); }

  // UsbDeviceInterface: the fixture's, with the synchronous URBs logged.
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return usb_->GetConfigurationDescriptor(); }
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return usb_->GetConfigurationHandle(); }
  UCHAR GetControlInterfaceNumber() override { return usb_->GetControlInterfaceNumber(); }
  NTSTATUS SetDevicePresent(UCHAR present) override { return usb_->SetDevicePresent(present); }
  NTSTATUS SubmitIrp(PIRP irp) override { return usb_->SubmitIrp(irp); }
  NTSTATUS SubmitUrbSync(PURB urb) override;
  NTSTATUS GetCurrentFrameNumber(PULONG frame) override { return usb_->GetCurrentFrameNumber(frame); }
  PIRP AllocateIrp() override { return usb_->AllocateIrp(); }
  NTSTATUS FreeIrp(PIRP irp) override { return usb_->FreeIrp(irp); }
  BOOLEAN IsHighSpeed() override { return usb_->IsHighSpeed(); }
  BOOLEAN ResetPortIfNeeded() override { return usb_->ResetPortIfNeeded(); }
  BOOLEAN CyclePort() override { return usb_->CyclePort(); }
  PDEVICE_OBJECT GetLowerDevice() override { return usb_->GetLowerDevice(); }
  LONG AddPendingIo() override { return usb_->AddPendingIo(); }
  LONG ReleasePendingIo() override { return usb_->ReleasePendingIo(); }
  NTSTATUS UsbCreateUSBHal() override { return STATUS_NOT_IMPLEMENTED; }

  // The unit joins the list with a reference of its own.
  void AddUnit(UnitInterface* unit);
  // URB functions sent with SubmitUrbSync, in order.
  std::vector<USHORT> SyncFunctions();

 private:
  uac1test::Uac1HalFixture* usb_;
  std::vector<UnitInterface*> units_;
  std::mutex mutex_;
  std::vector<USHORT> functions_;
};

// A stream of class S on an interface of the bench's device, given its formats.
class Uac2StreamBench {
 public:
  explicit Uac2StreamBench(std::vector<uint8_t> configuration = Uac2HeadsetConfiguration(), bool highSpeed = true);
  ~Uac2StreamBench();

  testbed::UsbDeviceModel& Device() { return usb_.Device(); }
  BenchHal* Hal() { return hal_.get(); }
  TestClockUnit* Clock() { return clock_.get(); }
  LONG PendingIo() const { return usb_.PendingIo(); }

  // The stream holds one reference for the test; Init, buffers and formats are done.
  template <typename S, typename... Args>
  Held<S> MakeStream(ULONG direction, ULONG interfaceNumber,
                     std::initializer_list<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats, Args&&... args) {
    Held<S> stream = Make<S>(nullptr, interfaceNumber, std::forward<Args>(args)...);
    EXPECT_EQ(stream->Init(direction, static_cast<AudioHalInterface*>(hal_.get()), ULONG(0)), STATUS_SUCCESS);
    Prepare(stream.get(), interfaceNumber, formats);
    return stream;
  }
  // Buffers, the setting records of the stream's interface as a parser leaves them, formats.
  void Prepare(CUSBStream* stream, ULONG interfaceNumber,
               std::initializer_list<std::pair<WAVEFORMATEXTENSIBLE, UCHAR>> formats);

 private:
  uac1test::Uac1HalFixture usb_;
  Held<BenchHal> hal_;
  Held<TestClockUnit> clock_;
};

// 24 bits in 4-byte subslots, stereo; and 16-bit mono.
WAVEFORMATEXTENSIBLE Stereo24In32(ULONG rate);
WAVEFORMATEXTENSIBLE Mono16(ULONG rate);

}  // namespace uac2test
