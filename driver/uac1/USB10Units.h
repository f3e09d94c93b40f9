// The UAC1 input terminal, mixer and selector descriptor units. Each creates one topology
// unit (USB input terminal, stereo mix, selector) and answers it from its descriptor and the
// device. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "AudioHal.h"
#include "UsbDeviceInterface.h"
#include "UsbUnit.h"

class CUSB10InputTerminalUnit : public TerminalInterface, public CUSBUnit {
public:
    DECLARE_STD_UNKNOWN();
    CUSB10InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);
    ~CUSB10InputTerminalUnit() override;

    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

    NTSTATUS GetTerminalTypeCurrentValue(ULONG* Index) override;
    NTSTATUS GetTerminalTypeCount(ULONG* Count) override;
    NTSTATUS GetTerminalTypeValueArray(ULONG* Indexes) override;
    NTSTATUS SetTerminalTypeValue(ULONG Index) override;
    NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override;
    NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) override;
    NTSTATUS GetTerminalInfo(HalDeviceInfo* Info) override;
    NTSTATUS SetTerminalInfo(const HalDeviceInfo* Info) override;

    NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

private:
    NTSTATUS InitInputTerminal(CAudioHal* Hal);
    USHORT TerminalType() const;

    CAudioHal* m_Hal = nullptr;
    ULONG m_JackCount = 0;
    JackDescriptionRecord* m_Jacks = nullptr;
};

class CUSB10MixerUnit : public CUSBUnit {
public:
    CUSB10MixerUnit(PUNKNOWN Outer, ULONG UnitId);

    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);
    NTSTATUS InitMixerUnit(CAudioHal* Hal);
};

class CUSB10SelectorUnit : public SelectorInterface, public CUSBUnit {
public:
    DECLARE_STD_UNKNOWN();
    CUSB10SelectorUnit(PUNKNOWN Outer, ULONG UnitId);

    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);
    NTSTATUS InitSelectorUnit(CAudioHal* Hal);

    NTSTATUS GetSelectorValue(ULONG* Input) override;
    NTSTATUS SetSelectorValue(ULONG Input) override;
    NTSTATUS GetNumOfSelectorInput(ULONG* Count) override;
    NTSTATUS AddSelectorListener(SelectorInputInterface* Listener) override;

private:
    BOOLEAN HasDescriptor() const;
    NTSTATUS Request(UCHAR Request, UCHAR* Value);

    CAudioHal* m_Hal = nullptr;
};

// Validates a UAC1 Audio Control descriptor of the given subtype and copies it into the unit.
NTSTATUS Uac1InitDescriptorUnit(CUSBUnit* Unit, const UCHAR* Descriptor, UCHAR Subtype, CAudioHal* Hal);
// Takes the unit's baSourceID list (bNrInPins at byte 4) as its sources.
NTSTATUS Uac1InitUnitSources(CUSBUnit* Unit, const UCHAR* Descriptor);
