#include "StreamTerminals.h"

#include <algorithm>
#include <map>
#include <set>

namespace testbed {
namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kClassInterfaceDescriptor = 0x24;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControl = 0x01;
constexpr uint8_t kAudioStreaming = 0x02;
constexpr uint16_t kUsbStreaming = 0x0101;

enum Subtype : uint8_t {
  kInputTerminal = 2,
  kOutputTerminal = 3,
  kMixer = 4,
  kSelector = 5,
  kFeature = 6,
  kProcessing = 7,
  kExtension = 8,
};

struct Unit {
  uint8_t subtype = 0;
  uint16_t terminalType = 0;
  std::vector<uint8_t> sources;
};

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// The source ids a unit lists; a count that runs past its descriptor gives none.
std::vector<uint8_t> Sources(const uint8_t* d, size_t length) {
  auto counted = [&](size_t countAt) -> std::vector<uint8_t> {
    if (length <= countAt || countAt + 1 + d[countAt] > length) return {};
    return {d + countAt + 1, d + countAt + 1 + d[countAt]};
  };
  switch (d[2]) {
    case kOutputTerminal:
      return length > 7 ? std::vector<uint8_t>{d[7]} : std::vector<uint8_t>{};
    case kFeature:
      return length > 4 ? std::vector<uint8_t>{d[4]} : std::vector<uint8_t>{};
    case kMixer:
    case kSelector:
      return counted(4);
    case kProcessing:
    case kExtension:
      return counted(6);
    default:
      return {};
  }
}

struct Walk {
  std::map<uint8_t, Unit> units;
  std::vector<std::pair<uint8_t, uint8_t>> streamLinks;  // interface number, terminal link
};

Walk WalkConfiguration(const std::vector<uint8_t>& configuration) {
  Walk walk;
  size_t end = configuration.size();
  if (end >= 4) end = std::min<size_t>(end, Word(configuration.data() + 2));
  uint8_t subclass = 0;
  std::set<uint8_t> linkedInterfaces;
  uint8_t interfaceNumber = 0;
  for (size_t at = 0; end - at >= 2;) {
    const uint8_t* d = configuration.data() + at;
    const size_t length = d[0];
    if (length < 2 || length > end - at) break;
    if (d[1] == kInterfaceDescriptor && length >= 9) {
      interfaceNumber = d[2];
      subclass = d[5] == kAudioClass ? d[6] : 0;
    } else if (d[1] == kClassInterfaceDescriptor && length >= 4) {
      if (subclass == kAudioControl && d[2] >= kInputTerminal && d[2] <= kExtension) {
        Unit unit{d[2], 0, Sources(d, length)};
        if ((d[2] == kInputTerminal || d[2] == kOutputTerminal) && length >= 6) unit.terminalType = Word(d + 4);
        walk.units[d[3]] = std::move(unit);
      } else if (subclass == kAudioStreaming && d[2] == 1 && linkedInterfaces.insert(interfaceNumber).second) {
        walk.streamLinks.emplace_back(interfaceNumber, d[3]);
      }
    }
    at += length;
  }
  return walk;
}

// Depth first from id towards the inputs, each unit once: the first terminal that accepts.
template <typename Accept>
std::optional<uint8_t> Search(const Walk& walk, uint8_t id, std::set<uint8_t>& seen, Accept accept) {
  if (!seen.insert(id).second) return std::nullopt;
  const auto it = walk.units.find(id);
  if (it == walk.units.end()) return std::nullopt;
  if (accept(id, it->second)) return id;
  for (uint8_t source : it->second.sources) {
    if (auto found = Search(walk, source, seen, accept)) return found;
  }
  return std::nullopt;
}

std::optional<uint16_t> FarTerminalType(const Walk& walk, uint8_t link) {
  const auto linked = walk.units.find(link);
  if (linked == walk.units.end()) return std::nullopt;
  if (linked->second.terminalType != kUsbStreaming) return linked->second.terminalType;
  if (linked->second.subtype == kOutputTerminal) {
    std::set<uint8_t> seen;
    const auto input = Search(walk, link, seen, [](uint8_t, const Unit& unit) {
      return unit.subtype == kInputTerminal && unit.terminalType != kUsbStreaming;
    });
    if (input) return walk.units.at(*input).terminalType;
    return std::nullopt;
  }
  for (const auto& [id, unit] : walk.units) {
    if (unit.subtype != kOutputTerminal || unit.terminalType == kUsbStreaming) continue;
    std::set<uint8_t> seen;
    if (Search(walk, id, seen, [link](uint8_t at, const Unit&) { return at == link; })) return unit.terminalType;
  }
  return std::nullopt;
}

}  // namespace

std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration) {
  const Walk walk = WalkConfiguration(configuration);
  std::vector<StreamPath> paths;
  for (const auto& [interfaceNumber, link] : walk.streamLinks) paths.push_back({interfaceNumber, FarTerminalType(walk, link)});
  return paths;
}

}  // namespace testbed
