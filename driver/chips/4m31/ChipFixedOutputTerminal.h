// The chip output terminals whose type list is the parser's, not the device's: they ask the
// device nothing while they start, take their current index from the descriptor's type, and
// give every node the same fixed device information. The UAC1 Ab093V1 and the UAC2 2R58V1
// terminals differ only in their kind below. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "interfaces/UnitTypes.h"
#include "chips/4m31/USB4M31Units.h"

// name, jack colour and indexes, descriptor type -> index, node FeatureMask (and the one of
// nodes while the current index is MaskIndex), pool tag of the nodes
struct ChipFixedTerminalKind {
  const char* Name;
  const Chip4M31TerminalKind* Jacks;
  TerminalIndexMap DescriptorIndexes;
  ULONG NodeMask;
  ULONG MaskIndex;
  ULONG MaskIndexMask;
  ULONG Tag;
};

template <class ClassTerminal>
class ChipFixedOutputTerminal : public Chip4M31Terminal<ClassTerminal> {
 public:
  ChipFixedOutputTerminal(const ChipFixedTerminalKind& Kind, PUNKNOWN Outer, ULONG UnitId)
      : Chip4M31Terminal<ClassTerminal>(*Kind.Jacks, Outer, UnitId), m_Kind(Kind) {}

 protected:
  // The class terminal's Init after the own list holds Indexes.
  NTSTATUS InitWithTypes(const UCHAR* Descriptor, CAudioHal* Hal, const ULONG* Indexes, ULONG Count) {
    PAGED_CODE();
    if (Descriptor == nullptr || Hal == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < Count; ++i) {
      const NTSTATUS status = this->m_Types.Append(Indexes[i]);
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
    return ClassTerminal::Init(Descriptor, Hal);
  }

  NTSTATUS InitOutputTerminal(CAudioHal* Hal) override {
    PAGED_CODE();
    this->m_Hal = Hal;
    const UacOutputTerminalDescriptor terminal(this->DescriptorView());
    this->m_UnitId = terminal.bTerminalID;
    this->m_TypeCode = kUac1OutputTerminal;
    const ULONG source = terminal.bSourceID;
    NTSTATUS status = this->InitSourceIds(1, &source);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    this->m_CurrentIndex = StartIndex(TerminalIndexLookup(m_Kind.DescriptorIndexes, terminal.wTerminalType));
    this->m_Types.SetCurrent(this->m_CurrentIndex);
    return CreateFixedNodes(Hal);
  }

  // Keeps the index the device reports, stored, as current (a type outside the own list as
  // the list's first entry, as at the start); the nodes then refresh.
  NTSTATUS TakeReportedType() {
    PAGED_CODE();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (UsbDeviceInterface* usb = this->QueryUsb()) {
      USHORT type = 0;
      status = this->ReadCurrentType(usb, &type);
      usb->Release();
      const ULONG index = StartIndex(Uac1ReportedOutputTerminalIndex(type));
      if (NT_SUCCESS(status)) {
        this->m_CurrentIndex = index;
        this->m_Types.SetCurrent(this->m_CurrentIndex);
        this->StoreCurrentIndex();
      }
    }
    BOOLEAN called = FALSE;
    this->UpdateChildren(kUnitOutputPinType, TRUE, &called);
    this->UpdateChildren(kUnitOutputTerminal, FALSE, &called);
    return called ? STATUS_SUCCESS : status;
  }

 private:
  // The rest of the terminal answers for entries of its own list only, so a descriptor type
  // that maps outside the list starts on the list's first entry.
  ULONG StartIndex(ULONG Mapped) const {
    ULONG count = 0;
    this->m_Types.GetCount(&count);
    ULONG indexes[Chip4M31TerminalTypes::kCapacity] = {};
    this->m_Types.GetArray(indexes);
    for (ULONG i = 0; i < count; ++i) {
      if (indexes[i] == Mapped) {
        return Mapped;
      }
    }
    return count != 0 ? indexes[0] : Mapped;
  }

  NTSTATUS CreateFixedNodes(CAudioHal* Hal) {
    PAGED_CODE();
    ULONG count = 0;
    this->m_Types.GetCount(&count);
    if (count == 0) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    HalDeviceInfo info = {};
    info.FeatureMask = this->m_CurrentIndex == m_Kind.MaskIndex ? m_Kind.MaskIndexMask : m_Kind.NodeMask;
    TerminalInterface* owner = this;
    ULONG nextId = Hal->GetUnitCount();
    for (ULONG entry = 0; entry < count; ++entry, ++nextId) {
      const NTSTATUS status =
          AttachChildUnit(this, Hal, new (NonPagedPoolNx, m_Kind.Tag) CUSBOutputTerminalUnit(nullptr, nextId, entry),
                          [&](CUSBOutputTerminalUnit* node) { return node->Init(owner, &info); });
      if (!NT_SUCCESS(status)) {
        HalTraceError("%s::InitOutputTerminal unit %u node %u: 0x%08X", m_Kind.Name, this->m_UnitId, entry, status);
        return status;
      }
    }
    return count < 2 ? STATUS_SUCCESS : this->AttachOutputPinType(Hal, nextId, m_Kind.Tag);
  }

  const ChipFixedTerminalKind& m_Kind;
};
