// UAC2 selector, clock, mixer, extension, processing, effect and rate converter units; paged,
// PASSIVE_LEVEL.
#include "uac2/USB20Units.h"

#include "common/PoolHelpers.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "uac2/Uac2Requests.h"
#include "units/UsbTopologyUnits.h"

namespace {

// wValue for the clock source controls holds the selector in the high byte and channel 0 in the
// low byte. 0x0100 is the sampling frequency and 0x0200 the validity.
constexpr USHORT kSamplingFrequency = 0x0100;
constexpr USHORT kClockValidity = 0x0200;
constexpr ULONG kClockControlsOffset = 5;  // bmControls: frequency in bits 0-1, validity in 2-3
constexpr UCHAR kFrequencyControlBits = 0x03;
constexpr UCHAR kReadOnlyControl = 0x01;
constexpr USHORT kSelectorControl = 0x0100;
// One RANGE subrange holds MIN, MAX and RES as 4-byte values. The head read takes the 2-byte
// subrange count plus the first subrange.
constexpr ULONG kSubrangeBytes = 12;
constexpr ULONG kRangeHeadBytes = 2 + kSubrangeBytes;
// A request length is 16 bits, so GetSampleRates never asks for more than this.
constexpr ULONG kMaxRangeBytes = 0xFFFF;

const UacSelectorRequests kUac2SelectorRequests = {kSelectorControl, kUac2Cur, kUac2Cur, kTagUa20};
const UacPinLayout kUac2MixerLayouts[] = {
    {4, kUac2MixerUnit, kTagUa20},     {6, kUac2ExtensionUnit, kTagUa20},          {6, kUac2ProcessingUnit, kTagUa20},
    {0, kUac2EffectUnit, kTagUa20, 6}, {0, kUac2SampleRateConverter, kTagUa20, 4},
};

// A subtype of none of them takes the mixer's, whose descriptor check then refuses it.
const UacPinLayout& MixerLayout(UCHAR Subtype) {
  // A linear search by subtype; the constructor uses its result as the unit's layout.
  for (const UacPinLayout& layout : kUac2MixerLayouts) {
    if (layout.TypeCode == Subtype) {
      return layout;
    }
  }
  return kUac2MixerLayouts[0];
}

}  // namespace

// --- selector, mixer, extension, processing, effect, rate converter ---

CUSB20SelectorUnit::CUSB20SelectorUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10SelectorUnit(Outer, UnitId, kUac2SelectorRequests) {}

NTSTATUS CUSB20SelectorUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac2InitDescriptorUnit(this, Descriptor, kUac2SelectorUnit, Hal);
}

// The layout, and with it the expected subtype, is fixed at construction. InitDescriptor checks
// the descriptor against Layout().TypeCode.
CUSB20MixerUnit::CUSB20MixerUnit(PUNKNOWN Outer, ULONG UnitId, UCHAR Subtype)
    : CUSB10MixerUnit(Outer, UnitId, MixerLayout(Subtype)) {}

NTSTATUS CUSB20MixerUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac2InitDescriptorUnit(this, Descriptor, UCHAR(Layout().TypeCode), Hal);
}

// --- clock source ---

CUSB20ClockSourceUnit::CUSB20ClockSourceUnit(PUNKNOWN Outer, ULONG UnitId) : CUSBUnit(Outer) { m_UnitId = UnitId; }

NTSTATUS CUSB20ClockSourceUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return AnswerUnitInterface(CUSBUnit::NonDelegatingQueryInterface(Iid, Object),
                             static_cast<ClockSourceInterface*>(this), Iid, IID_ClockSourceInterface, Object);
}

