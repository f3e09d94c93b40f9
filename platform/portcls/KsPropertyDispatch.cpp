// Property and event requests through the miniport's automation tables, as PortCls serves them.
#include <algorithm>
#include <cstring>

#include <testing/ks_port.h>
#include <testing/platform.h>

#include "km/Layer.h"

namespace platform::ks {
namespace {

// PCFILTER_NODE selects the filter's own table; other nodes are bounds-checked and stepped by
// NodeSize. The table returned may be null even when status is success.
const PCAUTOMATION_TABLE* TableOf(IMiniport* miniport, ULONG node, NTSTATUS* status) {
  PPCFILTER_DESCRIPTOR filter = nullptr;
  *status = miniport->GetDescription(&filter);
  if (!NT_SUCCESS(*status) || filter == nullptr) {
    return nullptr;
  }
  if (node == PCFILTER_NODE) {
    return filter->AutomationTable;
  }
  if (node >= filter->NodeCount) {
    *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const UCHAR*>(filter->Nodes) + size_t(node) * filter->NodeSize;
  return reinterpret_cast<const PCNODE_DESCRIPTOR*>(bytes)->AutomationTable;
}

// Steps through the items by itemSize, so larger item structs work, and returns the first item
// whose set and id both match.
template <typename Item>
const Item* FindItem(const Item* items, ULONG count, ULONG itemSize, REFGUID set, ULONG id) {
  for (ULONG i = 0; i < count; ++i) {
    const auto* item = reinterpret_cast<const Item*>(reinterpret_cast<const UCHAR*>(items) + size_t(i) * itemSize);
    if (IsEqualGUID(*item->Set, set) && item->Id == id) {
      return item;
    }
  }
  return nullptr;
}

constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// A read that succeeded with every reported byte as the handler found it wrote nothing.
bool ReportedUnwritten(const PropertyRequest& request, const PropertyReply& reply) {
  // Only bytes that are both reported and present are checked. For example, ValueSize 4 with an
  // 8-byte Value checks 4 bytes.
  const ULONG reported = std::min<ULONG>(reply.ValueSize, static_cast<ULONG>(reply.Value.size()));
  // Skipped for SETs and whenever the caller supplied value bytes, since those bytes need not be
  // markers.
  return NT_SUCCESS(reply.Status) && request.Verb != KSPROPERTY_TYPE_SET && request.Value.empty() && reported != 0 &&
         std::all_of(reply.Value.begin(), reply.Value.begin() + reported,
                     [](UCHAR byte) { return byte == detail::kFreshMarker; });
}

}  // namespace

PropertyReply DispatchProperty(IMiniport* miniport, const PropertyRequest& request) {
  PropertyReply reply;
  reply.ValueSize = request.ValueSize;
  // As KS hands it over: fresh memory, so a handler that leaves it alone is caught.
  reply.Value.assign(request.ValueSize, detail::kFreshMarker);
  // The caller's bytes overwrite the front of the marker fill, and only up to ValueSize.
  const size_t preset = std::min<size_t>(request.Value.size(), request.ValueSize);
  if (preset != 0) {
    std::memcpy(reply.Value.data(), request.Value.data(), preset);
  }
  const PCAUTOMATION_TABLE* table = TableOf(miniport, request.Node, &reply.Status);
  if (!NT_SUCCESS(reply.Status)) {
    return reply;
  }
  const PCPROPERTY_ITEM* item = table == nullptr ? nullptr
                                                 : FindItem(table->Properties, table->PropertyCount,
                                                            table->PropertyItemSize, request.Set, request.Id);
  // A missing table, a missing item and a missing handler all return STATUS_NOT_FOUND, with the
  // marker-filled value still attached.
  if (item == nullptr || item->Handler == nullptr) {
    reply.Status = STATUS_NOT_FOUND;
    return reply;
  }
  // The verb must contain at least one known verb, and the item must allow every bit of it. For
  // example, GET|SET needs both bits in Flags; a verb made only of unknown bits is refused.
  if ((request.Verb & kVerbs) == 0 || (item->Flags & request.Verb) != request.Verb) {
    reply.Status = STATUS_INVALID_DEVICE_REQUEST;
    return reply;
  }
  // The handler gets its own copy of the instance data, so writing to it leaves the request
  // unchanged.
  std::vector<UCHAR> instance = request.Instance;
  PCPROPERTY_REQUEST pc = {};
  pc.MajorTarget = miniport;
  pc.Node = request.Node;
  pc.PropertyItem = item;
  pc.Verb = request.Verb;
  pc.InstanceSize = static_cast<ULONG>(instance.size());
  pc.Instance = instance.empty() ? nullptr : instance.data();
  pc.ValueSize = request.ValueSize;
  // A zero-size buffer is passed to the handler as a null Value.
  pc.Value = reply.Value.empty() ? nullptr : reply.Value.data();
  reply.Status = item->Handler(&pc);
  // The handler's size is kept even on failure, so the overflow statuses can report the size
  // needed.
  reply.ValueSize = pc.ValueSize;
  // An oversized report is only flagged, not clamped; ServeKsProperty limits the copy back to the
  // caller's buffer.
  if (NT_SUCCESS(reply.Status) && pc.ValueSize > request.ValueSize) {
    ReportViolation("property handler reported %u bytes written into a %u-byte buffer", pc.ValueSize,
                    request.ValueSize);
  }
  if (ReportedUnwritten(request, reply)) {
    ReportViolation("property handler (set %08X-..., id %u, verb 0x%X) reported %u bytes and wrote none of them",
                    static_cast<unsigned>(request.Set.Data1), request.Id, request.Verb, reply.ValueSize);
  }
  return reply;
}

NTSTATUS PortEventList::QueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortEvents)) {
    *object = static_cast<IPortEvents*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS PortEventList::CallEventHandler(IMiniport* miniport, ULONG node, REFGUID set, ULONG id, ULONG verb,
                                         PKSEVENT_ENTRY entry) {
  NTSTATUS status = STATUS_SUCCESS;
  const PCAUTOMATION_TABLE* table = TableOf(miniport, node, &status);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const PCEVENT_ITEM* item =
      table == nullptr ? nullptr : FindItem(table->Events, table->EventCount, table->EventItemSize, set, id);
  if (item == nullptr || item->Handler == nullptr) {
    return STATUS_NOT_FOUND;
  }
  PCEVENT_REQUEST request = {};
  request.MajorTarget = miniport;
  request.Node = node;
  request.EventItem = item;
  request.EventEntry = entry;
  request.Verb = verb;
  return item->Handler(&request);
}

// pending_ records the set, id and node, with a zero fire count, before the handler runs.
// AddEventToEventList binds an entry to pending_, so it has to follow this call for the entry to
// get these values.
NTSTATUS PortEventList::EnableEvent(IMiniport* miniport, ULONG node, REFGUID set, ULONG id, PKSEVENT_ENTRY entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = {set, id, node, 0};
  }
  return CallEventHandler(miniport, node, set, id, PCEVENT_VERB_ADD, entry);
}

