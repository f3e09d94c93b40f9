/*
 * Keeps a copy of a descriptor unit's class-specific descriptor and the list of topology units it
 * created, and wires those units to one another. InitUsbUnit copies the descriptor, whose length
 * is its first byte, and creates the list. AddConnectedUnit puts each unit at the head and takes a
 * reference on it, which the destructor gives back. ChainConnectedUnits then points each chained
 * unit's first source id at the unit before it, and SetSourceUnitValue passes ids from outside to
 * the head unit. Until InitUsbUnit succeeds, every list operation answers STATUS_UNSUCCESSFUL.
 */
#include "units/UsbUnit.h"

#include "common/PoolHelpers.h"

namespace {

// Replaces a unit's first source id, keeping the others.
NTSTATUS ReplaceFirstSourceId(UnitInterface* unit, ULONG id) {
  // With no source ids there is nothing to replace, so it succeeds without allocating.
  ULONG count = unit->GetNumOfSourceId();
  if (count == 0) return STATUS_SUCCESS;
  auto* ids = static_cast<ULONG*>(AllocateZeroedPool(static_cast<SIZE_T>(count) * sizeof(ULONG), PagedPool, kTagTopo));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // GetSourceId may lower count, so ids[0] is written only when at least one id comes back. The
  // pool copy is freed whatever the outcome, and the status of the last call made is returned.
  NTSTATUS status = unit->GetSourceId(&count, ids);
  if (NT_SUCCESS(status) && count > 0) {
    ids[0] = id;
    status = unit->InitSourceIds(count, ids);
  }
  FreeTaggedPool(ids);
  return status;
}

}  // namespace

// Each list entry holds the reference AddConnectedUnit took on it, so each unit is released as it
// leaves the list, before the list itself is deleted.
CUSBUnit::~CUSBUnit() {
  FreeTaggedPool(m_Descriptor);
  m_Descriptor = nullptr;
  if (m_ConnectedUnits != nullptr) {
    UnitInterface* unit = nullptr;
    while (m_ConnectedUnits->RemoveHead(&unit)) unit->Release();
    DeleteObjectList(m_ConnectedUnits);
  }
}

NTSTATUS CUSBUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // Only IUnknown and UnitInterface are answered, both through the UnitInterface reached via
  // UsbUnitInterface. Any other iid leaves *out null.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_UnitInterface)) {
    return AnswerInterface(static_cast<UnitInterface*>(static_cast<UsbUnitInterface*>(this)), out);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSBUnit::InitUsbUnit(const UCHAR* descriptor, PVOID owner) {
  PAGED_CODE();
  if (descriptor == nullptr || owner == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG length = descriptor[0];
  // A zero length byte still allocates one byte, so the pool request is never zero, and nothing is
  // copied.
  auto* copy = static_cast<UCHAR*>(AllocateZeroedPool(length != 0 ? length : 1, PagedPool, kTagAuat));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, descriptor, length);
  // A repeated init reuses the existing list, so units already connected stay. The old descriptor
  // is freed only after both allocations succeed, so a failure leaves the previous state whole.
  CObjectList* list = m_ConnectedUnits != nullptr ? m_ConnectedUnits : NewObjectList(kTagAuat);
  if (list == nullptr) {
    FreeTaggedPool(copy);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FreeTaggedPool(m_Descriptor);
  m_Descriptor = copy;
  m_ConnectedUnits = list;
  m_Owner = owner;
  return STATUS_SUCCESS;
}

// The two leading arguments are ignored. It answers only when exactly one unit is connected.
NTSTATUS CUSBUnit::CheckUpdateUnit(ULONG, ULONG, ULONG* unitId) {
  UnitInterface* unit = nullptr;
  if (unitId == nullptr || m_ConnectedUnits == nullptr || m_ConnectedUnits->GetCount() != 1 ||
      !m_ConnectedUnits->GetAt(0, &unit)) {
    return STATUS_UNSUCCESSFUL;
  }
  *unitId = unit->GetUnitId();
  return STATUS_SUCCESS;
}

NTSTATUS CUSBUnit::AddConnectedUnit(UnitInterface* unit) {
  if (unit == nullptr) return STATUS_INVALID_PARAMETER;
  if (m_ConnectedUnits == nullptr) return STATUS_UNSUCCESSFUL;
  unit->AddRef();
  // The reference is taken before the insert and returned if the insert fails, so the list holds
  // one reference per entry. The newest unit is at index 0.
  if (m_ConnectedUnits->AddHead(unit) == nullptr) {
    unit->Release();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBUnit::GetSourceUnitId(ULONG* id) {
  UnitInterface* unit = nullptr;
  if (id == nullptr || m_ConnectedUnits == nullptr || m_ConnectedUnits->IsEmpty() ||
      !m_ConnectedUnits->GetAt(static_cast<LONG>(m_ConnectedUnits->GetCount() - 1), &unit)) {
    return STATUS_UNSUCCESSFUL;
  }
  *id = unit->GetUnitId();
  return STATUS_SUCCESS;
}

NTSTATUS CUSBUnit::GetSourceUnitCount(ULONG* count) {
  if (count == nullptr || m_ConnectedUnits == nullptr) return STATUS_UNSUCCESSFUL;
  *count = m_ConnectedUnits->GetCount();
  return STATUS_SUCCESS;
}

NTSTATUS CUSBUnit::GetSourceUnit(ULONG index, UnitInterface** unit) {
  if (unit == nullptr || m_ConnectedUnits == nullptr) return STATUS_UNSUCCESSFUL;
  return m_ConnectedUnits->GetAt(static_cast<LONG>(index), unit) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBUnit::SetSourceUnitValue(ULONG count, const ULONG* ids) {
  UnitInterface* first = nullptr;
  if (ids == nullptr || count == 0 || m_ConnectedUnits == nullptr || !m_ConnectedUnits->GetAt(0, &first)) {
    return STATUS_UNSUCCESSFUL;
  }
  // The head unit's type decides the path. A selector or stereo mix takes the whole id list, but
  // only when count equals its current count; a mismatch still answers success. Other chained
  // types, except type 26, get ids[0] as their first source id.
  const ULONG type = first->GetUnitType();
  if (type == kUnitSelector || type == kUnitStereoMix) {
    if (count == first->GetNumOfSourceId()) first->InitSourceIds(count, ids);
  } else if (type != 26 && IsChainedUnitType(type)) {
    return ReplaceFirstSourceId(first, ids[0]);
  }
  return STATUS_SUCCESS;
}

// Walks from head to tail. Example: for [A, T, B] with T an output terminal, T's first source
// becomes A if T's type is chained, and B's first source also becomes A, because an output
// terminal never becomes the previous unit. Replacement failures are ignored.
NTSTATUS CUSBUnit::ChainConnectedUnits() {
  PAGED_CODE();
  if (m_ConnectedUnits == nullptr) return STATUS_UNSUCCESSFUL;
  ListNode* position = m_ConnectedUnits->GetHeadPosition();
  UnitInterface* previous = nullptr;
  UnitInterface* unit = nullptr;
  m_ConnectedUnits->GetNext(&position, &previous);
  while (m_ConnectedUnits->GetNext(&position, &unit)) {
    const ULONG type = unit->GetUnitType();
    if (IsChainedUnitType(type)) ReplaceFirstSourceId(unit, previous->GetUnitId());
    if (type != kUnitOutputTerminal) previous = unit;
  }
  return STATUS_SUCCESS;
}