NTSTATUS CUSB20ClockSourceUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = Uac2InitDescriptorUnit(this, Descriptor, kUac2ClockSource, Hal);
  if (NT_SUCCESS(status)) {
    status = InitClockSourceUnit(Hal);
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

// A clock source has no inputs and so no source ids. Its topology child takes the HAL's current
// unit count as its id and is initialised with this unit as owner.
NTSTATUS CUSB20ClockSourceUnit::InitClockSourceUnit(CAudioHal* Hal) {
  PAGED_CODE();
  m_Hal = Hal;
  m_UnitId = m_Descriptor[3];
  m_TypeCode = kUac2ClockSource;
  NTSTATUS status = InitSourceIds(0, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  IUnknown* owner = static_cast<ClockSourceInterface*>(this);
  status = AttachChildUnit(this, Hal, new (NonPagedPoolNx, kTagUa20) CUSBClockSourceUnit(nullptr, Hal->GetUnitCount()),
                           [&](CUSBClockSourceUnit* node) { return InitUsbClockSource(node, owner); });
  if (!NT_SUCCESS(status)) {
    HalTraceError("CUSB20ClockSourceUnit::InitClockSourceUnit clock %u: %x", m_UnitId, status);
  }
  return status;
}

// Asks for the count plus one subrange but uses only the first two bytes, a little-endian subrange
// count, so a 2-byte answer is enough. *Count is 0 on any failure.
NTSTATUS CUSB20ClockSourceUnit::ReadSubrangeCount(ULONG* Count) {
  UCHAR head[kRangeHeadBytes];
  ULONG length = sizeof(head);
  NTSTATUS status = Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Range, kSamplingFrequency, head, &length);
  if (NT_SUCCESS(status) && length < 2) {
    status = STATUS_UNSUCCESSFUL;
  }
  *Count = NT_SUCCESS(status) ? ULONG(head[0] | (head[1] << 8)) : 0;
  return status;
}

NTSTATUS CUSB20ClockSourceUnit::GetNumOfSampleRate(ULONG* Count) {
  PAGED_CODE();
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return ReadSubrangeCount(Count);
}

NTSTATUS CUSB20ClockSourceUnit::GetSampleRates(ULONG* Count, ULONG* Rates) {
  PAGED_CODE();
  if (Count == nullptr || Rates == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // *Count is the room in Rates on entry and the number of rates kept on return. Rates is zeroed
  // over the whole room first.
  const ULONG room = *Count;
  RtlZeroMemory(Rates, SIZE_T(room) * sizeof(ULONG));
  *Count = 0;
  ULONG subranges = 0;
  NTSTATUS status = ReadSubrangeCount(&subranges);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Room 8 with 3 subranges asks for 2 + 36 = 38 bytes. Room 8 with 20 subranges asks for 98 bytes
  // and so reads only the first 8.
  subranges = subranges < room ? subranges : room;
  ULONGLONG bytes = 2 + ULONGLONG(kSubrangeBytes) * subranges;
  bytes = bytes < kMaxRangeBytes ? bytes : kMaxRangeBytes;
  auto* answer = static_cast<UCHAR*>(AllocateZeroedPool(SIZE_T(bytes), NonPagedPoolNx, kTagUa20));
  if (answer == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG length = ULONG(bytes);
  status = Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Range, kSamplingFrequency, answer, &length);
  // Only subranges received whole are used: 30 bytes back give (30-2)/12 = 2.
  const ULONG whole = NT_SUCCESS(status) && length >= 2 ? (length - 2) / kSubrangeBytes : 0;
  ULONG kept = 0;
  for (ULONG i = 0; i < subranges && i < whole; ++i) {
    const UCHAR* subrange = answer + 2 + kSubrangeBytes * i;
    const ULONG minimum = Uac2U32(subrange);
    const ULONG maximum = Uac2U32(subrange + 4);
    const ULONG resolution = Uac2U32(subrange + 8);
    // Only discrete rates are listed. 48000-48000 with step 0 is kept, while a continuous range
    // such as 8000-96000 with step 1, or a zero rate, is skipped.
    if (minimum != maximum || resolution != 0 || maximum == 0) {
      HalTraceInfo("CUSB20ClockSourceUnit::GetSampleRates clock %u skips range %u-%u/%u", m_UnitId, minimum, maximum,
                   resolution);
      continue;
    }
    BOOLEAN listed = FALSE;
    // Duplicates are dropped, and rates keep the order in which they first appear.
    for (ULONG k = 0; k < kept; ++k) {
      listed = listed || Rates[k] == maximum;
    }
    if (!listed) {
      Rates[kept++] = maximum;
    }
  }
  FreeTaggedPool(answer);
  // The buffer is freed before a failed status returns. Rates may then already hold entries while
  // *Count stays 0.
  if (!NT_SUCCESS(status)) {
    return status;
  }
  kept = KeepOnlyTheRunningRate(Rates, kept);
  *Count = kept;
  // An empty list, for example from a device that offers only continuous ranges, returns
  // STATUS_UNSUCCESSFUL.
  return kept != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A clock whose frequency the host may only read can run at no other rate than the one it has,
// so a listed rate it does not run at would give formats that never open.
ULONG CUSB20ClockSourceUnit::KeepOnlyTheRunningRate(ULONG* Rates, ULONG Count) {
  PAGED_CODE();
  ULONG current = 0;
  // With a read-only frequency, a list of 44100 and 48000 and a running rate of 48000, the list
  // becomes just 48000 and the count 1. The list is unchanged when the frequency is settable, when
  // the current rate cannot be read, or when that rate is not listed.
  if (!FrequencyIsReadOnly() || !NT_SUCCESS(GetCurrentSampleRate(&current))) {
    return Count;
  }
  for (ULONG i = 0; i < Count; ++i) {
    if (Rates[i] == current) {
      RtlZeroMemory(Rates, SIZE_T(Count) * sizeof(ULONG));
      Rates[0] = current;
      return 1;
    }
  }
  return Count;
}

BOOLEAN CUSB20ClockSourceUnit::FrequencyIsReadOnly() const {
  // The frequency control's pair in bmControls equal to 01 means the host may only read it.
  return (m_Descriptor[kClockControlsOffset] & kFrequencyControlBits) == kReadOnlyControl;
}

// A class request to a read-only control is a protocol error: a clock whose frequency the host
// may only read runs at the rate it has, so the rate asked is taken when it is that one.
NTSTATUS CUSB20ClockSourceUnit::SetCurrentSampleRate(ULONG Rate) {
  PAGED_CODE();
  if (FrequencyIsReadOnly()) {
    ULONG current = 0;
    const NTSTATUS status = GetCurrentSampleRate(&current);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    if (current != Rate) {
      HalTraceError("CUSB20ClockSourceUnit::SetCurrentSampleRate clock %u runs at %u Hz, not %u", m_UnitId, current,
                    Rate);
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
  // The rate goes out as four little-endian bytes: 48000 (0x0000BB80) is sent as 80 BB 00 00.
  UCHAR bytes[4] = {UCHAR(Rate), UCHAR(Rate >> 8), UCHAR(Rate >> 16), UCHAR(Rate >> 24)};
  ULONG length = sizeof(bytes);
  return Uac2UnitRequest(m_Hal, m_UnitId, FALSE, kUac2Cur, kSamplingFrequency, bytes, &length);
}

NTSTATUS CUSB20ClockSourceUnit::GetCurrentSampleRate(ULONG* Rate) {
  PAGED_CODE();
  if (Rate == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR bytes[4];
  ULONG length = sizeof(bytes);
  NTSTATUS status = Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Cur, kSamplingFrequency, bytes, &length);
  // A rate needs all four bytes, so a shorter answer fails.
  if (NT_SUCCESS(status) && length < sizeof(bytes)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) {
    *Rate = Uac2U32(bytes);
  }
  return status;
}

NTSTATUS CUSB20ClockSourceUnit::IsClockValid(UCHAR* Valid) {
  PAGED_CODE();
  if (Valid == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG length = 1;
  NTSTATUS status = Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Cur, kClockValidity, Valid, &length);
  // Validity is a one-byte answer, and an empty answer fails.
  return NT_SUCCESS(status) && length < 1 ? STATUS_UNSUCCESSFUL : status;
}

// The descriptor unit has no rate list of its own; its topology unit keeps one.
NTSTATUS CUSB20ClockSourceUnit::Init(ULONG, const ULONG*) { return STATUS_NOT_IMPLEMENTED; }

// --- clock selector and multiplier ---

CUSB20ClockEntityUnit::CUSB20ClockEntityUnit(PUNKNOWN Outer, ULONG UnitId) : CUSBUnit(Outer) { m_UnitId = UnitId; }

NTSTATUS CUSB20ClockEntityUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  // A null descriptor, or one shorter than 3 bytes, gives subtype 0. That is rejected before any
  // further byte is read.
  const UCHAR subtype = Descriptor != nullptr && Descriptor[0] >= 3 ? Descriptor[2] : 0;
  if (subtype != kUac2ClockSelector && subtype != kUac2ClockMultiplier) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = Uac2InitDescriptorUnit(this, Descriptor, subtype, Hal);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_Hal = Hal;
  m_UnitId = m_Descriptor[3];
  m_TypeCode = subtype;
  if (subtype == kUac2ClockSelector) {
    // A selector lists its inputs starting at offset 4 (count, then ids). A multiplier has exactly
    // one source, at offset 4.
    return Uac1InitUnitSources(this, m_Descriptor, 4, kTagUa20);
  }
  const ULONG source = m_Descriptor[4];
  return InitSourceIds(1, &source);
}

NTSTATUS CUSB20ClockEntityUnit::GetUpstreamClock(ULONG* Id) {
  PAGED_CODE();
  const ULONG count = GetNumOfSourceId();
  if (Id == nullptr || count == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  // pin is 1-based, and the default of 1 means the first input.
  ULONG pin = 1;
  if (m_TypeCode == kUac2ClockSelector) {
    UCHAR selected = 0;
    ULONG length = 1;
    // A selector that cannot tell runs from its first input, as it does after reset.
    if (NT_SUCCESS(Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Cur, kSelectorControl, &selected, &length)) &&
        length == 1 && selected >= 1 && selected <= count) {
      pin = selected;
    }
  }
  ULONG ids[256] = {};
  ULONG listed = ARRAYSIZE(ids);
  NTSTATUS status = GetSourceId(&listed, ids);
  // A selector answering 2 gives ids[1]. A pin beyond the listed ids fails with
  // STATUS_UNSUCCESSFUL.
  if (!NT_SUCCESS(status) || listed < pin) {
    return STATUS_UNSUCCESSFUL;
  }
  *Id = ids[pin - 1];
  return STATUS_SUCCESS;
}