// An entry not in the list is refused without calling the handler. A listed entry is removed
// before the handler's REMOVE call, using the node, set and id that were stored for it.
NTSTATUS PortEventList::DisableEvent(IMiniport* miniport, PKSEVENT_ENTRY entry) {
  Listed listed = {};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(entry);
    if (found == entries_.end()) {
      return STATUS_NOT_FOUND;
    }
    listed = found->second;
    entries_.erase(found);
  }
  return CallEventHandler(miniport, listed.Node, listed.Set, listed.Id, PCEVENT_VERB_REMOVE, entry);
}

void PortEventList::AddEventToEventList(PKSEVENT_ENTRY entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding the same entry again overwrites its record and resets its fire count.
  entries_[entry] = pending_;
}

void PortEventList::GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                                      ULONG nodeId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every call is recorded, even when no entry matches; a null set is recorded as GUID_NULL.
  generated_.push_back({set != nullptr ? *set : GUID_NULL, eventId, pinEvent, pinId, nodeEvent, nodeId});
  for (auto& [entry, listed] : entries_) {
    // A null set matches any set. The node must match only for node events, and the pin fields
    // play no part in matching.
    const bool setMatches = set == nullptr || IsEqualGUID(*set, listed.Set);
    if (setMatches && listed.Id == eventId && (!nodeEvent || listed.Node == nodeId)) {
      ++listed.Fired;
    }
  }
}

uint64_t PortEventList::FiredCount(PKSEVENT_ENTRY entry) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(entry);
  // Unknown or removed entries report 0.
  return found == entries_.end() ? 0 : found->second.Fired;
}

std::vector<PortEventList::Generated> PortEventList::GeneratedEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generated_;
}

}  // namespace platform::ks
