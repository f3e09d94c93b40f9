/*
 * Serves the topology filter's KS properties by turning each request into a call on the unit
 * behind a node or pin. Each public handler first checks the property against the set and id it
 * serves, then finds the node through NodeOfRequest or the pin through FindPin, and queries the
 * unit for the interface it needs: terminal, volume, on/off or selector. It releases that
 * reference before returning. Pin handlers share OpenPinTerminal. Channel properties share
 * ChannelBasicSupport, which answers basic support in as much detail as the caller's buffer
 * allows.
 */
#include "miniport/TopoProperties.h"

#include "miniport/MiniportHelpers.h"
#include "miniport/TopoMiniport.h"
#include "miniport/TopoRequest.h"
#include "miniport/topo_tables.h"

using namespace miniport;

namespace topo {
namespace {

// KSPROPERTY_DESCRIPTION access flags for channel properties (get, set and basic support) and for
// pin properties, which are read-only.
constexpr ULONG kAccessGetSetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// Each HAL jack record is 36 bytes, so the byte count passed to GetJackDescription is 36 times the
// jack count and matches the zeroed allocation.
constexpr ULONG kJackRecordBytes = 36;
// Two GUIDs, 32 bytes: the size of the buffer GetTerminalInfo fills for the pin name property.
constexpr ULONG kPinNameGuidsBytes = 2 * sizeof(GUID);

using JackRecord = JackDescriptionRecord;
// Keeps the 36-byte constant tied to the real record type, so a change to the record fails the
// build instead of giving the terminal a wrong byte count.
static_assert(sizeof(JackRecord) == kJackRecordBytes);

// A set and id pair, used to check a request against the small list of properties a handler
// serves.
struct PropertyKey {
  const GUID* Set;
  ULONG Id;
};

// Linear scan over the list. It is true when both the set GUID and the id of the request match one
// entry.
template <size_t N>
bool IsOneOf(PPCPROPERTY_REQUEST request, const PropertyKey (&keys)[N]) {
  for (const PropertyKey& key : keys) {
    if (IsEqualGUIDAligned(*request->PropertyItem->Set, *key.Set) && request->PropertyItem->Id == key.Id) {
      return true;
    }
  }
  return false;
}

// The channel of a channel property is the first word of the instance.
bool HasChannelAndValue(PPCPROPERTY_REQUEST request) {
  // The instance and the value must each hold at least one LONG, so ChannelOf and the one-word
  // read or write below stay inside the caller's buffers.
  return request->Instance != nullptr && request->InstanceSize >= sizeof(LONG) && request->Value != nullptr &&
         request->ValueSize >= sizeof(LONG);
}

// Only valid after HasChannelAndValue has returned true.
ULONG ChannelOf(PPCPROPERTY_REQUEST request) { return *static_cast<const ULONG*>(request->Instance); }

// Delta, minimum and maximum, copied the same into every channel's stepping entry.
struct SteppingRange {
  LONG Delta;
  LONG Minimum;
  LONG Maximum;
};

// Basic support of a channel property: access flags, then the description, then one stepped
// range per channel, as far as the caller's buffer reaches.
NTSTATUS ChannelBasicSupport(PPCPROPERTY_REQUEST request, ULONG channels, ULONG valueType, const SteppingRange& range) {
  // Computed in 64 bits so a very large channel count cannot wrap. For example, with two channels
  // it is 40 (description) + 16 (members header) + 2 × 16 (steppings) = 88 bytes.
  const ULONG64 fullSize = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                           ULONG64(sizeof(KSPROPERTY_STEPPING_LONG)) * channels;
  // A size that does not fit the ULONG ValueSize is rejected instead of being truncated.
  if (fullSize > MAXULONG) {
    return STATUS_INVALID_PARAMETER;
  }
  // No room even for the flags: report the full size so the caller can retry with a big enough
  // buffer.
  if (request->ValueSize < sizeof(ULONG) || request->Value == nullptr) {
    request->ValueSize = static_cast<ULONG>(fullSize);
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Room for a ULONG but not a description: answer with the access flags alone.
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    *static_cast<PULONG>(request->Value) = kAccessGetSetBasic;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  // The description is written before the full-size check, so a caller with a description-sized
  // buffer still learns DescriptionSize and can ask again for the full answer.
  auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
  description->AccessFlags = kAccessGetSetBasic;
  description->DescriptionSize = static_cast<ULONG>(fullSize);
  description->PropTypeSet.Set = KSPROPTYPESETID_General;
  description->PropTypeSet.Id = valueType;
  description->PropTypeSet.Flags = 0;
  description->MembersListCount = 1;
  description->Reserved = 0;
  if (request->ValueSize < fullSize) {
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  // The members header sits right after the description, and the steppings right after the header,
  // as the full size assumes.
  auto* members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
  members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
  members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
  members->MembersCount = channels;
  // The multichannel flag tells the caller there is one stepping per channel, in channel order.
  members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
  auto* steppings = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
  for (ULONG i = 0; i < channels; ++i) {
    // The delta is signed in the range but unsigned in the KS structure, so it is cast on the way
    // out.
    steppings[i].SteppingDelta = static_cast<ULONG>(range.Delta);
    steppings[i].Reserved = 0;
    steppings[i].Bounds.SignedMinimum = range.Minimum;
    steppings[i].Bounds.SignedMaximum = range.Maximum;
  }
  request->ValueSize = static_cast<ULONG>(fullSize);
  return STATUS_SUCCESS;
}

// The unit type each standard level property belongs to (the private level fits any node).
bool LevelFitsUnit(PPCPROPERTY_REQUEST request, ULONG unitType) {
  // The private level is accepted on whatever node carries it. Only the standard ids are tied to
  // unit types.
  if (IsProperty(request, PrivateAudioSet, kPrivateLevel)) {
    return true;
  }
  struct Fit {
    ULONG Id;
    ULONG UnitType;
  };
  // One id may fit several unit types; VOLUMELEVEL fits types 3 and 16. Only the id is compared
  // because the caller has already matched the set.
  static constexpr Fit kFits[] = {
      {KSPROPERTY_AUDIO_VOLUMELEVEL, 3}, {KSPROPERTY_AUDIO_VOLUMELEVEL, 16}, {KSPROPERTY_AUDIO_BASS, 9},
      {KSPROPERTY_AUDIO_MID, 10},        {KSPROPERTY_AUDIO_TREBLE, 11},
  };
  for (const Fit& fit : kFits) {
    if (request->PropertyItem->Id == fit.Id && unitType == fit.UnitType) {
      return true;
    }
  }
  return false;
}

// Pin properties: the instance is the KSP_PIN PinId.
const TopoEntry* PinOfRequest(PPCPROPERTY_REQUEST request) {
  // A missing or short instance gives null, which the callers turn into
  // STATUS_INVALID_DEVICE_REQUEST.
  if (request->Instance == nullptr || request->InstanceSize < sizeof(ULONG)) {
    return nullptr;
  }
  return CTopoMiniport::FromRequest(request)->FindPin(*static_cast<const ULONG*>(request->Instance));
}

NTSTATUS PinBasicSupport(PPCPROPERTY_REQUEST request) {
  // No buffer for even the flags: ValueSize is set to 0, unlike ChannelBasicSupport, which reports
  // a size.
  if (request->ValueSize < sizeof(ULONG) || request->Value == nullptr) {
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
    *static_cast<PULONG>(request->Value) = kAccessGetBasic;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
  // Zeroed first so the member-list count and the property type are 0: a pin property has no
  // ranges to describe.
  RtlZeroMemory(description, sizeof(*description));
  description->AccessFlags = kAccessGetBasic;
  description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
  request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
  return STATUS_SUCCESS;
}

// Common front of every pin property: the pin, the verb and the terminal's interface.
NTSTATUS OpenPinTerminal(PPCPROPERTY_REQUEST request, TerminalInterface** terminal, bool* answered) {
  *answered = false;
  // On return, *answered true means basic support has been written and no terminal reference was
  // taken. Otherwise, on success, the caller owns one reference to *terminal and must release it.
  const TopoEntry* pin = PinOfRequest(request);
  if (pin == nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (request->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    *answered = true;
    return PinBasicSupport(request);
  }
  // Pin properties are read-only, so any verb other than get or basic support is refused.
  if (request->Verb != KSPROPERTY_TYPE_GET) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // On failure ValueSize is cleared, so no bytes are reported back.
  const NTSTATUS status = QueryUnit(pin->Unit, IID_TerminalInterface, terminal);
  if (!NT_SUCCESS(status)) {
    request->ValueSize = 0;
  }
  return status;
}

// Chooses between the KSJACK_DESCRIPTION and KSJACK_DESCRIPTION2 layouts of the output items.
enum class JackForm { Description, Description2 };

// Serves three jack properties that share one path. The record fields are read once from the
// terminal and then converted into the chosen layout. traceJacks adds a trace line for each jack.
NTSTATUS JackProperty(PPCPROPERTY_REQUEST request, JackForm form, bool traceJacks) {
  TerminalInterface* terminal = nullptr;
  bool answered = false;
  NTSTATUS status = OpenPinTerminal(request, &terminal, &answered);
  if (answered || !NT_SUCCESS(status)) {
    return status;
  }
  ULONG jacks = 0;
  status = terminal->GetJackCount(&jacks, 0);
  // A terminal with no jacks has nothing to describe, so the request is refused instead of
  // answering with an empty list.
  if (NT_SUCCESS(status) && jacks == 0) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // With two jacks, needed is 8 + 2 × 28 = 64 bytes for the first form and 8 + 2 × 8 = 24 bytes
  // for the second. recordBytes is 72 either way.
  const ULONG64 itemSize = form == JackForm::Description ? sizeof(KSJACK_DESCRIPTION) : sizeof(KSJACK_DESCRIPTION2);
  const ULONG64 needed = sizeof(KSMULTIPLE_ITEM) + itemSize * jacks;
  const ULONG64 recordBytes = ULONG64(kJackRecordBytes) * jacks;
  if (NT_SUCCESS(status) && (needed > MAXULONG || recordBytes > MAXULONG)) {
    status = STATUS_INVALID_PARAMETER;
  }
  // A zero-length buffer is a size query and gets the needed size with STATUS_BUFFER_OVERFLOW. A
  // buffer that is nonzero but short gets STATUS_BUFFER_TOO_SMALL and no size.
  if (NT_SUCCESS(status) && request->ValueSize == 0) {
    request->ValueSize = static_cast<ULONG>(needed);
    status = STATUS_BUFFER_OVERFLOW;
  } else if (NT_SUCCESS(status) && (request->ValueSize < needed || request->Value == nullptr)) {
    status = STATUS_BUFFER_TOO_SMALL;
  }
  JackRecord* records = nullptr;
  // Only exactly STATUS_SUCCESS goes on. Any other code, even one NT_SUCCESS accepts, stops before
  // the buffer is filled.
  if (status == STATUS_SUCCESS) {
    // Zeroed, so words a terminal leaves unwritten never reach user mode.
    records = AllocateZeroed<JackRecord>(PagedPool, jacks, kTagTemp);
    status = records != nullptr ? terminal->GetJackDescription(static_cast<ULONG>(recordBytes), records, 0)
                                : STATUS_INSUFFICIENT_RESOURCES;
  }
  // The KSMULTIPLE_ITEM header comes first, followed by the jack items packed in order.
  if (status == STATUS_SUCCESS) {
    auto* header = static_cast<PKSMULTIPLE_ITEM>(request->Value);
    header->Size = static_cast<ULONG>(needed);
    header->Count = jacks;
    if (form == JackForm::Description) {
      auto* out = reinterpret_cast<PKSJACK_DESCRIPTION>(header + 1);
      for (ULONG i = 0; i < jacks; ++i) {
        const JackRecord& r = records[i];
        out[i].ChannelMapping = r.ChannelMapping;
        out[i].Color = r.Color;
        out[i].ConnectionType = static_cast<EPcxConnectionType>(r.ConnectionType);
        out[i].GeoLocation = static_cast<EPcxGeoLocation>(r.GeoLocation);
        out[i].GenLocation = static_cast<EPcxGenLocation>(r.GenLocation);
        out[i].PortConnection = static_cast<EPxcPortConnection>(r.PortConnection);
        out[i].IsConnected = static_cast<BOOL>(r.IsConnected);
        if (traceJacks) {
          MINIPORT_TRACE(TRACE_LEVEL_INFORMATION, "CTopoMiniport::JackDescriptionGeneralHandler jack %u type %u", i,
                         r.ConnectionType);
        }
      }
    } else {
      auto* out = reinterpret_cast<PKSJACK_DESCRIPTION2>(header + 1);
      for (ULONG i = 0; i < jacks; ++i) {
        out[i].DeviceStateInfo = 0;
        // Bit 0 of NoPresenceDetect clear means the jack can report presence. DeviceStateInfo is
        // always 0.
        out[i].JackCapabilities = (records[i].NoPresenceDetect & 1) == 0 ? JACKDESC2_PRESENCE_DETECT_CAPABILITY : 0;
      }
    }
    request->ValueSize = static_cast<ULONG>(needed);
  }
  FreeAndClear(records);
  // Reached on every path after OpenPinTerminal handed over a terminal, so its reference is always
  // dropped.
  terminal->Release();
  return status;
}

}  // namespace

// Get only. A short buffer gets STATUS_INVALID_PARAMETER and no size hint.
NTSTATUS VersionHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, PrivateAudioSet, kPrivateInterfaceVersion)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (request->ValueSize < sizeof(ULONG) || request->Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *static_cast<PULONG>(request->Value) = kInterfaceVersion;
  request->ValueSize = sizeof(ULONG);
  return STATUS_SUCCESS;
}

// The private-set jack query. It matches KSPROPERTY_JACK_DESCRIPTION but also traces each jack's
// connection type.
NTSTATUS JackDescriptionGeneralHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, PrivateAudioSet, kPrivateJackDescriptions)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return JackProperty(request, JackForm::Description, true);
}

NTSTATUS JackDescriptionHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return JackProperty(request, JackForm::Description, false);
}

NTSTATUS JackDescription2Handler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return JackProperty(request, JackForm::Description2, false);
}

