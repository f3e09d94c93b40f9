/*
 * Keeps the in-memory state of five topology units: the selected input of a selector, the terminal
 * type of an output pin, the sample-rate list of a clock source, and the GUID, count and switch
 * byte of the value-array and device-specific units. Each unit answers its own interface only
 * after CBaseUnit's query fails, and each Init records its sources through InitSourceIds before it
 * replaces the unit's own data. The selector and output-pin-type units keep reference-counted
 * listener lists that are created during initialization. Listeners can therefore be added only
 * after InitSourceIds or Init has run, and a change of selection or of terminal type walks that
 * list in order.
 */
#include "units/OtherBaseUnits.h"

#include "units/TerminalUnits.h"

namespace {

// Shared by both GetNodeGuid methods, as CopyCount is by every plain ULONG getter: a null
// destination fails with STATUS_INVALID_PARAMETER and nothing is written.
NTSTATUS CopyGuid(const GUID& source, GUID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = source;
  return STATUS_SUCCESS;
}

NTSTATUS CopyCount(ULONG count, ULONG* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = count;
  return STATUS_SUCCESS;
}

}  // namespace

// ---- CSelectorBaseUnit ----

CSelectorBaseUnit::~CSelectorBaseUnit() { DestroyListenerList<SelectorInputInterface>(m_Listeners); }

// CBaseUnit is asked first, and its status is returned unchanged when it succeeds or when there is
// nowhere to write. Only then is IID_SelectorInterface matched, and any other IID keeps the base's
// failure.
NTSTATUS CSelectorBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_SelectorInterface)) return AnswerInterface(static_cast<SelectorInterface*>(this), out);
  return status;
}

NTSTATUS CSelectorBaseUnit::InitSourceIds(ULONG count, const ULONG* ids) {
  PAGED_CODE();
  // The list is made on the first call and kept on later ones; if it cannot be made, the source
  // IDs are not recorded.
  if (m_Listeners == nullptr) {
    m_Listeners = NewObjectList(kTagSelector);
    if (m_Listeners == nullptr) return STATUS_UNSUCCESSFUL;
  }
  return CBaseUnit::InitSourceIds(count, ids);
}

NTSTATUS CSelectorBaseUnit::GetSelectorValue(ULONG* input) { return CopyCount(m_CurrentInput, input); }

NTSTATUS CSelectorBaseUnit::GetNumOfSelectorInput(ULONG* count) { return CopyCount(m_SourceCount, count); }

// There are two passes over the listeners: the first warns each one with the new and old input,
// and the second applies the new one. A failing listener ends only its own pass, the input still
// changes and the call returns success. For example, moving from input 1 to 3 sends
// SelectorChanging(3, 1), then sets m_CurrentInput to 3, then sends SetSelectedInput(3).
NTSTATUS CSelectorBaseUnit::ChangeSelectedInput(ULONG input) {
  const ULONG oldInput = m_CurrentInput;
  // The count is read once, so both loops visit the same number of entries; with no list both
  // loops are skipped.
  const ULONG count = m_Listeners != nullptr ? m_Listeners->GetCount() : 0;
  PVOID payload = nullptr;
  for (ULONG i = 0; i < count && m_Listeners->GetAt(static_cast<LONG>(i), &payload); ++i) {
    if (!NT_SUCCESS(static_cast<SelectorInputInterface*>(payload)->SelectorChanging(input, oldInput))) break;
  }
  m_CurrentInput = input;
  for (ULONG i = 0; i < count && m_Listeners->GetAt(static_cast<LONG>(i), &payload); ++i) {
    if (!NT_SUCCESS(static_cast<SelectorInputInterface*>(payload)->SetSelectedInput(input))) break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CSelectorBaseUnit::SetSelectorValue(ULONG input) {
  // Inputs from 0 through m_SourceCount pass this check; with three sources, 3 is accepted and 4
  // is rejected.
  if (input > m_SourceCount) return STATUS_INVALID_PARAMETER;
  return ChangeSelectedInput(input);
}

NTSTATUS CSelectorBaseUnit::AddSelectorListener(SelectorInputInterface* listener) {
  // Fails with STATUS_UNSUCCESSFUL until InitSourceIds has created the list.
  return AppendListener(m_Listeners, listener);
}

// ---- COutputPinTypeBaseUnit ----

COutputPinTypeBaseUnit::~COutputPinTypeBaseUnit() {
  DestroyListenerList<TypeChangeInterface>(m_Listeners);
  if (m_TerminalTypes != nullptr) {
    ExFreePool(m_TerminalTypes);
    m_TerminalTypes = nullptr;
  }
}

NTSTATUS COutputPinTypeBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_OutputPinTypeInterface)) {
    return AnswerInterface(static_cast<OutputPinTypeInterface*>(this), out);
  }
  return status;
}

