// CUSB10FeatureUnit: one UAC1 feature unit. It creates a topology sub-unit per supported
// control (mute, volume, tone, AGC, loudness, the vendor device switch) and answers their reads
// and writes with class requests, or vendor requests for controls with bit 7 set. PASSIVE_LEVEL.
#pragma once

#include "hal/AudioHal.h"
#include "uac1/Uac1FeatureControls.h"
#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbFeatureUnit.h"
#include "units/UsbTopologyUnits.h"

// Where the chips' feature units differ from the class one: the volume sub-unit's kind, whether
// the vendor device switch gets a sub-unit, the tag of what the unit allocates, and whether a
// master-only control a channel lacks may be reached on the next channel.
struct Uac1FeatureVariant {
  VolumeKind Volume;
  BOOLEAN DeviceSwitch;
  ULONG Tag;
  BOOLEAN NextChannelFallback;
};

extern const Uac1FeatureVariant kUac1ClassFeatureUnit;

class CUSB10FeatureUnit : public CUSBFeatureUnit {
 public:
  CUSB10FeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Uac1FeatureVariant& Variant = kUac1ClassFeatureUnit);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

  NTSTATUS GetNumOfSupportOnOffChannel(ULONG Control, ULONG* Count) override;
  NTSTATUS InitFeatureUnit() override;
  NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

  NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

  // FeatureControlInterface: channels are device channels, requests go to them unmapped.
  NTSTATUS GetChannelCount(ULONG Selector, ULONG* Count) override;
  NTSTATUS IsChannelSupported(ULONG Selector, ULONG Channel, ULONG* Flag) override;
  NTSTATUS GetBoolValue(ULONG Selector, ULONG Channel, UCHAR* Value) override;
  NTSTATUS SetBoolValue(ULONG Selector, ULONG Channel, UCHAR Value) override;
  NTSTATUS GetLevelValue(ULONG Selector, ULONG Channel, LONG* Value) override;
  NTSTATUS SetLevelValue(ULONG Selector, ULONG Channel, LONG Value) override;
  NTSTATUS GetLevelRange(ULONG Selector, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

 protected:
  // The unit that stands for the vendor device switch; chip feature units put theirs here.
  virtual NTSTATUS CreateDeviceSwitch(ULONG Control, ULONG Id);
  // The unit's memory space may carry vendor controls; chips without them read nothing.
  virtual void ReadVendorBlock();
  // The control is reported by the descriptor or the vendor control block.
  virtual BOOLEAN Supports(ULONG Control) const;
  BOOLEAN HasDescriptor() const;
  // Only once Init has taken a validated descriptor.
  Uac1FeatureUnitDescriptor Fields() const;
  Uac1FeatureControls Controls() const;
  // Vendor-type when Vendor, else class-type; a short IN answer is STATUS_UNSUCCESSFUL.
  NTSTATUS Request(BOOLEAN Vendor, UCHAR Request, ULONG Control, ULONG Wire, PVOID Buffer, ULONG Length);
  // The vendor control block as received; null without one.
  const UCHAR* VendorBlock() const { return m_VendorBlock; }
  NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value) override;
  ULONG ControlEntries(ULONG Control) const override;
  BOOLEAN EntryIsSettable(ULONG Control, ULONG Entry) const override;
  NTSTATUS ClientChannelWire(ULONG Control, ULONG Channel, ULONG* Wire) override;
  NTSTATUS SetWireValue(ULONG Control, ULONG Wire, LONG Value) override;

  const Uac1FeatureVariant& m_Variant;
  CAudioHal* m_Hal = nullptr;

 private:
  NTSTATUS CreateSubUnit(ULONG Control, ULONG TypeCode, ULONG Id);
  NTSTATUS ControlBits(ULONG Selector, ULONG Channel, ULONG* Bits);
};
