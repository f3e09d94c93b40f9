// The chip HALs: one class per generic base (CHalUAC10 for the UAC1 chips, CHalUAC20 for the
// UAC2 chips) driven by the chip's row of the family table (ChipHal_tables.h): the interfaces it
// answers, its probe, per-terminal device information, feature switch, render channel count and
// stream classes. A family's own descriptor parsers replace the parser slot that fails here
// with STATUS_NOT_SUPPORTED, which fails its probe until they are built. Everything here runs at
// PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal_tables.h"
#include "chips/hal/ChipVendorRegisters.h"
#include "uac2/HalUAC20.h"

// The render channel count of a 7.1 render side.
constexpr ULONG kChipSevenOneChannels = 8;

// Creates the chip HAL of Row aggregated into OuterUnknown; Mode is kept by the classes that
// take a mode byte.
NTSTATUS CreateChipHal(const ChipHalRow& Row, PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                       USHORT ProductId, UCHAR Mode);

template <class Base>
class CChipHal : public Base {
 public:
  CChipHal(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);
  ~CChipHal() override;

  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) override;

  NTSTATUS ProbHW() override;
  NTSTATUS GetTerminalDeviceInfo(ULONG Direction, ULONG TerminalTypeIndex, HalDeviceInfo* Info) override;
  NTSTATUS SetFeatureSwitch(ULONG Value) override;
  ULONG GetFeatureSwitch() override;
  NTSTATUS InitChipRegisters(ULONG Value) override;

  // What the family's parsers read and set.
  ULONG GetRenderChannelCount() const { return m_RenderChannelCount; }
  void SetRenderChannelCount(ULONG Count) { m_RenderChannelCount = Count; }
  BOOLEAN SevenOneRender() const { return m_RenderChannelCount == kChipSevenOneChannels; }
  UCHAR GetModeByte() const { return m_ModeByte; }
  const HalDeviceInfo& ProbedDeviceInfo() const { return this->DeviceInfo; }
  const char* ClassName() const;

 protected:
  CUSBStream* NewChipStream(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId);
  // The row's stream class under another tag.
  CUSBStream* NewChipStream(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId, ULONG Tag);
  // The class version's parsing steps of the probe.
  virtual NTSTATUS ParseChipDescriptors(UsbDeviceInterface* Usb) = 0;
  NTSTATUS ParsersNotBuilt(const char* Parser) const;

 private:
  void FillDeviceInfo();

  const ChipHalRow& m_Row;
  ChipVendorRegisters m_Registers;
  ULONG m_RenderChannelCount;
  ULONG m_FeatureSwitch = 0;
  UCHAR m_ModeByte;
};

// Makes a chip HAL object of class Hal for Row.
template <class Hal>
NTSTATUS CreateChipHalOf(const ChipHalRow& Row, PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                         USHORT ProductId, UCHAR Mode) {
  auto* hal = new (NonPagedPoolNx, Row.Tag) Hal(Row, OuterUnknown, VendorId, ProductId, Mode);
  if (hal == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *Unknown = hal->NonDelegatingIdentity();
  hal->NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

class CChipHal10 : public CChipHal<CHalUAC10> {
 public:
  using CChipHal<CHalUAC10>::CChipHal;

  // Every UAC1 family replaces its Audio Control parser.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR*, ULONG) override {
    return ParsersNotBuilt("UsbParseAudioControl10Interface");
  }
  // With a render side (SetRenderSide), the records follow the render channel count the control
  // walk left.
  NTSTATUS UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) override;

 protected:
  // The row's stream classes; with a render side, stereo renders on the class render stream.
  CUSBStream* NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) override;
  NTSTATUS ParseChipDescriptors(UsbDeviceInterface* Usb) override { return ParseDescriptors(Usb); }

  // A family whose render side is 7.1 (SevenOneRender) or stereo: 7.1 renders with SevenOne's
  // records on the row's chip render stream, stereo with Stereo's on the class render stream;
  // capture runs on the row's capture stream. The streams carry StreamTag; the control walk
  // takes Stereo's records.
  void SetRenderSide(const Uac1ParserClasses* Stereo, const Uac1ParserClasses* SevenOne, ULONG StreamTag);

 private:
  const Uac1ParserClasses* m_StereoClasses = nullptr;  // null: no render side
  const Uac1ParserClasses* m_SevenOneClasses = nullptr;
  ULONG m_RenderSideTag = 0;
};

class CChipHal20 : public CChipHal<CHalUAC20> {
 public:
  using CChipHal<CHalUAC20>::CChipHal;

  // Every UAC2 family replaces its Audio Streaming parser.
  NTSTATUS UsbParseAudioStream20Interface(const UCHAR*, const UCHAR*, ULONG) override {
    return ParsersNotBuilt("UsbParseAudioStream20Interface");
  }

 protected:
  CUSBStream* NewStreamEngine20(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId) override {
    return NewChipStream(Render, InterfaceNumber, ClockUnitId);
  }
  NTSTATUS ParseChipDescriptors(UsbDeviceInterface* Usb) override { return ParseDescriptors20(Usb); }
};