// Accepts one to five type indices. The new array and, on the first call, the listener list are
// obtained before any member changes, so an allocation failure leaves the unit as it was and frees
// only what this call made. A failure from InitSourceIds frees the new array but keeps the
// listener list already stored.
NTSTATUS COutputPinTypeBaseUnit::Init(ULONG sourceId, ULONG count, const ULONG* indices) {
  PAGED_CODE();
  if (count < 1 || count > 5 || indices == nullptr) return STATUS_INVALID_PARAMETER;
  auto* types = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), kTagTerminal));
  CObjectList* listeners = m_Listeners != nullptr ? m_Listeners : NewObjectList(kTagTerminal);
  if (types == nullptr || listeners == nullptr) {
    if (types != nullptr) ExFreePool(types);
    // The two differ only when the list was just created here, or when it is null, which
    // DestroyListenerList ignores.
    if (listeners != m_Listeners) DestroyListenerList<TypeChangeInterface>(listeners);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_Listeners = listeners;
  NTSTATUS status = InitSourceIds(1, &sourceId);
  if (!NT_SUCCESS(status)) {
    ExFreePool(types);
    return status;
  }
  // The old array is swapped out only after InitSourceIds succeeds, so a re-init does not leak it.
  // The first index becomes current: indices {1, 2} select type 1.
  RtlCopyMemory(types, indices, count * sizeof(ULONG));
  if (m_TerminalTypes != nullptr) ExFreePool(m_TerminalTypes);
  m_TerminalTypes = types;
  m_TerminalTypeCount = count;
  m_CurrentTerminalType = indices[0];
  return STATUS_SUCCESS;
}

bool COutputPinTypeBaseUnit::HoldsTerminalType(ULONG index) const {
  for (ULONG i = 0; i < m_TerminalTypeCount; ++i) {
    if (m_TerminalTypes[i] == index) return true;
  }
  return false;
}

NTSTATUS COutputPinTypeBaseUnit::GetTerminalTypeCurrentValue(ULONG* index) {
  return CopyCount(m_CurrentTerminalType, index);
}

NTSTATUS COutputPinTypeBaseUnit::GetTerminalTypeCount(ULONG* count) { return CopyCount(m_TerminalTypeCount, count); }

// Writes exactly m_TerminalTypeCount entries, so callers size the buffer from GetTerminalTypeCount
// first.
NTSTATUS COutputPinTypeBaseUnit::GetTerminalTypeValueArray(ULONG* indices) {
  if (indices == nullptr) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < m_TerminalTypeCount; ++i) indices[i] = m_TerminalTypes[i];
  return STATUS_SUCCESS;
}

void COutputPinTypeBaseUnit::NotifyListeners(ULONG index, PCALLBACK_OBJECT callbackObject) {
  const ULONG count = m_Listeners != nullptr ? m_Listeners->GetCount() : 0;
  PVOID payload = nullptr;
  for (ULONG i = 0; i < count && m_Listeners->GetAt(static_cast<LONG>(i), &payload); ++i) {
    if (!NT_SUCCESS(static_cast<TypeChangeInterface*>(payload)->NotifyTypeChange(index, callbackObject))) break;
  }
}

// Only an index held in the array is accepted. Choosing the current type again succeeds without
// setting the flag or notifying anyone. A real change sets m_TypeChanged, which stays 1 until
// ClearTypeChanged, and tells the listeners with no callback object.
NTSTATUS COutputPinTypeBaseUnit::SetTerminalTypeValue(ULONG index) {
  if (m_TerminalTypeCount == 0 || !HoldsTerminalType(index)) return STATUS_INVALID_PARAMETER;
  if (index == m_CurrentTerminalType) return STATUS_SUCCESS;
  m_CurrentTerminalType = index;
  m_TypeChanged = 1;
  NotifyListeners(index, nullptr);
  return STATUS_SUCCESS;
}

ULONG COutputPinTypeBaseUnit::IsTypeChanged() { return m_TypeChanged; }

NTSTATUS COutputPinTypeBaseUnit::ClearTypeChanged() {
  m_TypeChanged = 0;
  return STATUS_SUCCESS;
}

NTSTATUS COutputPinTypeBaseUnit::AddTypeListener(TypeChangeInterface* listener) {
  return AppendListener(m_Listeners, listener);
}

// ---- CClockSourceBaseUnit ----

CClockSourceBaseUnit::~CClockSourceBaseUnit() {
  if (m_Rates != nullptr) {
    ExFreePool(m_Rates);
    m_Rates = nullptr;
  }
}

NTSTATUS CClockSourceBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_ClockSourceInterface)) return AnswerInterface(static_cast<ClockSourceInterface*>(this), out);
  return status;
}

