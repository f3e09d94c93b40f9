// CUSBFeatureUnit: what the UAC1 and UAC2 feature units share. Both answer the on/off and volume
// interfaces (and the second build's FeatureControlInterface), may own a vendor control block
// read from the unit's memory space, and serve on/off and volume reads and writes with one value
// read and write of their class. PASSIVE_LEVEL.
#pragma once

#include "units/FeatureControlInterface.h"
#include "units/UsbUnit.h"

// The second build gives each control a feature control of its own over FeatureControlInterface,
// which only that build's unit answers; the first build a topology sub-unit per control. The
// class is the same in both builds, so code built once for both sees one layout.
class CUSBFeatureUnit : public FeatureOnOffInterface,
                        public FeatureVolumeInterface,
                        public FeatureControlInterface,
                        public CUSBUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSBFeatureUnit(PUNKNOWN Outer, ULONG UnitId);
  ~CUSBFeatureUnit() override;

  NTSTATUS GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) override;
  NTSTATUS SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) override;
  NTSTATUS GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) override;
  NTSTATUS GetNumOfSupportVolumeChannel(ULONG Control, ULONG* Count) override;

 protected:
  // A control's value on a client channel: a switch 0 or 1, a level in 16.16 dB.
  virtual NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value) = 0;
  virtual NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value) = 0;
  // Value as the Length bytes a CUR write carries; minus infinity is the device's silence.
  static void ValueToDevice(BOOLEAN OnOff, LONG Value, UCHAR (&Bytes)[2], ULONG Length);

  // A control may sit on the master and on the channels at once while its node reaches only
  // one of them; the entries it does not reach still shape what plays. Once the node has the
  // control they are put at the neutral value (0 dB, off), so what a client reads back from
  // the node is what it hears. Standard controls only; an entry that refuses stays as it is.
  void NeutralizeEntriesBeyondTheNode(ULONG Control);
  // The control's layout as the class reads it: its entries (the master first), whether the
  // host may set one, the wire channel a client channel reaches, and a CUR write to one.
  virtual ULONG ControlEntries(ULONG Control) const = 0;
  virtual BOOLEAN EntryIsSettable(ULONG Control, ULONG Entry) const = 0;
  virtual NTSTATUS ClientChannelWire(ULONG Control, ULONG Channel, ULONG* Wire) = 0;
  virtual NTSTATUS SetWireValue(ULONG Control, ULONG Wire, LONG Value) = 0;

  // The vendor control block as received; null without one.
  UCHAR* m_VendorBlock = nullptr;
  ULONG m_VendorBytes = 0;

 private:
  BOOLEAN NodeReachesWire(ULONG Control, ULONG Wire);
};
