// CUSB20FeatureUnit: one UAC2 feature unit. It creates a topology sub-unit per supported
// control (two bits per control and channel: present, host-programmable) and answers their
// reads and writes with CUR and RANGE; controls with bit 7 set live in an optional vendor
// block read from the unit's memory space. PASSIVE_LEVEL; no lock of its own.
#pragma once

#include "hal/AudioHal.h"
#include "descriptors/UsbDescriptorWalker.h"
#include "uac2/Uac2Requests.h"
#include "units/UsbFeatureUnit.h"

class CUSB20FeatureUnit : public CUSBFeatureUnit {
 public:
  // SubUnitTag: the pool tag of the sub-units it creates.
  CUSB20FeatureUnit(PUNKNOWN Outer, ULONG UnitId, ULONG SubUnitTag = kTagUa20);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

  NTSTATUS GetNumOfSupportOnOffChannel(ULONG Control, ULONG* Count) override;
  NTSTATUS InitFeatureUnit() override;
  NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

  // A CUR interrupt for a control refreshes the sub-unit that keeps that control.
  NTSTATUS CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) override;

  BOOLEAN IsControlSupported(ULONG Control) const;

  // FeatureControlInterface: channels are device channels, requests go to them unmapped.
  NTSTATUS GetChannelCount(ULONG Selector, ULONG* Count) override;
  NTSTATUS IsChannelSupported(ULONG Selector, ULONG Channel, ULONG* Flag) override;
  NTSTATUS GetBoolValue(ULONG Selector, ULONG Channel, UCHAR* Value) override;
  NTSTATUS SetBoolValue(ULONG Selector, ULONG Channel, UCHAR Value) override;
  NTSTATUS GetLevelValue(ULONG Selector, ULONG Channel, LONG* Value) override;
  NTSTATUS SetLevelValue(ULONG Selector, ULONG Channel, LONG Value) override;
  NTSTATUS GetLevelRange(ULONG Selector, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

 protected:
  // The controls that get a sub-unit, in creation order; a chip's feature unit walks them too.
  static ULONG SubUnitRowCount();
  static ULONG SubUnitRowControl(ULONG Row);
  NTSTATUS CreateSubUnit(ULONG Row, ULONG Id);
  // The unit's type code and its one source, before any sub-unit.
  NTSTATUS InitUnitSource();
  // The sub-unit of Control has Id: a status interrupt for Control refreshes it.
  void RecordSubUnit(ULONG Control, ULONG Id);

  CAudioHal* m_Hal = nullptr;
  ULONG m_SubUnitTag;

 private:
  static constexpr ULONG kMaxSubUnits = 12;

  BOOLEAN HasDescriptor() const;
  void ReadVendorBlock();
  ULONG EntryCount(ULONG Control) const;
  ULONG EntryBits(ULONG Control, ULONG Entry) const;
  // Bit pair 11: the host may set the control there. A read-only one (01) is never written.
  BOOLEAN IsHostProgrammable(ULONG Control, ULONG Entry) const;
  NTSTATUS WireChannel(ULONG Control, ULONG Channel, ULONG AccessBit, ULONG* Wire);
  // A short IN answer is STATUS_UNSUCCESSFUL.
  NTSTATUS Request(BOOLEAN In, UCHAR Request, ULONG Control, ULONG Wire, PVOID Buffer, ULONG Length,
                   BOOLEAN Vendor = FALSE);
  NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value) override;
  ULONG ControlEntries(ULONG Control) const override;
  BOOLEAN EntryIsSettable(ULONG Control, ULONG Entry) const override;
  NTSTATUS ClientChannelWire(ULONG Control, ULONG Channel, ULONG* Wire) override;
  NTSTATUS SetWireValue(ULONG Control, ULONG Wire, LONG Value) override;

  // The control each created sub-unit keeps, and its unit id.
  ULONG m_SubUnitControls[kMaxSubUnits] = {};
  ULONG m_SubUnitIds[kMaxSubUnits] = {};
  ULONG m_SubUnitCount = 0;
};
