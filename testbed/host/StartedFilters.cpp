/*
 * Collects the KS filters that a started device registered with PortCls and describes them for the
 * report. The constructor keeps a port reference for each subdevice that has a miniport. It also
 * gives each WaveRT filter a direction from its first sink pin. Every lookup then scans filters_
 * in subdevice order. JackSection opens the topology filter as a KS client and asks each pin for
 * its jack descriptions the way a client does: the size first, then the items.
 */
#include "StartedFilters.h"

#include <testing/portcls.h>

#include <cstring>
#include <ksmedia.h>

#include "HalReport.h"
#include "devices/DeviceFile.h"
#include "ks/KsClient.h"

namespace testbed {
namespace {

// A WaveRT filter captures when its streaming (sink) pin hands data out of the filter.
bool CapturesData(IMiniport* miniport) {
  // The descriptor belongs to the miniport; it is only read here.
  PPCFILTER_DESCRIPTOR filter = nullptr;
  if (!NT_SUCCESS(miniport->GetDescription(&filter)) || filter == nullptr) return false;
  for (ULONG i = 0; i < filter->PinCount; ++i) {
    // Pins lie PinSize bytes apart, which may be more than one PCPIN_DESCRIPTOR, so each pin is
    // found by byte offset rather than by array index.
    const auto& pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                                size_t(i) * filter->PinSize)
                          ->KsPinDescriptor;
    // Only the first sink pin decides: data flowing out means capture, in means render. A filter
    // with no sink pin counts as render.
    if (pin.Communication == KSPIN_COMMUNICATION_SINK) return pin.DataFlow == KSPIN_DATAFLOW_OUT;
  }
  return false;
}

// The items of a KSMULTIPLE_ITEM pin property of the topology filter; empty when the pin does
// not answer it.
std::vector<UCHAR> PinItems(const ks::KsHandle& topology, ULONG pin, ULONG id, size_t itemBytes) {
  platform::ks::PropertyRequest request;
  request.Set = KSPROPSETID_Jack;
  request.Id = id;
  // The instance holds the pin id followed by a second ULONG left at zero.
  request.Instance.resize(2 * sizeof(ULONG), 0);
  std::memcpy(request.Instance.data(), &pin, sizeof(pin));
  const platform::ks::PropertyReply size = topology.Property(request);
  // The first request has no value buffer; only STATUS_BUFFER_OVERFLOW with a size that can hold
  // the header means the pin supports the property.
  if (size.Status != STATUS_BUFFER_OVERFLOW || size.ValueSize < sizeof(KSMULTIPLE_ITEM)) return {};
  request.ValueSize = size.ValueSize;
  const platform::ks::PropertyReply reply = topology.Property(request);
  KSMULTIPLE_ITEM header = {};
  if (!NT_SUCCESS(reply.Status) || reply.Value.size() < sizeof(header)) return {};
  std::memcpy(&header, reply.Value.data(), sizeof(header));
  // Count is clamped to the bytes actually returned and cut to whole items: Count 3 of 20-byte
  // items with only 50 bytes after the header gives 50, cut to 40, which is two items.
  const size_t bytes = std::min<size_t>(size_t{header.Count} * itemBytes, reply.Value.size() - sizeof(header));
  return {reply.Value.begin() + sizeof(header),
          reply.Value.begin() + static_cast<std::ptrdiff_t>(sizeof(header) + bytes / itemBytes * itemBytes)};
}

nlohmann::ordered_json JackEntries(const ks::KsHandle& topology, ULONG pin) {
  nlohmann::ordered_json descriptions = nlohmann::ordered_json::array();
  const std::vector<UCHAR> first = PinItems(topology, pin, KSPROPERTY_JACK_DESCRIPTION, sizeof(KSJACK_DESCRIPTION));
  // One report entry per first-form description, in the order the pin returned them.
  for (size_t at = 0; at < first.size(); at += sizeof(KSJACK_DESCRIPTION)) {
    KSJACK_DESCRIPTION jack;
    std::memcpy(&jack, first.data() + at, sizeof(jack));
    descriptions.push_back({{"channel_mapping", HexText("0x%X", unsigned(jack.ChannelMapping))},
                            {"color", HexText("0x%06X", unsigned(jack.Color))},
                            {"connection_type", int(jack.ConnectionType)},
                            {"geo_location", int(jack.GeoLocation)},
                            {"gen_location", int(jack.GenLocation)},
                            {"port_connection", int(jack.PortConnection)},
                            {"connected", jack.IsConnected != 0}});
  }
  const std::vector<UCHAR> second = PinItems(topology, pin, KSPROPERTY_JACK_DESCRIPTION2, sizeof(KSJACK_DESCRIPTION2));
  // The second form is merged into the first by index. Extra items on either side are ignored, so
  // entries without a second form lack device_state and capabilities.
  for (size_t at = 0, i = 0; at < second.size() && i < descriptions.size(); at += sizeof(KSJACK_DESCRIPTION2), ++i) {
    KSJACK_DESCRIPTION2 jack;
    std::memcpy(&jack, second.data() + at, sizeof(jack));
    descriptions[i]["device_state"] = HexText("0x%X", unsigned(jack.DeviceStateInfo));
    descriptions[i]["capabilities"] = HexText("0x%X", unsigned(jack.JackCapabilities));
  }
  return descriptions;
}

}  // namespace

