/*
 * Applies each --set to the started device's topology filter the way a KS client would. The node
 * argument is resolved to an index in the miniport's node descriptors, and the property row picks
 * the KS audio property and its value encoding. Each request is a SET followed by a GET whose
 * answer is reported. Ordinary properties go over KSPROPSETID_Audio once per channel, while
 * "param" settings go through one of two device-specific value-array sets. Every setting yields
 * one report entry, failures included, and settings are applied in the order given, so a later
 * setting of the same node and channel wins.
 */
#include "NodeSettings.h"

#include <testing/ks_port.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "HalReport.h"
#include "miniport/MiniportIds.h"
#include "NodeProperties.h"
#include "ks/KsClient.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// The host-side table carries bare numbers so the launcher needs no platform headers; this ties
// those numbers to the ksmedia.h ids at compile time.
static_assert(KSPROPERTY_AUDIO_VOLUMELEVEL == 4 && KSPROPERTY_AUDIO_MUTE == 13 && KSPROPERTY_AUDIO_BASS == 14 &&
                  KSPROPERTY_AUDIO_MID == 15 && KSPROPERTY_AUDIO_TREBLE == 16 && KSPROPERTY_AUDIO_AGC == 21 &&
                  KSPROPERTY_AUDIO_LOUDNESS == 23 && KSPROPERTY_AUDIO_MUX_SOURCE == 12 &&
                  KSPROPERTY_AUDIO_DEV_SPECIFIC == 28,
              "the --set property table names KS audio properties");

// Levels travel as 16.16 fixed-point dB: -6.5 dB becomes lround(-6.5 * 65536) = -425984, and a
// read-back of -425984 reports -6.5.
constexpr double kLevelUnitsPerDb = 65536;
// Bounds both the basic-support reply buffer and how many channels a setting without [CHANNEL]
// writes.
constexpr ULONG kMaxChannels = 32;

// node kind, node type
const struct {
  // Each row is a kind name NODE may use and the KS node type it matches; a kind not listed here
  // never resolves.
  const char* kind;
  const GUID* type;
} kNodeKinds[] = {
    {"volume", &KSNODETYPE_VOLUME}, {"mute", &KSNODETYPE_MUTE},
    {"mux", &KSNODETYPE_MUX},       {"tone", &KSNODETYPE_TONE},
    {"agc", &KSNODETYPE_AGC},       {"loudness", &KSNODETYPE_LOUDNESS},
    {"sum", &KSNODETYPE_SUM},       {"dev_specific", &KSNODETYPE_DEV_SPECIFIC},
};

// Node types indexed by node id; when the miniport gives no description the list is empty and
// every node argument fails to resolve.
std::vector<const GUID*> NodeTypes(IMiniport* topology) {
  std::vector<const GUID*> types;
  PPCFILTER_DESCRIPTOR filter = nullptr;
  if (!NT_SUCCESS(topology->GetDescription(&filter)) || filter == nullptr) return types;
  for (ULONG i = 0; i < filter->NodeCount; ++i) {
    // Steps by the filter's declared NodeSize rather than sizeof(PCNODE_DESCRIPTOR), since a
    // filter may declare larger node descriptors.
    const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Nodes) +
                                                                  size_t(i) * filter->NodeSize);
    types.push_back(node->Type);
  }
  return types;
}

// "3" is node 3; "volume" the first volume node, "volume#1" the second.
std::optional<ULONG> ResolveNode(const std::vector<const GUID*>& types, const std::string& node) {
  // All digits means a node index. More than six digits is refused before stoul can overflow, and
  // an index at or past the node count fails. An empty string skips this branch and fails below,
  // since no kind is empty.
  if (!node.empty() && node.find_first_not_of("0123456789") == std::string::npos) {
    if (node.size() > 6 || std::stoul(node) >= types.size()) return std::nullopt;
    return static_cast<ULONG>(std::stoul(node));
  }
  // With no "#", substr(0, npos) takes the whole string and the ordinal stays 0.
  const size_t hash = node.find('#');
  const std::string kind = node.substr(0, hash);
  ULONG ordinal = 0;
  if (hash != std::string::npos) {
    const std::string digits = node.substr(hash + 1);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    ordinal = static_cast<ULONG>(std::stoul(digits));
  }
  for (const auto& row : kNodeKinds) {
    if (kind != row.kind) continue;
    for (ULONG i = 0; i < types.size(); ++i) {
      // ordinal is decremented only on nodes of the kind: for "volume#1" the first volume node
      // fails (1 != 0, ordinal becomes 0) and the second one is returned. Too few matching nodes
      // gives nullopt.
      if (types[i] != nullptr && IsEqualGUID(*types[i], *row.type) && ordinal-- == 0) return i;
    }
  }
  return std::nullopt;
}

// Fills the part of KSNODEPROPERTY_AUDIO_CHANNEL after its KSNODEPROPERTY header: the channel in
// the first ULONG, zeros after it.
std::vector<UCHAR> ChannelInstance(ULONG channel) {
  std::vector<UCHAR> instance(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) - sizeof(KSNODEPROPERTY), 0);
  std::memcpy(instance.data(), &channel, sizeof(channel));
  return instance;
}

