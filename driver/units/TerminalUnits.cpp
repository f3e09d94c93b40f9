/*
 * Keeps the terminal data of the input, output and stereo-mix units: the terminal type indices
 * with the current one, the jack records and a device-information record. InitTerminal allocates
 * both arrays and sets the sources before it frees the old data, so a failed init leaves the
 * previous state in place. The stereo-mix unit fills its own one-type, one-jack data from
 * InitSourceIds. It switches between a stereo-mix and an input-terminal identity, which changes
 * its type code, its source count and the interfaces it answers.
 */
#include "units/TerminalUnits.h"

#include "common/CoreTrace.h"

namespace {

// The single jack of a stereo mix: a stereo line-level connection inside the box, always present.
constexpr JackDescriptionRecord kStereoMixJack = {3, 0, 7, 14, 1, 1, 0, 1, 0};

// Returns null for zero entries or when the byte size exceeds MAXULONG. The size is computed in 64
// bits, so count * sizeof(T) cannot wrap first.
template <typename T>
T* AllocatePagedArray(ULONG count, ULONG tag) {
  const ULONGLONG bytes = static_cast<ULONGLONG>(count) * sizeof(T);
  if (count == 0 || bytes > MAXULONG) return nullptr;
  return static_cast<T*>(ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(bytes), tag));
}

// Takes the pointer by reference and nulls it, so a second call on the same member does nothing.
template <typename T>
void FreeArray(T*& block) {
  if (block != nullptr) {
    ExFreePool(block);
    block = nullptr;
  }
}

}  // namespace

// ---- CTerminalBaseUnit ----

CTerminalBaseUnit::CTerminalBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode)
    : CBaseUnit(outer, unitId, typeCode) {}

CTerminalBaseUnit::~CTerminalBaseUnit() { FreeTerminalData(); }

void CTerminalBaseUnit::FreeTerminalData() {
  FreeArray(m_TerminalTypes);
  FreeArray(m_Jacks);
}

NTSTATUS CTerminalBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_TerminalInterface)) return AnswerInterface(static_cast<TerminalInterface*>(this), out);
  return status;
}

// A null sourceId means no sources, as an input terminal has; otherwise there is exactly one.
// There must be between one and kMaxTerminalTypes types, and jacks may be null only when jackCount
// is 0.
NTSTATUS CTerminalBaseUnit::InitTerminal(const ULONG* sourceId, ULONG typeCount, const ULONG* types, ULONG jackCount,
                                         const JackDescriptionRecord* jacks) {
  PAGED_CODE();
  if (typeCount < 1 || typeCount > kMaxTerminalTypes || types == nullptr) return STATUS_INVALID_PARAMETER;
  if (jackCount != 0 && jacks == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG* newTypes = AllocatePagedArray<ULONG>(typeCount, kTagTerminal);
  JackDescriptionRecord* newJacks =
      jackCount != 0 ? AllocatePagedArray<JackDescriptionRecord>(jackCount, kTagTerminal) : nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  if (newTypes == nullptr || (jackCount != 0 && newJacks == nullptr)) status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) status = sourceId != nullptr ? InitSourceIds(1, sourceId) : InitSourceIds(0, nullptr);
  if (!NT_SUCCESS(status)) {
    FreeArray(newTypes);
    FreeArray(newJacks);
    return status;
  }
  // The old arrays are freed only now, after every step that can fail.
  FreeTerminalData();
  RtlCopyMemory(newTypes, types, typeCount * sizeof(ULONG));
  if (jackCount != 0) RtlCopyMemory(newJacks, jacks, static_cast<SIZE_T>(jackCount) * kJackRecordBytes);
  m_TerminalTypes = newTypes;
  m_TerminalTypeCount = typeCount;
  // The first listed type becomes current, so types {6, 8} start as 6.
  m_CurrentTerminalType = types[0];
  m_Jacks = newJacks;
  m_JackCount = jackCount;
  return STATUS_SUCCESS;
}

bool CTerminalBaseUnit::HoldsTerminalType(ULONG index) const {
  for (ULONG i = 0; i < m_TerminalTypeCount; ++i) {
    if (m_TerminalTypes[i] == index) return true;
  }
  return false;
}

NTSTATUS CTerminalBaseUnit::GetTerminalTypeCurrentValue(ULONG* index) {
  if (index == nullptr) return STATUS_INVALID_PARAMETER;
  *index = m_CurrentTerminalType;
  return STATUS_SUCCESS;
}

NTSTATUS CTerminalBaseUnit::GetTerminalTypeCount(ULONG* count) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  *count = m_TerminalTypeCount;
  return STATUS_SUCCESS;
}

NTSTATUS CTerminalBaseUnit::GetTerminalTypeValueArray(ULONG* indices) {
  if (indices == nullptr) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < m_TerminalTypeCount; ++i) indices[i] = m_TerminalTypes[i];
  return STATUS_SUCCESS;
}

