// The device-specific nodes: KSPROPERTY_AUDIO_DEV_SPECIFIC and the private node sets, handed to
// the handler of the node's unit type. Every size a caller sends is checked in 64 bits before a
// unit sees it; the units check their own ranges again. PASSIVE_LEVEL, paged.
#include "miniport/MiniportHelpers.h"
#include "miniport/MiniportIds.h"
#include "miniport/TopoMiniport.h"
#include "miniport/TopoProperties.h"
#include "miniport/TopoRequest.h"
#include "interfaces/UnitTypes.h"

using namespace miniport;

namespace topo {
namespace {

constexpr ULONG kWord = sizeof(ULONG);
constexpr ULONG kGuidBytes = sizeof(GUID);
// The three 32-bit words of a range reply, filled by the unit's range call in argument order.
constexpr ULONG kRangeBytes = 3 * sizeof(ULONG);
// The {Size, Count} header before the items of a list reply or a value-array instance.
constexpr ULONG kListHeaderBytes = 2 * sizeof(ULONG);
constexpr ULONG kAccessGetSetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessSetBasic = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// {BAE3AD68-0CB6-4A9A-94B5-0BB628C41D7A}: the member of a device-specific volume's range.
constexpr GUID kVolumeRangeMember = {0xBAE3AD68, 0x0CB6, 0x4A9A, {0x94, 0xB5, 0x0B, 0xB6, 0x28, 0xC4, 0x1D, 0x7A}};
// The kind-GUID sets of the type-15 and type-19 nodes.
constexpr GUID kType15KindSet = {0x97491449, 0xE534, 0x4A7E, {0xB1, 0x4F, 0x94, 0x1B, 0x20, 0x7D, 0x58, 0x6D}};
constexpr GUID kType19KindSet = {0xFDA49636, 0xC86D, 0x4E91, {0xA7, 0x07, 0xA1, 0x25, 0x2E, 0x3F, 0x19, 0xE6}};

#define DEVSPECIFIC_TRACE(...) MINIPORT_TRACE(TRACE_LEVEL_INFORMATION, __VA_ARGS__)

// Every handler checks for this audio property first, because it takes a different path from the
// private node sets.
bool IsDevSpecific(PPCPROPERTY_REQUEST request) {
  return IsProperty(request, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC);
}

// The size is compared as 64 bits, so a length computed by ListBytes never wraps before the check.
bool ValueHolds(PPCPROPERTY_REQUEST request, ULONG64 bytes) {
  return request->Value != nullptr && request->ValueSize >= bytes;
}

bool InstanceHolds(PPCPROPERTY_REQUEST request, ULONG64 bytes) {
  return request->Instance != nullptr && request->InstanceSize >= bytes;
}

// Reads the buffer's first 4 bytes as one word. Every caller checks ValueHolds(request, kWord)
// first.
ULONG& ValueWord(PPCPROPERTY_REQUEST request) { return *static_cast<PULONG>(request->Value); }

const ULONG* InstanceWords(PPCPROPERTY_REQUEST request) { return static_cast<const ULONG*>(request->Instance); }

// Computed in 64 bits. For example, a count of 0xFFFFFFFF gives 0x400000004 bytes, which would
// wrap to 4 in 32 bits and pass a one-word size check.
ULONG64 ListBytes(ULONG count) { return kListHeaderBytes + ULONG64(kWord) * count; }

// Tests start <= total - count only after count <= total, so start + count is never formed and
// cannot wrap. Example: total 10, start 8, count 3 gives 3 <= 10 but 8 > 7, so the range is
// refused.
bool RangeFits(ULONG start, ULONG count, ULONG total) { return count <= total && start <= total - count; }

// A GET that answers one word: a size query gets the size, a short buffer a refusal.
NTSTATUS ReplyULong(PPCPROPERTY_REQUEST request, ULONG value) {
  if (request->Verb != KSPROPERTY_TYPE_GET) {
    return STATUS_INVALID_PARAMETER;
  }
  // A zero-length buffer is a size query. The needed size goes back with STATUS_BUFFER_OVERFLOW
  // and nothing is written.
  if (request->ValueSize == 0) {
    request->ValueSize = kWord;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (!ValueHolds(request, kWord)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ValueWord(request) = value;
  request->ValueSize = kWord;
  return STATUS_SUCCESS;
}

// A GET that answers {Size, Count, items[Count]}.
NTSTATUS ReplyULongList(PPCPROPERTY_REQUEST request, const ULONG* items, ULONG count) {
  if (request->Verb != KSPROPERTY_TYPE_GET) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG64 needed = ListBytes(count);
  // A reply larger than 4 GB could not be reported in the 32-bit ValueSize, so it is refused.
  if (needed > MAXULONG) {
    return STATUS_INVALID_PARAMETER;
  }
  if (request->ValueSize == 0) {
    request->ValueSize = static_cast<ULONG>(needed);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (!ValueHolds(request, needed)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  PULONG out = static_cast<PULONG>(request->Value);
  // Size counts the header too. For example, three items give 8 + 12 = 20 in both out[0] and
  // ValueSize.
  out[0] = static_cast<ULONG>(needed);
  out[1] = count;
  // With count 0 the copy is skipped, so items may be null. SetOutputPinTypeHandler passes null
  // when the unit reports no types.
  if (count != 0) {
    RtlCopyMemory(out + 2, items, ULONG64(kWord) * count);
  }
  request->ValueSize = static_cast<ULONG>(needed);
  return STATUS_SUCCESS;
}

// Basic support of a device-specific node: access flags, then the description, then the
// members the caller's buffer has room for. WriteMembers fills what follows the header.
struct BasicSupportShape {
  // Access flags reported in every tier of the reply.
  ULONG Access;
  // Bytes of the complete reply: description, members header and member. It equals
  // sizeof(KSPROPERTY_DESCRIPTION) for a node that has no members.
  ULONG FullSize;
  // The VT_ code placed in the description's PropTypeSet.Id.
  ULONG ValueType;
};

template <typename WriteMembers>
NTSTATUS DescribeBasicSupport(PPCPROPERTY_REQUEST request, const BasicSupportShape& shape, WriteMembers writeMembers) {
  if (!ValueHolds(request, kWord)) {
    request->ValueSize = shape.FullSize;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    ValueWord(request) = shape.Access;
    request->ValueSize = kWord;
    return STATUS_SUCCESS;
  }
  auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
  description->AccessFlags = shape.Access;
  description->DescriptionSize = shape.FullSize;
  description->PropTypeSet.Set = KSPROPTYPESETID_General;
  description->PropTypeSet.Id = shape.ValueType;
  description->PropTypeSet.Flags = 0;
  // Raised to 1 only after writeMembers succeeds, so a partial or failed reply never claims a
  // members list.
  description->MembersListCount = 0;
  description->Reserved = 0;
  // A shape whose FullSize is the bare description always stops here, so its writeMembers is never
  // called.
  if (shape.FullSize <= sizeof(KSPROPERTY_DESCRIPTION) || request->ValueSize < shape.FullSize) {
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  // The members header sits directly after the description, and the member data directly after
  // that header.
  auto* members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
  const NTSTATUS status = writeMembers(members);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  description->MembersListCount = 1;
  request->ValueSize = shape.FullSize;
  return STATUS_SUCCESS;
}

// Writes a single unsigned range member, minimum to maximum.
NTSTATUS WriteUnsignedBounds(PKSPROPERTY_MEMBERSHEADER members, ULONG minimum, ULONG maximum) {
  members->MembersFlags = KSPROPERTY_MEMBER_RANGES;
  members->MembersSize = sizeof(KSPROPERTY_BOUNDS_LONG);
  members->MembersCount = 1;
  members->Flags = 0;
  auto* bounds = reinterpret_cast<PKSPROPERTY_BOUNDS_LONG>(members + 1);
  bounds->UnsignedMinimum = minimum;
  bounds->UnsignedMaximum = maximum;
  return STATUS_SUCCESS;
}

constexpr ULONG kBoundsBasicSupportSize =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_BOUNDS_LONG);

// The 36-byte range member of a device-specific volume.
struct VolumeRangeMember {
  ULONG Size;
  GUID Member;
  ULONG ValuesSize;
  LONG Maximum;
  LONG Minimum;
  LONG Resolution;
};
// 4 + 16 + 4 + 3 × 4 = 36. kVolumeBasicSupportSize counts on this matching the bytes the volume
// lambda writes.
static_assert(sizeof(VolumeRangeMember) == 36);
constexpr ULONG kVolumeBasicSupportSize =
    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(VolumeRangeMember);

// Holds a unit interface for the length of one request.
template <typename Interface>
class HeldInterface {
 public:
  // m_Interface is declared before m_Status, so its nullptr initializer runs before QueryUnit
  // writes through &m_Interface. Reversing the declarations would let the initializer overwrite
  // the queried pointer.
  HeldInterface(UnitInterface* unit, REFIID iid) : m_Status(QueryUnit(unit, iid, &m_Interface)) {}
  // Releases the interface on whichever return path the handler takes.
  ~HeldInterface() { ReleaseAndClear(m_Interface); }
  // Copying is disabled so that the one held reference is released only once.
  HeldInterface(const HeldInterface&) = delete;
  HeldInterface& operator=(const HeldInterface&) = delete;

  // Callers check this before the first use of operator->.
  NTSTATUS Status() const { return m_Status; }
  Interface* operator->() const { return m_Interface; }

 private:
  Interface* m_Interface = nullptr;
  NTSTATUS m_Status;
};

// {u32 start, u32 count, i32 values[count]} as the instance of a value-array write.
NTSTATUS CheckedValueWrite(PPCPROPERTY_REQUEST request, ULONG total, ULONG* start, ULONG* count) {
  // Needs the header plus at least one value. A zero count is then always refused by the exact
  // size check below, because 8 never equals an instance of 12 or more bytes.
  if (!InstanceHolds(request, 3 * kWord)) {
    return STATUS_INVALID_PARAMETER;
  }
  *start = InstanceWords(request)[0];
  *count = InstanceWords(request)[1];
  // The instance must be exactly the header plus count values. For example, start 2, count 3 needs
  // 20 bytes and a total of at least 5.
  if (request->InstanceSize != ListBytes(*count) || !RangeFits(*start, *count, total)) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// {u32 start, u32 count} as the instance of a value-array read, answered with {Size, Count, values}.
template <typename ReadValues>
NTSTATUS ReplyValueRead(PPCPROPERTY_REQUEST request, ULONG total, ReadValues readValues) {
  if (!InstanceHolds(request, 2 * kWord)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG start = InstanceWords(request)[0];
  const ULONG count = InstanceWords(request)[1];
  const ULONG64 needed = ListBytes(count);
  // There is no size query here: the buffer must already hold the whole reply, for example 8 + 4 ×
  // 4 = 24 bytes for a count of 4.
  if (needed > MAXULONG || !ValueHolds(request, needed) || !RangeFits(start, count, total)) {
    return STATUS_INVALID_PARAMETER;
  }
  PULONG out = static_cast<PULONG>(request->Value);
  // Values go in after the header. The header and ValueSize are written only when the unit
  // succeeds, so a failed read leaves ValueSize as the caller sent it.
  const NTSTATUS status = readValues(start, count, reinterpret_cast<PLONG>(out + 2));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  out[0] = static_cast<ULONG>(needed);
  out[1] = count;
  request->ValueSize = static_cast<ULONG>(needed);
  return STATUS_SUCCESS;
}

template <typename ReadRange>
NTSTATUS ReplyValueRange(PPCPROPERTY_REQUEST request, ReadRange readRange) {
  // The index is the first instance word and is handed to the unit unchecked. The reply is the
  // three range words.
  if (!InstanceHolds(request, kWord) || !ValueHolds(request, kRangeBytes)) {
    return STATUS_INVALID_PARAMETER;
  }
  PULONG out = static_cast<PULONG>(request->Value);
  const NTSTATUS status = readRange(InstanceWords(request)[0], out, out + 1, out + 2);
  if (NT_SUCCESS(status)) {
    request->ValueSize = kRangeBytes;
  }
  return status;
}

template <typename Interface>
NTSTATUS ReplyNodeGuid(PPCPROPERTY_REQUEST request, Interface& unit) {
  if (!ValueHolds(request, kGuidBytes)) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = unit->GetNodeGuid(static_cast<GUID*>(request->Value));
  if (NT_SUCCESS(status)) {
    request->ValueSize = kGuidBytes;
  }
  return status;
}

// A device-specific word both ways: Get(word) answers a GET in place, Set(word) takes a SET;
// basic support is not offered.
template <typename Get, typename Set>
NTSTATUS ReplyControlWord(PPCPROPERTY_REQUEST request, Get get, Set set) {
  if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    return STATUS_NOT_SUPPORTED;
  }
  // Both GET and SET need a whole word. Any other verb passes this check and then ends as
  // STATUS_INVALID_PARAMETER.
  if (!ValueHolds(request, kWord)) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (request->Verb == KSPROPERTY_TYPE_SET) {
    status = set(ValueWord(request));
  } else if (request->Verb == KSPROPERTY_TYPE_GET) {
    status = get(ValueWord(request));
  }
  if (NT_SUCCESS(status)) {
    request->ValueSize = kWord;
  }
  return status;
}

// Has no verb check. Both callers reach it only on GET.
NTSTATUS ReplyValueCount(PPCPROPERTY_REQUEST request, ULONG count) {
  if (!ValueHolds(request, kWord)) {
    return STATUS_INVALID_PARAMETER;
  }
  ValueWord(request) = count;
  request->ValueSize = kWord;
  return STATUS_SUCCESS;
}

// GET and SET take the channel from the first instance word and a signed 32-bit value. Basic
// support describes one volume range member.
NTSTATUS DevSpecificVolumeHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  HeldInterface<VolumeInterface> volume(unit, IID_VolumeInterface);
  if (!NT_SUCCESS(volume.Status())) {
    return volume.Status();
  }
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  switch (request->Verb) {
    case KSPROPERTY_TYPE_GET:
    case KSPROPERTY_TYPE_SET: {
      if (!InstanceHolds(request, kWord) || !ValueHolds(request, kWord)) {
        return STATUS_INVALID_PARAMETER;
      }
      const ULONG channel = InstanceWords(request)[0];
      auto* value = static_cast<PLONG>(request->Value);
      // A SET passes the caller's value unchanged, and the unit bounds both channel and value.
      status = request->Verb == KSPROPERTY_TYPE_GET ? volume->GetVolumeValue(channel, value)
                                                    : volume->SetVolumeValue(channel, *value);
      if (NT_SUCCESS(status)) {
        request->ValueSize = kWord;
      }
      return status;
    }
    case KSPROPERTY_TYPE_BASICSUPPORT: {
      ULONG channels = 0;
      status = volume->GetNumOfSupportVolumeChannel(&channels);
      if (!NT_SUCCESS(status)) {
        return status;
      }
      // FullSize is 36 bytes of range member after the description and header. A smaller buffer
      // gets only the flags or the bare description.
      return DescribeBasicSupport(request, {kAccessGetSetBasic, kVolumeBasicSupportSize, VT_I4},
                                  [&](PKSPROPERTY_MEMBERSHEADER members) {
                                    auto* member = reinterpret_cast<VolumeRangeMember*>(members + 1);
                                    const NTSTATUS rangeStatus =
                                        volume->GetVolumeRange(&member->Maximum, &member->Minimum, &member->Resolution);
                                    if (!NT_SUCCESS(rangeStatus)) {
                                      return rangeStatus;
                                    }
                                    members->MembersFlags = KSPROPERTY_MEMBER_VALUES;
                                    members->MembersSize = sizeof(VolumeRangeMember);
                                    members->MembersCount = 1;
                                    members->Flags = 0;
                                    member->Size = sizeof(VolumeRangeMember);
                                    member->Member = kVolumeRangeMember;
                                    member->ValuesSize = kRangeBytes;
                                    return STATUS_SUCCESS;
                                  });
    }
    default:
      return status;
  }
}

NTSTATUS DevSpecificOnOffHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  HeldInterface<OnOffInterface> onOff(unit, IID_OnOffInterface);
  if (!NT_SUCCESS(onOff.Status())) {
    return onOff.Status();
  }
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  switch (request->Verb) {
    case KSPROPERTY_TYPE_GET:
      if (!ValueHolds(request, kWord)) {
        return STATUS_INVALID_PARAMETER;
      }
      // The unit writes one byte into this word, so zeroing it first makes the reply an exact 0 or
      // 1.
      ValueWord(request) = 0;
      status = onOff->GetOnOffValue(0, static_cast<PUCHAR>(request->Value));
      break;
    case KSPROPERTY_TYPE_SET:
      if (!ValueHolds(request, kWord)) {
        return STATUS_INVALID_PARAMETER;
      }
      // Any nonzero word becomes TRUE. Only channel 0 is reachable through this node.
      status = onOff->SetOnOffValue(0, ValueWord(request) != 0);
      break;
    case KSPROPERTY_TYPE_BASICSUPPORT:
      // FullSize is the bare description, so no members are written and the lambda never runs.
      return DescribeBasicSupport(request, {kAccessGetSetBasic, sizeof(KSPROPERTY_DESCRIPTION), VT_BOOL},
                                  [](PKSPROPERTY_MEMBERSHEADER) { return STATUS_SUCCESS; });
    default:
      return status;
  }
  if (NT_SUCCESS(status)) {
    request->ValueSize = kWord;
  }
  return status;
}

// Types 15 and 19: one 32-bit control behind KSPROPERTY_AUDIO_DEV_SPECIFIC.
NTSTATUS ULongControlHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit, REFIID iid, const GUID& kindSet) {
  // A request in neither the audio set nor the node's kind set gets STATUS_UNSUCCESSFUL. The same
  // request to ValueArrayExHandler gets the same code, while SetOutputPinTypeHandler and
  // LongValueArrayHandler return STATUS_INVALID_PARAMETER.
  if (!IsPropertySet(request, KSPROPSETID_Audio) && !IsPropertySet(request, kindSet)) {
    return STATUS_UNSUCCESSFUL;
  }
  HeldInterface<ULongControlInterface> control(unit, iid);
  if (!NT_SUCCESS(control.Status())) {
    return control.Status();
  }
  // Kind-set requests succeed without any work once the unit's interface has been obtained.
  if (!IsDevSpecific(request)) {
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = ReplyControlWord(
      request, [&](ULONG& word) { return control->GetControlValue(&word); },
      [&](ULONG& word) { return control->SetControlValue(word); });
  // Every success code from the unit leaves as STATUS_SUCCESS.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS Type15Handler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  return ULongControlHandler(request, unit, IID_Type15ControlInterface, kType15KindSet);
}

NTSTATUS Type19Handler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  return ULongControlHandler(request, unit, IID_Type19ControlInterface, kType19KindSet);
}

// The switch is the word's low byte.
NTSTATUS ValueArrayExDevSpecific(PPCPROPERTY_REQUEST request, HeldInterface<DevSpecificInterface>& unit) {
  const NTSTATUS status = ReplyControlWord(
      request,
      [&](ULONG& word) {
        word = 0;
        return unit->GetSwitchValue(reinterpret_cast<PUCHAR>(&word));
      },
      [&](ULONG& word) { return unit->SetSwitchValue(static_cast<UCHAR>(word & 0xFF)); });
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS ValueArrayExSetRequest(PPCPROPERTY_REQUEST request, HeldInterface<DevSpecificInterface>& unit, ULONG total) {
  if (request->Verb == KSPROPERTY_TYPE_SET) {
    // Only property 4 of the set is writable: values are taken from the instance after its {start,
    // count} header.
    if (request->PropertyItem->Id != 4) {
      return STATUS_INVALID_PARAMETER;
    }
    ULONG start = 0;
    ULONG count = 0;
    const NTSTATUS status = CheckedValueWrite(request, total, &start, &count);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    return unit->SetParamValue(start, count, reinterpret_cast<const LONG*>(InstanceWords(request) + 2));
  }
  if (request->Verb != KSPROPERTY_TYPE_GET) {
    return STATUS_INVALID_PARAMETER;
  }
  // GET: 1 is the node GUID, 2 the value count, 3 one parameter's range, 4 a run of values.
  switch (request->PropertyItem->Id) {
    case 1:
      return ReplyNodeGuid(request, unit);
    case 2:
      return ReplyValueCount(request, total);
    case 3:
      return ReplyValueRange(
          request, [&](ULONG index, PULONG a, PULONG b, PULONG c) { return unit->GetParamRange(index, a, b, c); });
    case 4:
      return ReplyValueRead(
          request, total, [&](ULONG start, ULONG count, PLONG out) { return unit->GetParamValue(start, count, out); });
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS ValueArrayExHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  if (!IsPropertySet(request, KSPROPSETID_Audio) && !IsPropertySet(request, ValueArrayExSet)) {
    return STATUS_UNSUCCESSFUL;
  }
  HeldInterface<DevSpecificInterface> valueArray(unit, IID_DevSpecificInterface);
  if (!NT_SUCCESS(valueArray.Status())) {
    return valueArray.Status();
  }
  ULONG total = 0;
  // The count is read before any dispatch, so every request, device-specific ones included, fails
  // when GetValueCount fails.
  NTSTATUS status = valueArray->GetValueCount(&total);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (IsDevSpecific(request)) {
    return ValueArrayExDevSpecific(request, valueArray);
  }
  // Audio-set properties other than device-specific pass the first check, so they are refused
  // here.
  if (!IsPropertySet(request, ValueArrayExSet)) {
    return STATUS_INVALID_PARAMETER;
  }
  return ValueArrayExSetRequest(request, valueArray, total);
}

NTSTATUS Type26Handler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  if (!IsPropertySet(request, Type26Set)) {
    return STATUS_UNSUCCESSFUL;
  }
  HeldInterface<Type26ControlInterface> control(unit, IID_Type26ControlInterface);
  if (!NT_SUCCESS(control.Status())) {
    return control.Status();
  }
  // Requests for other properties in the set succeed without touching the unit.
  if (request->PropertyItem->Id != 1) {
    return STATUS_SUCCESS;
  }
  return ReplyControlWord(
      request, [&](ULONG& word) { return control->GetValue(&word); },
      [&](ULONG& word) { return control->SetValue(&word); });
}

// A node whose unit has no device-specific control: sets are accepted and dropped.
NTSTATUS DevSpecificDefaultHandler(PPCPROPERTY_REQUEST request, UnitInterface*) {
  switch (request->Verb) {
    case KSPROPERTY_TYPE_SET:
      if (!ValueHolds(request, kWord)) {
        return STATUS_INVALID_PARAMETER;
      }
      request->ValueSize = kWord;
      return STATUS_SUCCESS;
    case KSPROPERTY_TYPE_BASICSUPPORT:
      return DescribeBasicSupport(
          request, {kAccessSetBasic, kBoundsBasicSupportSize, VT_UI4},
          [](PKSPROPERTY_MEMBERSHEADER members) { return WriteUnsignedBounds(members, 0, MAXULONG); });
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS SetOutputPinType(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  return CTopoMiniport::SetOutputPinTypeHandler(request, unit);
}

NTSTATUS OutputSelector(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  return CTopoMiniport::OutputSelectorHandler(request, unit);
}

NTSTATUS LongValueArray(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  return CTopoMiniport::LongValueArrayHandler(request, unit);
}

using DevSpecificHandler = NTSTATUS (*)(PPCPROPERTY_REQUEST, UnitInterface*);

// unit type, handler; any type not listed goes to the default handler
struct DevSpecificRow {
  ULONG UnitType;
  DevSpecificHandler Handler;
};
// Searched in order, so if a type were listed twice the first row would win.
const DevSpecificRow kDevSpecificRows[] = {
    {kUnitVolumeKind, DevSpecificVolumeHandler},
    {kUnitOutputPinType, SetOutputPinType},
    {kUnitControl15, Type15Handler},
    {kUnitOutputSelector, OutputSelector},
    {kUnitSwitch18, DevSpecificOnOffHandler},
    {kUnitControl19, Type19Handler},
    {kUnitValueArray, LongValueArray},
    {kUnitSwitch22, DevSpecificOnOffHandler},
    {kUnitSwitch23, DevSpecificOnOffHandler},
    {kUnitSwitch24, DevSpecificOnOffHandler},
    {kUnitDevSpecific, ValueArrayExHandler},
    {kUnitControl26, Type26Handler},
};

// Types not in the table, such as kUnitMute (2) or kUnitSelector (4), fall through to
// DevSpecificDefaultHandler.
DevSpecificHandler HandlerOf(ULONG unitType) {
  for (const DevSpecificRow& row : kDevSpecificRows) {
    if (row.UnitType == unitType) {
      return row.Handler;
    }
  }
  return DevSpecificDefaultHandler;
}

}  // namespace

NTSTATUS DevSpecificDispatch(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  // The request's node must have a unit, because the unit's type alone picks the handler.
  const TopoEntry* node = NodeOfRequest(request);
  if (node == nullptr || node->Unit == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return HandlerOf(node->Unit->GetUnitType())(request, node->Unit);
}

}  // namespace topo

using namespace topo;

NTSTATUS CTopoMiniport::SetOutputPinTypeHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  PAGED_CODE();
  DEVSPECIFIC_TRACE("CTopoMiniport::SetOutputPinTypeHandler node %u id %u verb 0x%x", request->Node,
                    request->PropertyItem->Id, request->Verb);
  if (!IsPropertySet(request, KSPROPSETID_Audio) && !IsPropertySet(request, OutputPinTypeSet)) {
    return STATUS_INVALID_PARAMETER;
  }
  HeldInterface<OutputPinTypeInterface> pinType(unit, IID_OutputPinTypeInterface);
  NTSTATUS status = pinType.Status();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Device-specific requests can only SET the terminal type index. GET answers
  // STATUS_INVALID_PARAMETER and basic support answers STATUS_NOT_SUPPORTED.
  if (IsDevSpecific(request)) {
    if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
      return STATUS_NOT_SUPPORTED;
    }
    if (request->Verb != KSPROPERTY_TYPE_SET || !ValueHolds(request, kWord)) {
      return STATUS_INVALID_PARAMETER;
    }
    status = pinType->SetTerminalTypeValue(ValueWord(request));
    if (NT_SUCCESS(status)) {
      request->ValueSize = kWord;
    }
  } else if (IsProperty(request, OutputPinTypeSet, 2)) {
    ULONG current = 0;
    status = pinType->GetTerminalTypeCurrentValue(&current);
    DEVSPECIFIC_TRACE("CTopoMiniport::SetOutputPinTypeHandler current type %u", current);
    if (NT_SUCCESS(status)) {
      status = ReplyULong(request, current);
    }
  } else if (IsProperty(request, OutputPinTypeSet, 1)) {
    ULONG count = 0;
    status = pinType->GetTerminalTypeCount(&count);
    DEVSPECIFIC_TRACE("CTopoMiniport::SetOutputPinTypeHandler %u types", count);
    PULONG types = nullptr;
    // With no types, no buffer is allocated and the reply is an empty list of 8 bytes with Count
    // 0.
    if (NT_SUCCESS(status) && count != 0) {
      types = AllocateZeroed<ULONG>(PagedPool, count, kTagTopology);
      status = types != nullptr ? pinType->GetTerminalTypeValueArray(types) : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
      status = ReplyULongList(request, types, count);
    }
    // Frees the list on every path, including a failed reply.
    FreeAndClear(types);
  } else {
    status = STATUS_INVALID_PARAMETER;
  }
  DEVSPECIFIC_TRACE("CTopoMiniport::SetOutputPinTypeHandler status 0x%08x", status);
  return status;
}

NTSTATUS CTopoMiniport::OutputSelectorHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  PAGED_CODE();
  HeldInterface<OutputSelectorInterface> selector(unit, IID_OutputSelectorInterface);
  NTSTATUS status = selector.Status();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Served for any property the request names, since there is no set check. The bounds come from
  // GetOutputSelectorRange, which returns maximum before minimum.
  if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    return DescribeBasicSupport(
        request, {kAccessGetSetBasic, kBoundsBasicSupportSize, VT_UI4}, [&](PKSPROPERTY_MEMBERSHEADER members) {
          ULONG maximum = 0;
          ULONG minimum = 0;
          const NTSTATUS rangeStatus = selector->GetOutputSelectorRange(&maximum, &minimum);
          DEVSPECIFIC_TRACE(
              "CTopoMiniport::OutputSelectorHandler range %u..%u status "
              "0x%08x",
              minimum, maximum, rangeStatus);
          return NT_SUCCESS(rangeStatus) ? WriteUnsignedBounds(members, minimum, maximum) : rangeStatus;
        });
  }
  if (!ValueHolds(request, kWord)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (request->Verb == KSPROPERTY_TYPE_GET) {
    // The unit writes its selection straight into the caller's value word.
    status = selector->GetOutputSelector(&ValueWord(request));
  } else if (request->Verb == KSPROPERTY_TYPE_SET) {
    status = selector->SetOutputSelector(ValueWord(request));
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  DEVSPECIFIC_TRACE("CTopoMiniport::OutputSelectorHandler verb 0x%x value %u status 0x%08x", request->Verb,
                    ValueWord(request), status);
  if (NT_SUCCESS(status)) {
    request->ValueSize = kWord;
  }
  return status;
}

namespace {

NTSTATUS LongValueArrayGet(PPCPROPERTY_REQUEST request, HeldInterface<ValueArrayInterface>& unit, ULONG total) {
  // IDs 1, 2 and 4 follow the extended set, but the range is ID 5 here, through ValueAccess, where
  // that set uses ID 3.
  switch (request->PropertyItem->Id) {
    case 1:
      return ReplyNodeGuid(request, unit);
    case 2:
      return ReplyValueCount(request, total);
    case 4:
      return ReplyValueRead(request, total,
                            [&](ULONG start, ULONG count, PLONG out) { return unit->GetValues(start, count, out); });
    case 5:
      return ReplyValueRange(
          request, [&](ULONG index, PULONG a, PULONG b, PULONG c) { return unit->ValueAccess(index, a, b, c); });
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS LongValueArrayRequest(PPCPROPERTY_REQUEST request, HeldInterface<ValueArrayInterface>& unit, ULONG total) {
  if (IsDevSpecific(request)) {
    // A device-specific SET is accepted and dropped, like on a node with no control. A GET is
    // refused.
    if (request->Verb == KSPROPERTY_TYPE_SET && ValueHolds(request, kWord)) {
      request->ValueSize = kWord;
      return STATUS_SUCCESS;
    }
    return request->Verb == KSPROPERTY_TYPE_BASICSUPPORT ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
  }
  if (!IsPropertySet(request, ValueArraySet)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Writes are property 3 in this set, while the extended set writes through property 4.
  if (request->Verb == KSPROPERTY_TYPE_SET && request->PropertyItem->Id == 3) {
    ULONG start = 0;
    ULONG count = 0;
    const NTSTATUS status = CheckedValueWrite(request, total, &start, &count);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    return unit->SetValues(start, count, reinterpret_cast<const LONG*>(InstanceWords(request) + 2));
  }
  return request->Verb == KSPROPERTY_TYPE_GET ? LongValueArrayGet(request, unit, total) : STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS CTopoMiniport::LongValueArrayHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit) {
  PAGED_CODE();
  DEVSPECIFIC_TRACE("CTopoMiniport::LongValueArrayHandler node %u id %u verb 0x%x", request->Node,
                    request->PropertyItem->Id, request->Verb);
  if (!IsPropertySet(request, KSPROPSETID_Audio) && !IsPropertySet(request, ValueArraySet)) {
    return STATUS_INVALID_PARAMETER;
  }
  HeldInterface<ValueArrayInterface> valueArray(unit, IID_ValueArrayInterface);
  NTSTATUS status = valueArray.Status();
  // Stays 0 unless GetValueCount succeeds. Any failure up to that point ends the request before
  // LongValueArrayRequest.
  ULONG total = 0;
  if (NT_SUCCESS(status)) {
    status = valueArray->GetValueCount(&total);
  }
  if (NT_SUCCESS(status)) {
    status = LongValueArrayRequest(request, valueArray, total);
  }
  DEVSPECIFIC_TRACE("CTopoMiniport::LongValueArrayHandler status 0x%08x", status);
  return status;
}