// Without a channel the request carries no instance, which is how input and word properties
// without [CHANNEL] are sent.
platform::ks::PropertyRequest Request(ULONG node, const NodeProperty& property, ULONG verb,
                                      std::optional<ULONG> channel) {
  platform::ks::PropertyRequest request;
  request.Node = node;
  request.Set = KSPROPSETID_Audio;
  request.Id = property.audioPropertyId;
  request.Verb = verb;
  if (channel) request.Instance = ChannelInstance(*channel);
  request.ValueSize = sizeof(LONG);
  return request;
}

// The channels the node's basic support lists; none when it does not say.
ULONG ChannelCount(const ks::KsHandle& topology, ULONG node, const NodeProperty& property) {
  // Passing 0 gives the query a channel-0 instance. The value is sized for the description, the
  // members header and up to kMaxChannels stepping ranges.
  platform::ks::PropertyRequest request = Request(node, property, KSPROPERTY_TYPE_BASICSUPPORT, 0);
  request.ValueSize = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                      kMaxChannels * sizeof(KSPROPERTY_STEPPING_LONG);
  const platform::ks::PropertyReply reply = topology.Property(request);
  // A failed query or a reply too short for the members header counts as 0; the caller then writes
  // channel 0 alone.
  if (!NT_SUCCESS(reply.Status) ||
      reply.ValueSize < sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) ||
      reply.Value.size() < reply.ValueSize) {
    return 0;
  }
  KSPROPERTY_MEMBERSHEADER members;
  std::memcpy(&members, reply.Value.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
  return std::min(members.MembersCount, kMaxChannels);
}

// Non-level values go through ULONG so the 32-bit pattern is sent: 4294967295 arrives as -1 on the
// wire. Fractions are truncated.
LONG ToWire(const NodeProperty& property, double value) {
  if (property.kind == NodeValueKind::Decibels) return static_cast<LONG>(std::lround(value * kLevelUnitsPerDb));
  return static_cast<LONG>(static_cast<ULONG>(value));
}

// Word values are reported unsigned so they read back as typed; switches and inputs stay signed.
ordered_json FromWire(const NodeProperty& property, LONG value) {
  if (property.kind == NodeValueKind::Decibels) return value / kLevelUnitsPerDb;
  if (property.kind == NodeValueKind::Word) return static_cast<ULONG>(value);
  return value;
}

// The two value arrays a device-specific node may hold: set, the ids that write and read values.
const struct {
  const GUID* set;
  ULONG writeId;
  ULONG readId;
} kValueArrays[] = {
    {&miniport::ValueArraySet, 3, 4},
    {&miniport::ValueArrayExSet, 4, 4},
};

// What a setting's set and its read-back answered, each on its own: a set the driver took
// whose value it does not give back (a write-only node) is still a set that was applied.
struct SettingStatus {
  NTSTATUS set = STATUS_SUCCESS;
  NTSTATUS read = STATUS_SUCCESS;

  // A status that has already failed is kept, so across channels the report shows the first
  // failing set and the first failing read rather than the last.
  void Note(NTSTATUS setStatus, NTSTATUS readStatus) {
    if (NT_SUCCESS(set)) set = setStatus;
    if (NT_SUCCESS(read)) read = readStatus;
  }
  void Report(ordered_json& entry) const {
    entry["status"] = HexText("0x%08X", static_cast<unsigned>(set));
    entry["read_status"] = HexText("0x%08X", static_cast<unsigned>(read));
  }
};

// A value-array parameter: written with {index, 1, value} as the instance and read back with
// {index, 1} as {size, count, value}, through the array the node answers.
SettingStatus SetParameter(const ks::KsHandle& topology, ULONG node, const NodeSetting& setting, ordered_json& values) {
  // setting.channel is dereferenced, so a "param" setting needs [CHANNEL], which is the
  // parameter's index. The value goes through LONG so a negative one keeps its sign as a 32-bit
  // pattern.
  const ULONG words[] = {*setting.channel, 1, static_cast<ULONG>(static_cast<LONG>(setting.value))};
  // Stays NOT_FOUND for both when neither array set exists on the node.
  SettingStatus status{STATUS_NOT_FOUND, STATUS_NOT_FOUND};
  // The plain array set is tried first. STATUS_NOT_FOUND from a set moves on to the next array;
  // any other answer, success or failure, commits to that array.
  for (const auto& array : kValueArrays) {
    platform::ks::PropertyRequest set;
    set.Node = node;
    set.Set = *array.set;
    set.Id = array.writeId;
    set.Verb = KSPROPERTY_TYPE_SET;
    set.Instance.resize(sizeof(words));
    std::memcpy(set.Instance.data(), words, sizeof(words));
    set.ValueSize = sizeof(ULONG);
    set.Value.resize(sizeof(ULONG));
    status.set = topology.Property(set).Status;
    if (status.set == STATUS_NOT_FOUND) continue;
    platform::ks::PropertyRequest get = set;
    get.Id = array.readId;
    get.Verb = KSPROPERTY_TYPE_GET;
    // Truncating the instance leaves {index, 1} for the read. The reply holds {size, count,
    // value}, so the value is the third ULONG.
    get.Instance.resize(2 * sizeof(ULONG));
    get.ValueSize = 3 * sizeof(ULONG);
    get.Value.clear();
    const platform::ks::PropertyReply read = topology.Property(get);
    status.read = read.Status;
    LONG readBack = 0;
    if (NT_SUCCESS(read.Status) && read.Value.size() >= 3 * sizeof(ULONG)) {
      std::memcpy(&readBack, read.Value.data() + 2 * sizeof(ULONG), sizeof(readBack));
      values.push_back(readBack);
      return status;
    }
    // A failed or short read of the array that took the set ends the search without trying the
    // other array.
    break;
  }
  values.push_back(nullptr);
  return status;
}

