/*
 * Derives stream paths from the parsed audio function: for each streaming interface, its data
 * endpoint and channel count. SelectionWatch hooks the device model so that each interface
 * selection the driver makes becomes a path handed to a callback, and it unhooks on destruction.
 */
#include "StreamPaths.h"

#include <algorithm>
#include <set>

namespace testbed {

std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration) {
  const AudioFunction function = ParseAudioFunction(configuration);
  std::vector<StreamPath> paths;
  std::set<uint8_t> seen;
  for (const AlternateSetting& setting : function.settings) {
    // Only settings with a general descriptor count, and only the first such setting of each
    // interface.
    if (!setting.general || !seen.insert(setting.interfaceNumber).second) continue;
    paths.push_back({setting.interfaceNumber, setting.DataEndpoint(), setting.format.channels});
  }
  return paths;
}

std::vector<uint8_t> DataEndpoints(const AudioFunction& function, bool capture) {
  std::vector<uint8_t> endpoints;
  for (const AlternateSetting& setting : function.settings) {
    const std::optional<uint8_t> endpoint = setting.general ? setting.DataEndpoint() : std::nullopt;
    // Bit 7 of an endpoint address marks IN, so 0x81 is capture and 0x01 render.
    const bool in = endpoint && (*endpoint & 0x80) != 0;
    if (endpoint && in == capture && std::find(endpoints.begin(), endpoints.end(), *endpoint) == endpoints.end())
      endpoints.push_back(*endpoint);
  }
  return endpoints;
}

std::optional<StreamPath> SelectedPath(const AudioFunction& function, uint8_t interfaceNumber, uint8_t alternate) {
  // Alternate 0, the zero-bandwidth setting, never yields a path.
  const AlternateSetting* setting = alternate != 0 ? function.Setting(interfaceNumber, alternate) : nullptr;
  if (setting == nullptr) return std::nullopt;
  const std::optional<uint8_t> endpoint = setting->DataEndpoint();
  if (!endpoint) return std::nullopt;
  return StreamPath{interfaceNumber, endpoint, setting->format.channels};
}

SelectionWatch::SelectionWatch(UsbDeviceModel& model, std::function<void(const StreamPath&)> selected) : model_(model) {
  // The listener holds the model's audio function by reference and owns the moved callback.
  model_.ListenForSelections([&function = model.Controls().Function(), selected = std::move(selected)](
                                 uint8_t interfaceNumber, uint8_t alternate) {
    if (const std::optional<StreamPath> path = SelectedPath(function, interfaceNumber, alternate)) selected(*path);
  });
}

// Installing an empty listener ensures no callback runs once the watch is gone.
SelectionWatch::~SelectionWatch() { model_.ListenForSelections({}); }

}  // namespace testbed
