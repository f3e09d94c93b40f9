/*
 * For each streaming interface with a terminal link, builds a path naming the terminal type at the
 * far end of the audio function's unit graph, along with the data endpoint. A non-streaming linked
 * terminal gives its own type. For a streaming output terminal, the search walks back through
 * sources to a non-streaming input terminal. For a streaming input terminal, it searches from each
 * non-streaming output terminal back towards the link.
 */
#include "StreamTerminals.h"

#include <set>

#include "devices/AudioFunction.h"

namespace testbed {
namespace {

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

bool IsTerminal(const AudioEntity& entity) {
  return entity.subtype == kInputTerminal || entity.subtype == kOutputTerminal;
}

uint16_t TerminalType(const AudioEntity& entity) {
  // Terminal type is little-endian at bytes 4 and 5: bytes 0x01, 0x01 give 0x0101, the USB
  // streaming type.
  return static_cast<uint16_t>(entity.bytes[4] | entity.bytes[5] << 8);
}

// The source ids an entity lists (the parse has checked that its counted arrays are whole).
std::vector<uint8_t> Sources(const AudioEntity& entity) {
  const std::vector<uint8_t>& d = entity.bytes;
  // A counted list has its count byte at countAt and the ids right after it, e.g. count 2 at byte
  // 4 gives ids at bytes 5 and 6.
  auto counted = [&](size_t countAt) { return std::vector<uint8_t>(d.begin() + countAt + 1, d.begin() + countAt + 1 + d[countAt]); };
  switch (entity.subtype) {
    case kOutputTerminal:
      // An output terminal names its one source at byte 7, a feature unit at byte 4.
      return {d[7]};
    case kFeature:
      return {d[4]};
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

// Depth first from id towards the inputs, each entity once: the first one that accepts.
template <typename Accept>
const AudioEntity* Search(const AudioFunction& function, uint8_t id, std::set<uint8_t>& seen, Accept accept) {
  // The seen set stops cycles and repeated visits, so each search ends.
  if (!seen.insert(id).second) return nullptr;
  const AudioEntity* entity = function.Entity(id);
  if (entity == nullptr) return nullptr;
  if (accept(*entity)) return entity;
  for (uint8_t source : Sources(*entity)) {
    if (const AudioEntity* found = Search(function, source, seen, accept)) return found;
  }
  return nullptr;
}

std::optional<uint16_t> FarTerminalType(const AudioFunction& function, uint8_t link) {
  const AudioEntity* linked = function.Entity(link);
  if (linked == nullptr || !IsTerminal(*linked)) return std::nullopt;
  // A linked terminal that is not USB streaming gives its own type directly.
  if (TerminalType(*linked) != kUsbStreaming) return TerminalType(*linked);
  std::set<uint8_t> seen;
  if (linked->subtype == kOutputTerminal) {
    // Walks back from the streaming output terminal to the first non-streaming input terminal that
    // feeds it.
    const AudioEntity* input = Search(function, link, seen, [](const AudioEntity& entity) {
      return entity.subtype == kInputTerminal && TerminalType(entity) != kUsbStreaming;
    });
    if (input != nullptr) return TerminalType(*input);
    return std::nullopt;
  }
  // For each non-streaming output terminal, the search restarts with a cleared seen set and checks
  // whether its sources reach the link.
  for (const AudioEntity& entity : function.entities) {
    if (entity.subtype != kOutputTerminal || TerminalType(entity) == kUsbStreaming) continue;
    seen.clear();
    if (Search(function, entity.id, seen, [link](const AudioEntity& at) { return at.id == link; })) {
      return TerminalType(entity);
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> DataEndpoint(const AlternateSetting& setting) {
  for (const EndpointInfo& endpoint : setting.endpoints) {
    // The first isochronous (type 1) endpoint that is not a feedback endpoint is the data
    // endpoint.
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
    // Settings with no terminal link are skipped, and each interface is taken once, from its first
    // linked setting.
    if (setting.terminalLink == 0 || !seen.insert(setting.interfaceNumber).second) continue;
    paths.push_back({setting.interfaceNumber, FarTerminalType(function, setting.terminalLink), DataEndpoint(setting)});
  }
  return paths;
}

}  // namespace testbed