// Returns two GUIDs for a pin, written straight into the caller's buffer by the terminal.
NTSTATUS PinNameGuidHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, PinNameGuidSet, 1)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  TerminalInterface* terminal = nullptr;
  bool answered = false;
  NTSTATUS status = OpenPinTerminal(request, &terminal, &answered);
  if (answered || !NT_SUCCESS(status)) {
    return status;
  }
  // Same size protocol as the jack properties: a zero length asks for the 32-byte size, and a
  // short buffer is refused.
  if (request->ValueSize == 0) {
    request->ValueSize = kPinNameGuidsBytes;
    status = STATUS_BUFFER_OVERFLOW;
  } else if (request->ValueSize < kPinNameGuidsBytes || request->Value == nullptr) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    // ValueSize is set to 32 whatever GetTerminalInfo returns.
    status = terminal->GetTerminalInfo(static_cast<HalDeviceInfo*>(request->Value));
    request->ValueSize = kPinNameGuidsBytes;
  }
  terminal->Release();
  return status;
}

// Serves volume, bass, mid, treble and the private level, all through the node's VolumeInterface.
// The value is one LONG per channel, and the channel comes from the instance.
NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  static constexpr PropertyKey kLevels[] = {
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE},
      {&PrivateAudioSet, kPrivateLevel},
  };
  if (!IsOneOf(request, kLevels)) {
    return STATUS_INVALID_PARAMETER;
  }
  const TopoEntry* node = NodeOfRequest(request);
  // LevelFitsUnit keeps, for example, BASS from reaching a node whose unit is not type 9, even
  // though the same handler serves every level property.
  if (node == nullptr || !LevelFitsUnit(request, node->Unit->GetUnitType())) {
    return STATUS_INVALID_PARAMETER;
  }
  VolumeInterface* volume = nullptr;
  NTSTATUS status = QueryUnit(node->Unit, IID_VolumeInterface, &volume);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  switch (request->Verb) {
    case KSPROPERTY_TYPE_GET:
      // Get and set pass the raw LONG to the unit without any range check here.
      status = HasChannelAndValue(request)
                   ? volume->GetVolumeValue(ChannelOf(request), static_cast<PLONG>(request->Value))
                   : STATUS_INVALID_PARAMETER;
      break;
    case KSPROPERTY_TYPE_SET:
      status = HasChannelAndValue(request)
                   ? volume->SetVolumeValue(ChannelOf(request), *static_cast<const LONG*>(request->Value))
                   : STATUS_INVALID_PARAMETER;
      // Only a successful set of the private level raises KSEVENT_CONTROL_CHANGE from here, on
      // this node's index. Standard level sets do not.
      if (NT_SUCCESS(status) && IsProperty(request, PrivateAudioSet, kPrivateLevel)) {
        CTopoMiniport::FromRequest(request)->RaiseControlChange(node->Index);
      }
      break;
    // Returns on its own because ChannelBasicSupport has already set ValueSize, and the
    // sizeof(LONG) below would overwrite it.
    case KSPROPERTY_TYPE_BASICSUPPORT: {
      ULONG channels = 0;
      SteppingRange range = {};
      status = volume->GetNumOfSupportVolumeChannel(&channels);
      // The range is fetched only when the buffer can hold a description, since smaller answers
      // carry just the size or the flags. GetVolumeRange fills maximum, minimum and delta in that
      // order.
      if (NT_SUCCESS(status) && request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        status = volume->GetVolumeRange(&range.Maximum, &range.Minimum, &range.Delta);
      }
      if (NT_SUCCESS(status)) {
        status = ChannelBasicSupport(request, channels, VT_I4, range);
      }
      volume->Release();
      return status;
    }
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  // A successful get or set always reports one LONG.
  if (NT_SUCCESS(status)) {
    request->ValueSize = sizeof(LONG);
  }
  volume->Release();
  return status;
}

