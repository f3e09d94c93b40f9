// CUSB20FeatureUnit: one UAC2 feature unit. It creates a topology sub-unit per supported
// control (two bits per control and channel: present, host-programmable) and answers their
// reads and writes with CUR and RANGE; controls with bit 7 set live in an optional vendor
// block read from the unit's memory space. PASSIVE_LEVEL; no lock of its own.
#pragma once

#include "AudioHal.h"
#include "UsbDescriptorWalker.h"
#include "UsbUnit.h"

class CUSB20FeatureUnit : public FeatureOnOffInterface, public FeatureVolumeInterface, public CUSBUnit {
public:
    DECLARE_STD_UNKNOWN();
    CUSB20FeatureUnit(PUNKNOWN Outer, ULONG UnitId);
    ~CUSB20FeatureUnit() override;

    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

    IMP_FeatureOnOffInterface;
    IMP_FeatureVolumeInterface;

    // A CUR interrupt for a control refreshes the sub-unit that keeps that control.
    NTSTATUS CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) override;

    BOOLEAN IsControlSupported(ULONG Control) const;

private:
    static constexpr ULONG kMaxSubUnits = 12;

    BOOLEAN HasDescriptor() const;
    void ReadVendorBlock();
    ULONG EntryCount(ULONG Control) const;
    ULONG EntryBits(ULONG Control, ULONG Entry) const;
    NTSTATUS WireChannel(ULONG Control, ULONG Channel, ULONG AccessBit, ULONG* Wire);
    NTSTATUS CreateSubUnit(ULONG Row, ULONG Id);
    NTSTATUS Request(BOOLEAN In, UCHAR Request, ULONG Control, ULONG Wire, PVOID Buffer, ULONG Length);
    NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value);
    NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value);

    CAudioHal* m_Hal = nullptr;
    UCHAR* m_VendorBlock = nullptr;
    ULONG m_VendorBytes = 0;
    // The control each created sub-unit keeps, and its unit id.
    ULONG m_SubUnitControls[kMaxSubUnits] = {};
    ULONG m_SubUnitIds[kMaxSubUnits] = {};
    ULONG m_SubUnitCount = 0;
};