StartedFilters::StartedFilters(PDEVICE_OBJECT functionalDevice) {
  // With no functional device, filters_ stays empty and every lookup returns nothing.
  if (functionalDevice == nullptr) return;
  for (const platform::SubdeviceRecord& record : platform::Subdevices(functionalDevice)) {
    platform::ks::PortRef port = platform::ks::PortFrom(record.port);
    const platform::ComRef<IMiniport> miniport = port == nullptr ? nullptr : port->Miniport();
    // Subdevices whose port yields no miniport are left out of every section.
    if (miniport == nullptr) continue;
    // Only wave ports can be capture; topology filters always keep false.
    const bool capture = port->IsWavePort() && CapturesData(miniport);
    filters_.push_back({record.name, Utf16ToUtf8(record.name), std::move(port), capture});
  }
}

const StartedFilters::Filter* StartedFilters::TopologyFilter() const {
  for (const Filter& filter : filters_) {
    // The first topology subdevice in registration order is the one used.
    if (IsEqualGUID(filter.port->PortClass(), CLSID_PortTopology)) return &filter;
  }
  return nullptr;
}

platform::ks::KsPort* StartedFilters::Topology() const {
  const Filter* topology = TopologyFilter();
  return topology != nullptr ? topology->port.get() : nullptr;
}

std::u16string StartedFilters::TopologyName() const {
  const Filter* topology = TopologyFilter();
  return topology != nullptr ? topology->name : std::u16string();
}

platform::ComRef<IMiniportWaveRT> StartedFilters::FirstWave(bool capture) const {
  for (const Filter& filter : filters_) {
    // Returns the first match's WaveRT miniport, or null when no wave filter of that direction
    // exists.
    if (filter.port->IsWavePort() && filter.capture == capture) return filter.port->WaveMiniport();
  }
  return nullptr;
}

std::string StartedFilters::WaveOf(const std::string& engine, bool capture) const {
  // The driver names an engine's wave subdevice after the engine.
  const std::string name = engine + "Wave";
  for (const Filter& filter : filters_) {
    // E.g. engine "Speaker" matches only a wave subdevice named "SpeakerWave" of the same
    // direction.
    if (filter.port->IsWavePort() && filter.capture == capture && filter.subdevice == name) return name;
  }
  return {};
}

nlohmann::ordered_json StartedFilters::Section() const {
  nlohmann::ordered_json section = nlohmann::ordered_json::array();
  for (const Filter& filter : filters_) {
    const bool wave = filter.port->IsWavePort();
    nlohmann::ordered_json entry = {{"subdevice", filter.subdevice}, {"kind", wave ? "wavert" : "topology"}};
    if (wave) entry["direction"] = filter.capture ? "capture" : "render";
    const nlohmann::ordered_json described = ks::DescribeFilter(filter.port->Miniport());
    // The description's keys are merged in, and they replace "subdevice", "kind" or "direction" if
    // they share a name.
    if (described.is_object()) entry.update(described);
    section.push_back(std::move(entry));
  }
  return section;
}

nlohmann::ordered_json StartedFilters::JackSection(PDEVICE_OBJECT functionalDevice) const {
  nlohmann::ordered_json section = nlohmann::ordered_json::array();
  const Filter* filter = TopologyFilter();
  if (filter == nullptr) return section;
  // Opened by subdevice name as a client would; the handle lives for all the pin queries below.
  const ks::KsHandle topology(functionalDevice, filter->name);
  PPCFILTER_DESCRIPTOR description = nullptr;
  // If the open fails or no pin description is available, the jacks section is an empty array.
  if (!NT_SUCCESS(topology.OpenStatus()) || !NT_SUCCESS(filter->port->Miniport()->GetDescription(&description))) {
    return section;
  }
  for (ULONG pin = 0; pin < description->PinCount; ++pin) {
    nlohmann::ordered_json jacks = JackEntries(topology, pin);
    // Pins that answer neither jack property are omitted.
    if (!jacks.empty()) section.push_back({{"pin", pin}, {"descriptions", std::move(jacks)}});
  }
  return section;
}

}  // namespace testbed
