/*
 * Holds the id and type code every unit reports, plus an owned, pool-allocated copy of its source
 * ids. InitSourceIds replaces the ids as a whole, and GetSourceId reads them back by count.
 * Queries answer only IUnknown and UnitInterface. The lifecycle methods are successful no-ops that
 * derived units override.
 */
#include "units/BaseUnit.h"

CBaseUnit::CBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode)
    : CUnknown(outer), m_UnitId(unitId), m_TypeCode(typeCode) {}

CBaseUnit::~CBaseUnit() {
  if (m_SourceIds != nullptr) {
    ExFreePool(m_SourceIds);
    m_SourceIds = nullptr;
  }
}

// *out is cleared before any answer. An unknown iid returns STATUS_INVALID_PARAMETER, which
// derived queries take as the cue to try their own interfaces.
NTSTATUS CBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_UnitInterface)) {
    return AnswerInterface(static_cast<UnitInterface*>(this), out);
  }
  return STATUS_INVALID_PARAMETER;
}

ULONG CBaseUnit::GetUnitId() { return m_UnitId; }

ULONG CBaseUnit::GetUnitType() { return m_TypeCode; }

ULONG CBaseUnit::GetNumOfSourceId() { return m_SourceCount; }

NTSTATUS CBaseUnit::GetSourceId(ULONG* count, ULONG* ids) {
  if (count == nullptr || ids == nullptr) return STATUS_INVALID_PARAMETER;
  // *count is both input and output. It is clamped to the stored count, so with 3 ids and *count
  // 5, three ids are copied and *count becomes 3.
  if (*count > m_SourceCount) *count = m_SourceCount;
  for (ULONG i = 0; i < *count; ++i) ids[i] = m_SourceIds[i];
  return STATUS_SUCCESS;
}

NTSTATUS CBaseUnit::RestoreValues() { return STATUS_SUCCESS; }

NTSTATUS CBaseUnit::Update() { return STATUS_SUCCESS; }

NTSTATUS CBaseUnit::Start() { return STATUS_SUCCESS; }

NTSTATUS CBaseUnit::Stop() { return STATUS_SUCCESS; }

NTSTATUS CBaseUnit::InitSourceIds(ULONG count, const ULONG* ids) {
  PAGED_CODE();
  if (count > 0 && ids == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG* fresh = nullptr;
  if (count > 0) {
    const ULONGLONG bytes = static_cast<ULONGLONG>(count) * sizeof(ULONG);
    // The 64-bit product keeps a huge count from wrapping into a small allocation.
    if (bytes > MAXULONG) return STATUS_INVALID_PARAMETER;
    fresh = static_cast<ULONG*>(ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(bytes), kTagTopo));
    if (fresh == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(fresh, ids, static_cast<SIZE_T>(bytes));
  }
  // The old array goes only once the new one exists, so a failure keeps the unit as it was.
  if (m_SourceIds != nullptr) ExFreePool(m_SourceIds);
  m_SourceIds = fresh;
  // With count 0, the unit ends up with no array and zero sources.
  m_SourceCount = count;
  return STATUS_SUCCESS;
}

void CBaseUnit::SetFirstSourceId(ULONG id) {
  if (m_SourceCount > 0) m_SourceIds[0] = id;
}
