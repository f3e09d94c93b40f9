// UAC2 terminals; paged, PASSIVE_LEVEL.
#include "uac2/USB20TerminalUnits.h"

#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "uac2/Uac2Requests.h"
#include "uac2/Uac2Terminal_tables.h"

namespace {

// Terminal control selectors as they arrive in a status interrupt: 2 is the connector control and
// 8 the terminal type control.
constexpr ULONG kConnectorControl = 2;
constexpr ULONG kTerminalTypeControl = 8;
// These are the byte offsets of bCSourceID. The output terminal descriptor has bSourceID just
// before it, which puts its clock id one byte later than the input terminal's.
constexpr ULONG kOutputClockOffset = 8;
constexpr ULONG kInputClockOffset = 7;

}  // namespace

// --- output terminal ---

CUSB20OutputTerminalUnit::CUSB20OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10OutputTerminalUnit(Outer, UnitId, kUac2TerminalRequests, TRUE) {}

// The base unit's query runs first, and TerminalClockInterface is answered for
// IID_TerminalClockInterface.
NTSTATUS CUSB20OutputTerminalUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return AnswerUnitInterface(CUSB10OutputTerminalUnit::NonDelegatingQueryInterface(Iid, Object),
                             static_cast<TerminalClockInterface*>(this), Iid, IID_TerminalClockInterface, Object);
}

NTSTATUS CUSB20OutputTerminalUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac2InitDescriptorUnit(this, Descriptor, kUac2OutputTerminal, Hal);
}

NTSTATUS CUSB20OutputTerminalUnit::GetClockSourceId(ULONG* Id) {
  // The subtype check ensures offset 8 is read only from an output terminal descriptor.
  if (Id == nullptr || m_Descriptor == nullptr || m_Descriptor[2] != kUac2OutputTerminal) {
    return STATUS_INVALID_PARAMETER;
  }
  *Id = m_Descriptor[kOutputClockOffset];
  return STATUS_SUCCESS;
}

NTSTATUS CUSB20OutputTerminalUnit::CheckUpdateUnit(ULONG ControlSelector, ULONG, ULONG*) {
  PAGED_CODE();
  if (ControlSelector != kConnectorControl && ControlSelector != kTerminalTypeControl) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (ControlSelector == kTerminalTypeControl) {
    // The reference from QueryUsb is released as soon as the type has been read, whether or not
    // the read succeeded.
    UsbDeviceInterface* usb = QueryUsb();
    if (usb == nullptr) {
      return STATUS_UNSUCCESSFUL;
    }
    USHORT type = 0;
    status = ReadCurrentType(usb, &type);
    usb->Release();
    if (!NT_SUCCESS(status)) {
      return status;
    }
    // As at start-up, the current type is one the terminal lists: another keeps the current one.
    const ULONG index = Uac1ReportedOutputTerminalIndex(type);
    if (!NT_SUCCESS(AdoptListedType(index))) {
      HalTraceError("CUSB20OutputTerminalUnit::CheckUpdateUnit unit %u reports unlisted type 0x%04X", m_UnitId, type);
      StoreCurrentIndex();
    }
  }
  // Both the pin type nodes and the terminal nodes are refreshed for either selector. When no
  // child was called, the result is the status of the type read, which is STATUS_SUCCESS on the
  // connector path.
  BOOLEAN called = FALSE;
  UpdateChildren(kUnitOutputPinType, TRUE, &called);
  UpdateChildren(kUnitOutputTerminal, FALSE, &called);
  return called ? STATUS_SUCCESS : status;
}

// --- input terminal ---

CUSB20InputTerminalUnit::CUSB20InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10InputTerminalUnit(Outer, UnitId, kUac2TerminalRequests) {}

NTSTATUS CUSB20InputTerminalUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return AnswerUnitInterface(CUSB10InputTerminalUnit::NonDelegatingQueryInterface(Iid, Object),
                             static_cast<TerminalClockInterface*>(this), Iid, IID_TerminalClockInterface, Object);
}

NTSTATUS CUSB20InputTerminalUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac2InitDescriptorUnit(this, Descriptor, kUac2InputTerminal, Hal);
}

// Looks the descriptor's terminal type up in the UAC2 input terminal table instead of the UAC1
// one.
ULONG CUSB20InputTerminalUnit::ReportedTypeIndex() const { return Uac2InputTerminalIndex(TerminalType()); }

NTSTATUS CUSB20InputTerminalUnit::GetClockSourceId(ULONG* Id) {
  if (Id == nullptr || m_Descriptor == nullptr || m_Descriptor[2] != kUac2InputTerminal) {
    return STATUS_INVALID_PARAMETER;
  }
  *Id = m_Descriptor[kInputClockOffset];
  return STATUS_SUCCESS;
}

NTSTATUS CUSB20InputTerminalUnit::CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) {
  PAGED_CODE();
  // Only the whole-terminal connector event passes, and it goes to the UAC1 handler with selector
  // and channel both 0.
  if (ControlSelector != kConnectorControl || Channel != 0) {
    return STATUS_UNSUCCESSFUL;
  }
  return CUSB10InputTerminalUnit::CheckUpdateUnit(0, 0, ChangedId);
}
