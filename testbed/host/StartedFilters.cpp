#include "StartedFilters.h"

#include <testing/portcls.h>

#include "devices/DeviceFile.h"
#include "ks/KsClient.h"

namespace testbed {
namespace {

// A WaveRT filter captures when its streaming (sink) pin hands data out of the filter.
bool CapturesData(IMiniport* miniport) {
  PPCFILTER_DESCRIPTOR filter = nullptr;
  if (!NT_SUCCESS(miniport->GetDescription(&filter)) || filter == nullptr) return false;
  for (ULONG i = 0; i < filter->PinCount; ++i) {
    const auto& pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                                size_t(i) * filter->PinSize)
                          ->KsPinDescriptor;
    if (pin.Communication == KSPIN_COMMUNICATION_SINK) return pin.DataFlow == KSPIN_DATAFLOW_OUT;
  }
  return false;
}

}  // namespace

StartedFilters::StartedFilters(PDEVICE_OBJECT functionalDevice) {
  if (functionalDevice == nullptr) return;
  for (const platform::SubdeviceRecord& record : platform::Subdevices(functionalDevice)) {
    platform::ks::PortRef port = platform::ks::PortFrom(record.port);
    const platform::ComRef<IMiniport> miniport = port == nullptr ? nullptr : port->Miniport();
    if (miniport == nullptr) continue;
    const bool capture = port->IsWavePort() && CapturesData(miniport);
    filters_.push_back({record.name, Utf16ToUtf8(record.name), std::move(port), capture});
  }
}

const StartedFilters::Filter* StartedFilters::TopologyFilter() const {
  for (const Filter& filter : filters_) {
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
    if (filter.port->IsWavePort() && filter.capture == capture) return filter.port->WaveMiniport();
  }
  return nullptr;
}

nlohmann::ordered_json StartedFilters::Section() const {
  nlohmann::ordered_json section = nlohmann::ordered_json::array();
  for (const Filter& filter : filters_) {
    const bool wave = filter.port->IsWavePort();
    nlohmann::ordered_json entry = {{"subdevice", filter.subdevice}, {"kind", wave ? "wavert" : "topology"}};
    if (wave) entry["direction"] = filter.capture ? "capture" : "render";
    const nlohmann::ordered_json described = ks::DescribeFilter(filter.port->Miniport());
    if (described.is_object()) entry.update(described);
    section.push_back(std::move(entry));
  }
  return section;
}

}  // namespace testbed
