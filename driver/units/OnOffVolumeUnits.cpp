/*
 * Two per-channel value stores for units with a single source: an on/off store in nonpaged pool,
 * and a volume store in paged pool that also keeps a range. Each Init replaces the source id and
 * the value array together through ReplaceChannelValues. A type-change notification records the
 * terminal type index, which decides how many channels the supported-channel queries report.
 * Values are only cached here; Get and Set touch no device.
 */
#include "units/OnOffVolumeUnits.h"

#include "BuildProfile.h"
#include "common/CoreTrace.h"

namespace {

// Puts a zeroed array of one value per channel, and one more, in place of Values once
// InitSources has taken the unit's source; on a failure the unit keeps what it had.
template <typename Value, typename InitSources>
NTSTATUS ReplaceChannelValues(ULONG channelCount, POOL_TYPE pool, ULONG tag, InitSources initSources, Value** values) {
  // One slot beyond channelCount is allocated, and the 64-bit size keeps a huge count from
  // wrapping. For example, 2 channels of LONG need 12 bytes.
  const ULONGLONG bytes = (static_cast<ULONGLONG>(channelCount) + 1) * sizeof(Value);
  if (bytes > MAXULONG) return STATUS_INVALID_PARAMETER;
  auto* fresh = static_cast<Value*>(ExAllocatePoolWithTag(pool, static_cast<SIZE_T>(bytes), tag));
  if (fresh == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(fresh, static_cast<SIZE_T>(bytes));
  // Allocation comes first and the swap comes last, so a failure at either step leaves both the
  // source ids and the old array in place.
  const NTSTATUS status = initSources();
  if (!NT_SUCCESS(status)) {
    ExFreePool(fresh);
    return status;
  }
  if (*values != nullptr) ExFreePool(*values);
  *values = fresh;
  return STATUS_SUCCESS;
}

template <typename Value>
void FreeChannelValues(Value** values) {
  if (*values != nullptr) {
    ExFreePool(*values);
    *values = nullptr;
  }
}

}  // namespace

// Stream, speaker, HDMI and line terminals show every channel. Any other type shows at most two,
// so 6 channels report 2 and 1 channel reports 1.
ULONG VisibleChannelCount(ULONG channelCount, ULONG terminalTypeIndex) {
  switch (terminalTypeIndex) {
    case kTerminalStream:
    case kTerminalSpeaker:
    case kTerminalHdmi:
    case kTerminalLine:
      return channelCount;
    default:
      return channelCount < 2 ? channelCount : 2;
  }
}

// ---- COnOffBaseUnit ----

COnOffBaseUnit::COnOffBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode) : CBaseUnit(outer, unitId, typeCode) {}

COnOffBaseUnit::~COnOffBaseUnit() { FreeChannelValues(&m_Values); }

NTSTATUS COnOffBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_OnOffInterface)) return AnswerInterface(static_cast<OnOffInterface*>(this), out);
  if (IsEqualGUID(iid, IID_TypeChangeInterface)) return AnswerInterface(static_cast<TypeChangeInterface*>(this), out);
  return status;
}

// The channel count changes only after the array and source id are in place, so Get and Set never
// index past an array that failed to grow.
NTSTATUS COnOffBaseUnit::InitValues(ULONG sourceId, ULONG channelCount, ULONG tag) {
  const NTSTATUS status = ReplaceChannelValues(
      channelCount, NonPagedPoolNx, tag, [&] { return InitSourceIds(1, &sourceId); }, &m_Values);
  if (!NT_SUCCESS(status)) return status;
  m_ChannelCount = channelCount;
  return STATUS_SUCCESS;
}

NTSTATUS COnOffBaseUnit::Init(ULONG sourceId, ULONG channelCount) {
  PAGED_CODE();
  return InitValues(sourceId, channelCount, kTagMute);
}

