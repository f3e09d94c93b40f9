#include "StreamPaths.h"

#include <set>

#include "devices/AudioFunction.h"

namespace testbed {
namespace {

std::optional<uint8_t> DataEndpoint(const AlternateSetting& setting) {
  for (const EndpointInfo& endpoint : setting.endpoints) {
    if (endpoint.Type() == 1 && !setting.IsFeedback(endpoint)) return endpoint.address;
  }
  return std::nullopt;
}

}  // namespace

std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration) {
  const AudioFunction function = ParseAudioFunction(configuration);
  std::vector<StreamPath> paths;
  std::set<uint8_t> seen;
  for (const AlternateSetting& setting : function.settings) {
    if (setting.terminalLink == 0 || !seen.insert(setting.interfaceNumber).second) continue;
    paths.push_back({setting.interfaceNumber, DataEndpoint(setting)});
  }
  return paths;
}

std::optional<StreamPath> PathOfEngine(const std::vector<StreamPath>& paths, bool capture, size_t rank) {
  for (const StreamPath& path : paths) {
    if (!path.dataEndpoint || path.Capture() != capture) continue;
    if (rank-- == 0) return path;
  }
  return std::nullopt;
}

}  // namespace testbed