// Unlike the output-pin-type unit, a change here sets no flag and notifies nobody.
NTSTATUS CTerminalBaseUnit::SetTerminalTypeValue(ULONG index) {
  if (m_TerminalTypeCount == 0 || !HoldsTerminalType(index)) return STATUS_INVALID_PARAMETER;
  m_CurrentTerminalType = index;
  return STATUS_SUCCESS;
}

NTSTATUS CTerminalBaseUnit::GetJackCount(ULONG* count, ULONG) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  *count = m_JackCount;
  return STATUS_SUCCESS;
}

// Copies the smaller of the caller's byte count and the stored records, so a short buffer gets a
// cut-off copy. With 2 jacks and bufferBytes one record plus 4, the first record and 4 bytes of
// the second are copied. The last argument is ignored.
NTSTATUS CTerminalBaseUnit::GetJackDescription(ULONG bufferBytes, JackDescriptionRecord* records, ULONG) {
  if (bufferBytes == 0 || records == nullptr || m_Jacks == nullptr || m_JackCount == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONGLONG available = static_cast<ULONGLONG>(m_JackCount) * kJackRecordBytes;
  const SIZE_T bytes = static_cast<SIZE_T>(bufferBytes < available ? bufferBytes : available);
  RtlCopyMemory(records, m_Jacks, bytes);
  return STATUS_SUCCESS;
}

NTSTATUS CTerminalBaseUnit::GetTerminalInfo(HalDeviceInfo* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  *info = m_TerminalInfo;
  return STATUS_SUCCESS;
}

NTSTATUS CTerminalBaseUnit::SetTerminalInfo(const HalDeviceInfo* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  m_TerminalInfo = *info;
  return STATUS_SUCCESS;
}

// ---- concrete terminals ----

NTSTATUS CInputTerminalUnit::Init(ULONG typeCount, const ULONG* types, ULONG jackCount,
                                  const JackDescriptionRecord* jacks) {
  PAGED_CODE();
  return InitTerminal(nullptr, typeCount, types, jackCount, jacks);
}

NTSTATUS COutputTerminalUnit::Init(ULONG sourceId, ULONG typeCount, const ULONG* types, ULONG jackCount,
                                   const JackDescriptionRecord* jacks) {
  PAGED_CODE();
  NTSTATUS status = InitTerminal(&sourceId, typeCount, types, jackCount, jacks);
  CoreTrace(TRACE_LEVEL_VERBOSE, "COutputTerminalUnit::Init: status 0x%08X", status);
  return status;
}

// ---- CStereoMixUnit ----

NTSTATUS CStereoMixUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  // While the unit is a stereo mix, TerminalInterface is refused with *out cleared, before the
  // base is asked. In input mode the base answers it.
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_TerminalInterface) && !m_IsInputTerminal) {
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = CTerminalBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status)) return status;
  // TerminalModeInterface is answered in either mode.
  if (IsEqualGUID(iid, IID_TerminalModeInterface)) {
    return AnswerInterface(static_cast<TerminalModeInterface*>(this), out);
  }
  return status;
}

// Replaces any terminal data with one stereo-mix type and the one fixed jack. Both are allocated
// before the base records the sources, so a failure changes nothing. count is saved so that
// SetAsInputTerminal(FALSE) can restore it.
NTSTATUS CStereoMixUnit::InitSourceIds(ULONG count, const ULONG* ids) {
  PAGED_CODE();
  const ULONG stereoMixType = kTerminalStereoMix;
  ULONG* types = AllocatePagedArray<ULONG>(1, kTagTerminal);
  JackDescriptionRecord* jack = AllocatePagedArray<JackDescriptionRecord>(1, kTagTerminal);
  if (types == nullptr || jack == nullptr) {
    FreeArray(types);
    FreeArray(jack);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = CBaseUnit::InitSourceIds(count, ids);
  if (!NT_SUCCESS(status)) {
    FreeArray(types);
    FreeArray(jack);
    return status;
  }
  FreeTerminalData();
  types[0] = stereoMixType;
  *jack = kStereoMixJack;
  m_TerminalTypes = types;
  m_TerminalTypeCount = 1;
  m_CurrentTerminalType = stereoMixType;
  m_Jacks = jack;
  m_JackCount = 1;
  m_SavedSourceCount = count;
  return STATUS_SUCCESS;
}

// Input mode sets type code 0 and zeroes m_SourceCount. Leaving it restores the count from the
// last InitSourceIds, so 2 sources come back as 2.
NTSTATUS CStereoMixUnit::SetAsInputTerminal(BOOLEAN on) {
  if (on) {
    m_TypeCode = kUnitInputTerminal;
    m_SourceCount = 0;
    m_IsInputTerminal = TRUE;
  } else {
    m_TypeCode = kUnitStereoMix;
    m_SourceCount = m_SavedSourceCount;
    m_IsInputTerminal = FALSE;
  }
  return STATUS_SUCCESS;
}
