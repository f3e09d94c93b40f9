// CUSB10OutputTerminalUnit: one UAC1 output terminal whose terminal type the device lets the
// host switch (headphones, speaker ...) through vendor requests, with jack descriptions per
// type. It creates one terminal node per type and, with two or more types, the output pin type
// unit the topology miniport switches. Everything runs at PASSIVE_LEVEL; no lock of its own.
#pragma once

#include "hal/AudioHal.h"
#include "uac1/Uac1Jacks.h"
#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbUnit.h"

// The terminal's "UACUnit%02d" value: its stored terminal-type index (Settings, 4 bytes).
NTSTATUS Uac1AccessUacUnitValue(PDEVICE_OBJECT Device, ULONG Mode, ULONG UnitId, ULONG* Value);
// A Settings DWORD, 0 when absent.
ULONG Uac1ReadSettingsDword(PDEVICE_OBJECT Device, PCWSTR Name);
// Non-zero: every jack reports connected.
inline constexpr WCHAR kUac1SetJackConnect[] = u"SetJackConnect";

class CUSB10OutputTerminalUnit : public TerminalInterface, public CUSBUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSB10OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);
  ~CUSB10OutputTerminalUnit() override;

  // Validates the output terminal descriptor, then builds the unit and its nodes.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

  // TerminalInterface: terminal-type operations take indexes, jack operations entries.
  IMP_TerminalInterface;

  NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

 protected:
  // The UAC2 terminal: class requests, and a stored type that wins over the device's.
  CUSB10OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests, BOOLEAN StoredTypeWins);

  // Validates and copies the class's output terminal descriptor.
  virtual NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal);

  // Whether a current type the device reports is one the terminal can be.
  virtual BOOLEAN AcceptsReportedType(USHORT) const { return TRUE; }
  // The terminal-type index whose device information a node of Entry carries.
  virtual ULONG NodeInfoIndex(ULONG Entry) const { return m_TypeIndexes[Entry]; }
  // The start index is chosen; the nodes, which read the jacks, come next.
  virtual void StartIndexChosen() {}
  // Every node stands; a chip terminal adds the units of its own after them.
  virtual NTSTATUS AddUnitsAfterNodes(CAudioHal*) { return STATUS_SUCCESS; }
  // A chip terminal whose type list the driver knows: its indexes, and no type or jack request
  // goes to the device; 0 leaves the list to the device.
  virtual ULONG OwnTypeIndexes(const ULONG** Indexes) const {
    *Indexes = nullptr;
    return 0;
  }

  // The HAL, and the unit id, type code and source its descriptor gives.
  NTSTATUS InitIdentity(CAudioHal* Hal);
  // Reads the terminal's types and jacks from the device and creates its nodes; chip terminals
  // with a fixed type list of their own replace it.
  virtual NTSTATUS InitOutputTerminal(CAudioHal* Hal);

  // The output-pin-type unit of a terminal with two or more types, allocated with Tag.
  NTSTATUS AttachOutputPinType(CAudioHal* Hal, ULONG Id, ULONG Tag);
  NTSTATUS ReadCurrentType(UsbDeviceInterface* Usb, USHORT* Type);
  // A type the device lists becomes current and is stored, the device not told; for one it
  // does not list STATUS_UNSUCCESSFUL and nothing changes.
  NTSTATUS AdoptListedType(ULONG Index);
  void StoreCurrentIndex();
  UsbDeviceInterface* QueryUsb();
  void UpdateChildren(ULONG TypeCode, BOOLEAN FirstOnly, BOOLEAN* Called);

  ULONG m_CurrentIndex = 0;
  CAudioHal* m_Hal = nullptr;
  ULONG* m_TypeIndexes = nullptr;

 private:
  NTSTATUS InitOwnTypes(CAudioHal* Hal, ULONG NextId, BOOLEAN HasSaved, ULONG Saved);
  NTSTATUS InitJackInformation(UsbDeviceInterface* Usb);
  NTSTATUS FillJackDesc(UsbDeviceInterface* Usb, ULONG Entry);
  NTSTATUS AllocateJackResource(ULONG Count);
  NTSTATUS CreateNodes(CAudioHal* Hal, ULONG NextId);
  NTSTATUS CreateUnits(CAudioHal* Hal, ULONG NextId);
  void FreeJackResource();

  ULONG ChooseStartIndex(ULONG Candidate, BOOLEAN Reported, ULONG ReportedIndex) const;
  BOOLEAN FindEntry(ULONG Index, ULONG* Entry) const;
  BOOLEAN IsStreaming() const;
  USHORT DescriptorTerminalType() const;

  NTSTATUS SelectType(UsbDeviceInterface* Usb, USHORT Type);

  const UacTerminalRequests& m_Requests;
  BOOLEAN m_StoredTypeWins;
  ULONG m_TypeCount = 0;
  USHORT* m_Types = nullptr;
  ULONG* m_JackCounts = nullptr;
  JackDescriptionRecord** m_Jacks = nullptr;
};
