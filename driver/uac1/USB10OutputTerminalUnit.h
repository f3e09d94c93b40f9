// CUSB10OutputTerminalUnit: one UAC1 output terminal whose terminal type the device lets the
// host switch (headphones, speaker ...) through vendor requests, with jack descriptions per
// type. It creates one terminal node per type and, with two or more types, the output pin type
// unit the topology miniport switches. Everything runs at PASSIVE_LEVEL; no lock of its own.
#pragma once

#include "AudioHal.h"
#include "UsbDeviceInterface.h"
#include "UsbUnit.h"

class CUSB10OutputTerminalUnit : public TerminalInterface, public CUSBUnit {
public:
    DECLARE_STD_UNKNOWN();
    CUSB10OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);
    ~CUSB10OutputTerminalUnit() override;

    // Validates the output terminal descriptor, then builds the unit and its nodes.
    NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

    // TerminalInterface: terminal-type operations take indexes, jack operations entries.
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
    NTSTATUS InitOutputTerminal(CAudioHal* Hal);
    NTSTATUS InitJackInformation(UsbDeviceInterface* Usb);
    NTSTATUS FillJackDesc(UsbDeviceInterface* Usb, ULONG Entry);
    NTSTATUS AllocateJackResource(ULONG Count);
    NTSTATUS CreateNodes(CAudioHal* Hal, ULONG NextId);
    void FreeJackResource();

    ULONG ChooseStartIndex(ULONG Candidate, BOOLEAN Reported, ULONG ReportedIndex) const;
    BOOLEAN FindEntry(ULONG Index, ULONG* Entry) const;
    BOOLEAN IsStreaming() const;
    USHORT DescriptorTerminalType() const;

    NTSTATUS ReadCurrentType(UsbDeviceInterface* Usb, USHORT* Type);
    NTSTATUS SelectType(UsbDeviceInterface* Usb, USHORT Type);
    void StoreCurrentIndex();
    UsbDeviceInterface* QueryUsb();
    void UpdateChildren(ULONG TypeCode, BOOLEAN FirstOnly, BOOLEAN* Called);

    CAudioHal* m_Hal = nullptr;
    ULONG m_CurrentIndex = 0;
    ULONG m_TypeCount = 0;
    ULONG* m_TypeIndexes = nullptr;
    USHORT* m_Types = nullptr;
    ULONG* m_JackCounts = nullptr;
    JackDescriptionRecord** m_Jacks = nullptr;
};