NTSTATUS CClockSourceBaseUnit::Init(ULONG count, const ULONG* rates) {
  PAGED_CODE();
  // At most kMaxClockRates rates are accepted; a null list and an over-long one both fail with
  // STATUS_INSUFFICIENT_RESOURCES.
  if (rates == nullptr || count > kMaxClockRates) return STATUS_INSUFFICIENT_RESOURCES;
  // An empty list still gets a one-slot block, so m_Rates is non-null after Init: count 0
  // allocates 4 bytes and count 3 allocates 12. Zeroing below covers that slot.
  const SIZE_T bytes = (count != 0 ? count : 1) * sizeof(ULONG);
  auto* copy = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagClock));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The clock source records no source IDs.
  NTSTATUS status = InitSourceIds(0, nullptr);
  if (!NT_SUCCESS(status)) {
    ExFreePool(copy);
    return status;
  }
  RtlZeroMemory(copy, bytes);
  RtlCopyMemory(copy, rates, count * sizeof(ULONG));
  if (m_Rates != nullptr) ExFreePool(m_Rates);
  m_Rates = copy;
  m_RateCount = count;
  return STATUS_SUCCESS;
}

NTSTATUS CClockSourceBaseUnit::GetSampleRates(ULONG* count, ULONG* rates) {
  // On entry *count is the caller's capacity, and on return it is the number written. With 4 rates
  // stored, a capacity of 3 fails and a capacity of 8 returns 4.
  if (count == nullptr || rates == nullptr || m_RateCount > *count) return STATUS_INVALID_PARAMETER;
  *count = m_RateCount;
  for (ULONG i = 0; i < m_RateCount; ++i) rates[i] = m_Rates[i];
  return STATUS_SUCCESS;
}

NTSTATUS CClockSourceBaseUnit::GetNumOfSampleRate(ULONG* count) { return CopyCount(m_RateCount, count); }

NTSTATUS CClockSourceBaseUnit::SetCurrentSampleRate(ULONG rate) {
  // Any rate is stored, whether or not it is in m_Rates.
  m_CurrentRate = rate;
  return STATUS_SUCCESS;
}

NTSTATUS CClockSourceBaseUnit::GetCurrentSampleRate(ULONG* rate) { return CopyCount(m_CurrentRate, rate); }

NTSTATUS CClockSourceBaseUnit::IsClockValid(UCHAR* valid) {
  if (valid == nullptr) return STATUS_INVALID_PARAMETER;
  *valid = 1;
  return STATUS_SUCCESS;
}

// ---- CValueArrayBaseUnit ----

NTSTATUS CValueArrayBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_ValueArrayInterface)) return AnswerInterface(static_cast<ValueArrayInterface*>(this), out);
  return status;
}

NTSTATUS CValueArrayBaseUnit::GetNodeGuid(GUID* guid) { return CopyGuid(m_NodeGuid, guid); }

NTSTATUS CValueArrayBaseUnit::GetValueCount(ULONG* count) { return CopyCount(m_ValueCount, count); }

NTSTATUS CValueArrayBaseUnit::GetValues(ULONG, ULONG, LONG*) { return STATUS_INVALID_PARAMETER; }

NTSTATUS CValueArrayBaseUnit::SetValues(ULONG, ULONG, const LONG*) { return STATUS_INVALID_PARAMETER; }

NTSTATUS CValueArrayBaseUnit::ValueAccess(ULONG, ULONG*, ULONG*, ULONG*) { return STATUS_INVALID_PARAMETER; }

// Records the single source; this Init sets neither m_NodeGuid nor m_ValueCount, and the
// device-specific Init below does the same.
NTSTATUS CValueArrayBaseUnit::Init(ULONG sourceId) { return InitSourceIds(1, &sourceId); }

// ---- CDevSpecificBaseUnit ----

NTSTATUS CDevSpecificBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_DevSpecificInterface)) return AnswerInterface(static_cast<DevSpecificInterface*>(this), out);
  return status;
}

NTSTATUS CDevSpecificBaseUnit::GetNodeGuid(GUID* guid) { return CopyGuid(m_NodeGuid, guid); }

NTSTATUS CDevSpecificBaseUnit::GetValueCount(ULONG* count) { return CopyCount(m_ValueCount, count); }

NTSTATUS CDevSpecificBaseUnit::SetSwitchValue(UCHAR value) {
  m_SwitchValue = value;
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CDevSpecificBaseUnit::GetSwitchValue(UCHAR* value) {
  // A null pointer fails here with STATUS_UNSUCCESSFUL rather than STATUS_INVALID_PARAMETER.
  if (value == nullptr) return STATUS_UNSUCCESSFUL;
  *value = m_SwitchValue;
  return STATUS_SUCCESS;
}

NTSTATUS CDevSpecificBaseUnit::GetParamValue(ULONG, ULONG, LONG*) { return STATUS_INVALID_PARAMETER; }

NTSTATUS CDevSpecificBaseUnit::SetParamValue(ULONG, ULONG, const LONG*) { return STATUS_INVALID_PARAMETER; }

NTSTATUS CDevSpecificBaseUnit::GetParamRange(ULONG, ULONG*, ULONG*, ULONG*) { return STATUS_INVALID_PARAMETER; }

NTSTATUS CDevSpecificBaseUnit::Init(ULONG sourceId) { return InitSourceIds(1, &sourceId); }
