// CUSB10FeatureUnit: one UAC1 feature unit. It creates a topology sub-unit per supported
// control (mute, volume, tone, AGC, loudness, the vendor device switch) and answers their reads
// and writes with class requests, or vendor requests for controls with bit 7 set. PASSIVE_LEVEL.
#pragma once

#include "AudioHal.h"
#include "Uac1FeatureControls.h"
#include "UsbDeviceInterface.h"
#include "UsbUnit.h"

class CUSB10FeatureUnit : public FeatureOnOffInterface, public FeatureVolumeInterface, public CUSBUnit {
public:
    DECLARE_STD_UNKNOWN();
    CUSB10FeatureUnit(PUNKNOWN Outer, ULONG UnitId);
    ~CUSB10FeatureUnit() override;

    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

    IMP_FeatureOnOffInterface;
    IMP_FeatureVolumeInterface;

    NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

private:
    BOOLEAN HasDescriptor() const;
    // Only once Init has taken a validated descriptor.
    Uac1FeatureUnitDescriptor Fields() const;
    Uac1FeatureControls Controls() const;
    void ReadVendorBlock();
    NTSTATUS CreateSubUnit(ULONG Control, ULONG TypeCode, ULONG Id);
    NTSTATUS Request(UCHAR Request, ULONG Control, ULONG Wire, PVOID Buffer, ULONG Length);
    NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value);
    NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value);

    CAudioHal* m_Hal = nullptr;
    UCHAR* m_VendorBlock = nullptr;
    ULONG m_VendorBytes = 0;
};
