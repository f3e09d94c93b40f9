// CUSB10FeatureUnit: one UAC1 feature unit. It creates a topology sub-unit per supported
// control (mute, volume, tone, AGC, loudness, the vendor device switch) and answers their reads
// and writes with class requests, or vendor requests for controls with bit 7 set. PASSIVE_LEVEL.
#pragma once

#include "AudioHal.h"
#include "Uac1FeatureControls.h"
#include "UsbDeviceInterface.h"
#include "UsbTopologyUnits.h"
#include "UsbUnit.h"

// Where the chips' feature units differ from the class one: the volume sub-unit's kind, whether
// the vendor device switch gets a sub-unit, and the tag of what the unit allocates.
struct Uac1FeatureVariant {
    VolumeKind Volume;
    BOOLEAN DeviceSwitch;
    ULONG Tag;
};

extern const Uac1FeatureVariant kUac1ClassFeatureUnit;

class CUSB10FeatureUnit : public FeatureOnOffInterface, public FeatureVolumeInterface, public CUSBUnit {
public:
    DECLARE_STD_UNKNOWN();
    CUSB10FeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Uac1FeatureVariant& Variant = kUac1ClassFeatureUnit);
    ~CUSB10FeatureUnit() override;

    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

    // FeatureOnOffInterface
    NTSTATUS GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) override;
    NTSTATUS SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) override;
    NTSTATUS GetNumOfSupportOnOffChannel(ULONG Control, ULONG* Count) override;
    NTSTATUS InitFeatureUnit() override;

    // FeatureVolumeInterface
    NTSTATUS GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) override;
    NTSTATUS SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) override;
    NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;
    NTSTATUS GetNumOfSupportVolumeChannel(ULONG Control, ULONG* Count) override;

    NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

private:
    BOOLEAN HasDescriptor() const;
    Uac1FeatureControls Controls() const;
    void ReadVendorBlock();
    NTSTATUS CreateSubUnit(ULONG Control, ULONG TypeCode, ULONG Id);
    NTSTATUS Request(UCHAR Request, ULONG Control, ULONG Wire, PVOID Buffer, ULONG Length);
    NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value);
    NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value);

    const Uac1FeatureVariant& m_Variant;
    CAudioHal* m_Hal = nullptr;
    UCHAR* m_VendorBlock = nullptr;
    ULONG m_VendorBytes = 0;
};