// Serves mute, AGC and loudness as a per-channel boolean read and written through the node's
// OnOffInterface.
NTSTATUS OnOffHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  static constexpr PropertyKey kSwitches[] = {
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS},
  };
  if (!IsOneOf(request, kSwitches)) {
    return STATUS_INVALID_PARAMETER;
  }
  const TopoEntry* node = NodeOfRequest(request);
  if (node == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  OnOffInterface* onOff = nullptr;
  NTSTATUS status = QueryUnit(node->Unit, IID_OnOffInterface, &onOff);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  switch (request->Verb) {
    case KSPROPERTY_TYPE_GET:
      if (!HasChannelAndValue(request)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      *static_cast<PULONG>(request->Value) = 0;
      // The ULONG is zeroed before the unit writes its single byte, so the upper three bytes reach
      // the caller as 0. On set, any nonzero ULONG counts as on.
      status = onOff->GetOnOffValue(ChannelOf(request), static_cast<PUCHAR>(request->Value));
      break;
    case KSPROPERTY_TYPE_SET:
      status = HasChannelAndValue(request)
                   ? onOff->SetOnOffValue(ChannelOf(request), *static_cast<const ULONG*>(request->Value) != 0)
                   : STATUS_INVALID_PARAMETER;
      break;
    case KSPROPERTY_TYPE_BASICSUPPORT: {
      ULONG channels = 0;
      status = onOff->GetNumOfSupportOnOffChannel(&channels);
      if (NT_SUCCESS(status)) {
        // A boolean range: step 1, minimum 0, maximum 1 for every channel.
        status = ChannelBasicSupport(request, channels, VT_BOOL, {1, 0, 1});
      }
      onOff->Release();
      return status;
    }
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  if (NT_SUCCESS(status)) {
    request->ValueSize = sizeof(ULONG);
  }
  onOff->Release();
  return status;
}

// Reads or writes the selector's current value as one ULONG. There is no basic support, matching
// the get and set flags in its table entry.
NTSTATUS MuxSourceHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE)) {
    return STATUS_INVALID_PARAMETER;
  }
  const TopoEntry* node = NodeOfRequest(request);
  if (node == nullptr || request->ValueSize < sizeof(ULONG) || request->Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  SelectorInterface* selector = nullptr;
  NTSTATUS status = QueryUnit(node->Unit, IID_SelectorInterface, &selector);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (request->Verb == KSPROPERTY_TYPE_GET) {
    status = selector->GetSelectorValue(static_cast<PULONG>(request->Value));
  } else if (request->Verb == KSPROPERTY_TYPE_SET) {
    status = selector->SetSelectorValue(*static_cast<const ULONG*>(request->Value));
  } else {
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    request->ValueSize = sizeof(ULONG);
  }
  selector->Release();
  return status;
}

// Returns the kind GUID of the node's row in the node table, looked up from the unit type and
// source count.
NTSTATUS NodeKindHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsProperty(request, NodeKindProperty, 1)) {
    return STATUS_INVALID_PARAMETER;
  }
  const TopoEntry* node = NodeOfRequest(request);
  if (node == nullptr || request->Verb != KSPROPERTY_TYPE_GET || request->ValueSize < sizeof(GUID) ||
      request->Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const NodeRow* row = FindNodeRow(node->Unit->GetUnitType(), node->Unit->GetNumOfSourceId());
  // Rows without a kind, such as mute, volume or a selector with fewer than two sources, answer
  // STATUS_INVALID_PARAMETER.
  if (row == nullptr || row->Kind == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(request->Value, row->Kind, sizeof(GUID));
  request->ValueSize = sizeof(GUID);
  return STATUS_SUCCESS;
}

}  // namespace topo
