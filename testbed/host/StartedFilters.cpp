#include "StartedFilters.h"

#include <testing/portcls.h>

#include "devices/DeviceFile.h"
#include "ks/KsClient.h"

namespace testbed {
namespace {

template <typename Interface>
Interface* Query(PUNKNOWN unknown, REFIID iid) {
  PVOID object = nullptr;
  if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(iid, &object))) return nullptr;
  return static_cast<Interface*>(object);
}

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
    Filter filter;
    filter.subdevice = Utf16ToUtf8(record.name);
    filter.wave = Query<IMiniportWaveRT>(record.miniport, IID_IMiniportWaveRT);
    filter.miniport = filter.wave != nullptr ? filter.wave : Query<IMiniport>(record.miniport, IID_IMiniportTopology);
    if (filter.miniport == nullptr) continue;
    if (filter.wave != nullptr) filter.capture = CapturesData(filter.wave);
    filters_.push_back(filter);
  }
}

StartedFilters::~StartedFilters() {
  for (Filter& filter : filters_) {
    filter.miniport->Release();
    filter.miniport = nullptr;
    filter.wave = nullptr;
  }
}

IMiniport* StartedFilters::Topology() const {
  for (const Filter& filter : filters_) {
    if (filter.wave == nullptr) return filter.miniport;
  }
  return nullptr;
}

IMiniportWaveRT* StartedFilters::FirstWave(bool capture) const {
  for (const Filter& filter : filters_) {
    if (filter.wave != nullptr && filter.capture == capture) return filter.wave;
  }
  return nullptr;
}

nlohmann::ordered_json StartedFilters::Section() const {
  nlohmann::ordered_json section = nlohmann::ordered_json::array();
  for (const Filter& filter : filters_) {
    nlohmann::ordered_json entry = {{"subdevice", filter.subdevice},
                                    {"kind", filter.wave == nullptr ? "topology" : "wavert"}};
    if (filter.wave != nullptr) entry["direction"] = filter.capture ? "capture" : "render";
    const nlohmann::ordered_json described = ks::DescribeFilter(filter.miniport);
    if (described.is_object()) entry.update(described);
    section.push_back(std::move(entry));
  }
  return section;
}

}  // namespace testbed