ordered_json Apply(const ks::KsHandle& topology, const std::vector<const GUID*>& types, const NodeSetting& setting) {
  ordered_json entry = {{"set", setting.text}};
  // Requires setting.property to name a row of kNodeProperties.
  const NodeProperty& property = *FindNodeProperty(setting.property.c_str());
  const std::optional<ULONG> node = ResolveNode(types, setting.node);
  if (!node) {
    entry["status"] = HexText("0x%08X", static_cast<unsigned>(STATUS_NOT_FOUND));
    entry["error"] = "the topology filter has no node \"" + setting.node + "\"";
    return entry;
  }
  entry["node"] = *node;
  if (property.kind == NodeValueKind::Param) {
    ordered_json values = ordered_json::array();
    SetParameter(topology, *node, setting, values).Report(entry);
    entry["values"] = values;
    return entry;
  }
  std::vector<std::optional<ULONG>> channels;
  // An explicit [CHANNEL] writes only that channel. Input and word properties without one are sent
  // once with no channel instance. Other properties write channels 0 up to the basic-support count
  // minus one, or channel 0 alone when the count is 0.
  if (setting.channel) {
    channels.push_back(*setting.channel);
  } else if (property.kind == NodeValueKind::Input || property.kind == NodeValueKind::Word) {
    channels.push_back(std::nullopt);
  } else {
    for (ULONG c = 0, count = std::max<ULONG>(1, ChannelCount(topology, *node, property)); c < count; ++c) {
      channels.push_back(c);
    }
  }
  SettingStatus status;
  ordered_json values = ordered_json::array();
  for (const std::optional<ULONG>& channel : channels) {
    platform::ks::PropertyRequest set = Request(*node, property, KSPROPERTY_TYPE_SET, channel);
    const LONG wire = ToWire(property, setting.value);
    set.Value.resize(sizeof(LONG));
    std::memcpy(set.Value.data(), &wire, sizeof(wire));
    // Every channel is read back even after a failed set, so values shows what the node holds; a
    // failed or short read puts null at that channel's position.
    const NTSTATUS result = topology.Property(set).Status;
    const platform::ks::PropertyReply read = topology.Property(Request(*node, property, KSPROPERTY_TYPE_GET, channel));
    status.Note(result, read.Status);
    LONG readBack = 0;
    if (NT_SUCCESS(read.Status) && read.Value.size() >= sizeof(LONG)) {
      std::memcpy(&readBack, read.Value.data(), sizeof(LONG));
      values.push_back(FromWire(property, readBack));
    } else {
      values.push_back(nullptr);
    }
  }
  status.Report(entry);
  entry["values"] = values;
  return entry;
}

}  // namespace

// An empty list returns an empty array without opening the topology filter.
ordered_json ApplyNodeSettings(PDEVICE_OBJECT functionalDevice, const StartedFilters& filters,
                               const std::vector<NodeSetting>& settings) {
  ordered_json entries = ordered_json::array();
  if (settings.empty()) return entries;
  platform::ks::KsPort* port = filters.Topology();
  const std::unique_ptr<ks::KsHandle> topology =
      port != nullptr ? std::make_unique<ks::KsHandle>(functionalDevice, filters.TopologyName()) : nullptr;
  // Without a topology port or an openable handle, every setting still gets an entry:
  // STATUS_DEVICE_NOT_READY when no port is registered, otherwise the open status.
  if (topology == nullptr || !NT_SUCCESS(topology->OpenStatus())) {
    const NTSTATUS status = topology == nullptr ? STATUS_DEVICE_NOT_READY : topology->OpenStatus();
    for (const NodeSetting& setting : settings) {
      entries.push_back(
          {{"set", setting.text},
           {"status", HexText("0x%08X", static_cast<unsigned>(status))},
           {"error", topology == nullptr ? "no topology filter is registered" : "the topology filter does not open"}});
    }
    return entries;
  }
  // Read once and shared by every setting.
  const std::vector<const GUID*> types = NodeTypes(port->Miniport());
  for (const NodeSetting& setting : settings) entries.push_back(Apply(*topology, types, setting));
  return entries;
}

}  // namespace testbed
