// The chip HALs: one class per generic base (CHalUAC10 for the UAC1 chips, CHalUAC20 for the
// UAC2 chips) driven by the chip's row of the family table (ChipHal_tables.h): the interfaces it
// answers, its probe, per-terminal device information, feature switch, render channel count and
// stream classes. A family whose parsers are not built yet fails its probe with
// STATUS_NOT_SUPPORTED. Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "ChipHal_tables.h"
#include "ChipVendorRegisters.h"
#include "HalUAC20.h"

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
    UCHAR GetModeByte() const { return m_ModeByte; }
    const HalDeviceInfo& ProbedDeviceInfo() const { return this->DeviceInfo; }
    const char* ClassName() const;

protected:
    CUSBStream* NewChipStream(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId);

private:
    void FillDeviceInfo();
    NTSTATUS ParseChipDescriptors(UsbDeviceInterface* Usb);

    const ChipHalRow& m_Row;
    ChipVendorRegisters m_Registers;
    ULONG m_RenderChannelCount;
    ULONG m_FeatureSwitch = 0;
    UCHAR m_ModeByte;
};

class CChipHal10 final : public CChipHal<CHalUAC10> {
public:
    using CChipHal<CHalUAC10>::CChipHal;

protected:
    CUSBStream* NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) override {
        return NewChipStream(Render, InterfaceNumber, 0);
    }
};

class CChipHal20 final : public CChipHal<CHalUAC20> {
public:
    using CChipHal<CHalUAC20>::CChipHal;

protected:
    CUSBStream* NewStreamEngine20(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId) override {
        return NewChipStream(Render, InterfaceNumber, ClockUnitId);
    }
};
