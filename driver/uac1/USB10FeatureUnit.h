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

protected:
    // The unit that stands for the vendor device switch; chip feature units put theirs here.
    virtual NTSTATUS CreateDeviceSwitch(ULONG Control, ULONG Id);
    // The control is reported by the descriptor or the vendor control block.
    BOOLEAN Supports(ULONG Control) const;

    CAudioHal* m_Hal = nullptr;
    ULONG m_SubUnitTag = kTagUa10;

private:
    BOOLEAN HasDescriptor() const;
    Uac1FeatureControls Controls() const;
    void ReadVendorBlock();
    NTSTATUS CreateSubUnit(ULONG Control, ULONG TypeCode, ULONG Id);
    NTSTATUS Request(UCHAR Request, ULONG Control, ULONG Wire, PVOID Buffer, ULONG Length);
    NTSTATUS GetValue(ULONG Control, ULONG Channel, LONG* Value);
    NTSTATUS SetValue(ULONG Control, ULONG Channel, LONG Value);

    UCHAR* m_VendorBlock = nullptr;
    ULONG m_VendorBytes = 0;
};