NTSTATUS COnOffBaseUnit::GetOnOffValue(ULONG channel, UCHAR* value) {
  // Only channels below the count are reachable here, so these accessors never read or write the
  // extra slot at index m_ChannelCount.
  if (channel >= m_ChannelCount || value == nullptr) return STATUS_INVALID_PARAMETER;
  *value = m_Values[channel];
  return STATUS_SUCCESS;
}

NTSTATUS COnOffBaseUnit::SetOnOffValue(ULONG channel, UCHAR value) {
  if (channel >= m_ChannelCount) return STATUS_INVALID_PARAMETER;
  m_Values[channel] = value;
  return STATUS_SUCCESS;
}

NTSTATUS COnOffBaseUnit::GetNumOfSupportOnOffChannel(ULONG* count) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  *count = VisibleChannelCount(m_ChannelCount, m_TerminalTypeIndex);
  CoreTrace(TRACE_LEVEL_VERBOSE, KORVEL_BOOLEAN_BASE_UNIT_NAME "::GetNumOfSupportOnOffChannel: channels %u index %u",
            m_ChannelCount, m_TerminalTypeIndex);
  return STATUS_SUCCESS;
}

// The callback object is ignored; only the index is kept.
NTSTATUS COnOffBaseUnit::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT) {
  m_TerminalTypeIndex = terminalTypeIndex;
  CoreTrace(TRACE_LEVEL_VERBOSE, KORVEL_BOOLEAN_BASE_UNIT_NAME "::NotifyTypeChange: index %u", terminalTypeIndex);
  return STATUS_SUCCESS;
}

// ---- CVolumeBaseUnit ----

CVolumeBaseUnit::CVolumeBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode) : CBaseUnit(outer, unitId, typeCode) {}

CVolumeBaseUnit::~CVolumeBaseUnit() { FreeChannelValues(&m_Values); }

NTSTATUS CVolumeBaseUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_VolumeInterface)) return AnswerInterface(static_cast<VolumeInterface*>(this), out);
  if (IsEqualGUID(iid, IID_TypeChangeInterface)) return AnswerInterface(static_cast<TypeChangeInterface*>(this), out);
  return status;
}

// The range is stored as given, without checking that minimum, maximum and step agree.
NTSTATUS CVolumeBaseUnit::Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum, LONG step) {
  PAGED_CODE();
  const NTSTATUS status = ReplaceChannelValues(
      channelCount, PagedPool, kTagVolume, [&] { return InitSourceIds(1, &sourceId); }, &m_Values);
  if (!NT_SUCCESS(status)) return status;
  m_ChannelCount = channelCount;
  m_Maximum = maximum;
  m_Minimum = minimum;
  m_Step = step;
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeBaseUnit::GetVolumeValue(ULONG channel, LONG* value) {
  // Unlike the on/off store, channels 0 through m_ChannelCount are accepted here, which covers all
  // channelCount + 1 allocated slots.
  if (m_Values == nullptr || channel > m_ChannelCount || value == nullptr) return STATUS_INVALID_PARAMETER;
  *value = m_Values[channel];
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeBaseUnit::SetVolumeValue(ULONG channel, LONG value) {
  if (m_Values == nullptr || channel > m_ChannelCount) return STATUS_INVALID_PARAMETER;
  m_Values[channel] = value;
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeBaseUnit::GetVolumeRange(LONG* maximum, LONG* minimum, LONG* step) {
  if (maximum == nullptr || minimum == nullptr || step == nullptr) return STATUS_INVALID_PARAMETER;
  *maximum = m_Maximum;
  *minimum = m_Minimum;
  *step = m_Step;
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeBaseUnit::GetNumOfSupportVolumeChannel(ULONG* count) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  *count = VisibleChannelCount(m_ChannelCount, m_TerminalTypeIndex);
  return STATUS_SUCCESS;
}

NTSTATUS CVolumeBaseUnit::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT) {
  m_TerminalTypeIndex = terminalTypeIndex;
  CoreTrace(TRACE_LEVEL_VERBOSE, "CVolumeBaseUnit::NotifyTypeChange: index %u", terminalTypeIndex);
  return STATUS_SUCCESS;
}
