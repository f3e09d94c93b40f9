// The isochronous streams of USB Audio Class 2 devices. They stream as the UAC1 streams do;
// the rate goes to the clock source unit that clocks the interface instead of the endpoint,
// the device says which alternate settings are valid, high-speed feedback comes as 16.16
// samples per packet, and render recovery resets the pipes instead of reselecting the setting.
// IRQL: as the UAC1 streams; IsValidAlternateSetting, AbortPipe and RecoverStream at PASSIVE_LEVEL.
#pragma once

#include "uac1/USBStream10.h"

// The answer of the valid-alternate-settings request lists a setting: it lies below
// 8 x bControlSize, within the 4 bitmap bytes, and its byte was received.
BOOLEAN Uac2AlternateSettingListed(const UCHAR* Answer, ULONG Received, ULONG AlternateSetting);
// Asks the device (GET CUR of the interface's valid-alternate-settings control); setting 0 is
// always valid, and any failure makes the setting invalid.
BOOLEAN Uac2IsValidAlternateSetting(AudioHalInterface* Hal, UCHAR InterfaceNumber, ULONG AlternateSetting);
// The rate goes to the clock source unit with that id among the HAL's units.
NTSTATUS Uac2SetClockSourceRate(AudioHalInterface* Hal, ULONG ClockSourceId, ULONG SampleRate);

// What both UAC2 streams change in their UAC1 counterparts: the rate goes to the clock source
// before the selection, the device says which settings are valid, and no start burst is sent.
template <class Uac1Stream>
class CUSBStream20Base : public Uac1Stream {
 public:
  CUSBStream20Base(PUNKNOWN Outer, ULONG InterfaceNumber, ULONG ClockSourceId)
      : Uac1Stream(Outer, InterfaceNumber), m_ClockSourceId(ClockSourceId) {}

  NTSTATUS SendStartUrb() override { return STATUS_NOT_IMPLEMENTED; }
  BOOLEAN IsValidAlternateSetting(ULONG AlternateSetting) override {
    PAGED_CODE();
    return Uac2IsValidAlternateSetting(this->m_Hal, UCHAR(this->m_EngineId), AlternateSetting);
  }

  ULONG GetClockSourceId() const { return m_ClockSourceId; }

 protected:
  BOOLEAN SendsEndpointSampleRate() const override { return FALSE; }
  NTSTATUS SelectForClient(ULONG AlternateSetting, StreamClientRecord* Client) override {
    PAGED_CODE();
    const NTSTATUS status = Uac2SetClockSourceRate(this->m_Hal, m_ClockSourceId, Client->Format.Format.nSamplesPerSec);
    return NT_SUCCESS(status) ? this->SelectAlternateSetting(AlternateSetting, Client) : status;
  }

  ULONG m_ClockSourceId;
};

class CUSBStream20Render : public CUSBStream20Base<CUSBStream10Render> {
 public:
  CUSBStream20Render(PUNKNOWN Outer, ULONG InterfaceNumber, ULONG ClockSourceId);

  NTSTATUS AbortPipe() override;
  NTSTATUS RecoverStream() override;

 protected:
  void SetStartFrame(PURB Urb) override;
  void EvaluateFeedback(const UrbContext* Context) override;
  BOOLEAN EvaluatesHighSpeedFeedback() const override { return TRUE; }
  // Success is the IRP's and the URB's status alone.
  void TakePacketFailure(UrbContext*) override {}

 private:
  NTSTATUS ResetPipes(UsbDeviceInterface* Usb);
};

class CUSBStream20Capture : public CUSBStream20Base<CUSBStream10Capture> {
 public:
  CUSBStream20Capture(PUNKNOWN Outer, ULONG InterfaceNumber, ULONG ClockSourceId);

  // Hands the whole frames of a completed URB to the client; a partial frame stays in the
  // ring for the next URB. DISPATCH_LEVEL; takes DataLock, then EngineLock.
  virtual void DeliverCaptureData(UrbContext* Context);

 protected:
  void DeliverData(UrbContext* Context) override { DeliverCaptureData(Context); }
};
