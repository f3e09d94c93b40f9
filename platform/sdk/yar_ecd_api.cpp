// Stand-in for the second headset SDK. It holds one 944-byte device record in the JSON state
// file named by YAR_SDK_STATE; without the file there is no device.
//
//   { "record": "<1888 hex digits>",        the device as getDeviceInfo reports it; absent:
//                                           the caller's pre-filled record is adopted
//     "device_count": 1,                    what getDeviceCount answers (default 1)
//     "results": { "<export>": <result> },  answered instead of working
//     "throws": { "<export>": true } }      fails inside with an exception
//
// In the file named by YAR_SDK_SEEN, where that is set, it keeps what it saw: "calls" (per
// export), "prefill" (the record as getDeviceInfo last received it) and "sets" (group of each
// of the last accepted setDeviceProperty calls). Every export refuses a call whose SDK code is not its own, and
// answers General for a state whose members have other types, for a state file it refuses
// (see state_file.h), for a failure inside and for a state it cannot save.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "state_file.h"

namespace {

using nlohmann::json;

// The code this SDK demands as the last argument of every export and at kCodeOffset of the
// record; a caller with another one is refused.
constexpr std::uint32_t kSdkCode = 0x5A524E01;

constexpr std::size_t kRecordSize = 944;
constexpr std::size_t kCodeOffset = 896;
constexpr std::int32_t kGeneral = -1;
constexpr std::int32_t kGetInfoFailed = -3;

// Where each property group's block starts in the record and how many bytes it spans.
struct GroupBlock {
  std::uint32_t group;
  std::size_t offset;
  std::size_t size;
};
constexpr GroupBlock kGroupBlocks[] = {
    {1, 0, 32},    // microphone
    {2, 32, 35},   // speaker
    {3, 900, 32},  // EQ
};

bool usable(const json& state) {
  return standin::members_fit(state, {{"results", standin::is_integer_map},
                                      {"throws", standin::is_flag_map},
                                      {"device_count", standin::is_number},
                                      {"record", standin::is_text}});
}

bool seen_usable(const json& seen) {
  return standin::members_fit(
      seen, {{"calls", standin::is_integer_map}, {"prefill", standin::is_text}, {"sets", standin::is_list}});
}

const standin::StateFile& state_file() {
  static const standin::StateFile file("YAR_SDK_STATE", "YAR_SDK_SEEN", usable, seen_usable);
  return file;
}

// Runs one export under the stand-in's lock with the state loaded, then saves what it saw and
// the state, the state only when the call changed it (StateFile::Call::save). Without a state file it answers
// without_state; a refused file and a state that cannot be saved fail the call with General
// and leave the file as it was: no exception leaves an export.
template <typename Body>
std::int32_t with_state(const char* export_name, std::uint32_t code, std::int32_t without_state, Body body) noexcept {
  try {
    auto call = state_file().call();
    json* seen = call.seen();
    auto& loaded = call.loaded();
    if (seen == nullptr || loaded.kind == standin::LoadedState::Kind::refused) return kGeneral;
    standin::StateFile::count_call(*seen, export_name);
    std::int32_t result = without_state;
    if (loaded.state) {
      standin::CallState& state = *loaded.state;
      standin::StateFile::throw_if_asked(state.get(), export_name);
      result = kGeneral;
      if (const auto injected = standin::StateFile::injected_result(state.get(), export_name))
        result = *injected;
      else if (code == kSdkCode)
        result = body(state, *seen);
    }
    return call.save() ? result : kGeneral;
  } catch (...) {
    return kGeneral;
  }
}

// The process that loads the stand-in holds its state from then on (state_file.h).
[[gnu::constructor]] void hold_state_at_load() { state_file().hold_or_exit(); }

[[maybe_unused]] const GroupBlock* block_of(std::uint32_t group) {
  for (const auto& block : kGroupBlocks)
    if (block.group == group) return &block;
  return nullptr;
}

}  // namespace

STANDIN_EXPORT std::int32_t init(std::uint32_t code) {
  return with_state("init", code, code == kSdkCode ? 0 : kGeneral, [](standin::CallState&, json&) { return 0; });
}

STANDIN_EXPORT std::int32_t unInit(std::uint32_t code) {
  return with_state("unInit", code, code == kSdkCode ? 0 : kGeneral, [](standin::CallState&, json&) { return 0; });
}

STANDIN_EXPORT std::int32_t getDeviceCount(std::uint32_t code) {
  return with_state("getDeviceCount", code, 0,
                    [](standin::CallState& state, json&) { return state.get().value("device_count", 1); });
}

STANDIN_EXPORT std::int32_t getDeviceInfo(std::int32_t index, std::uint8_t* record, std::uint32_t code) {
  return with_state("getDeviceInfo", code, kGetInfoFailed, [&](standin::CallState& state, json& seen) {
    if (record == nullptr || index < 0 || index >= state.get().value("device_count", 1)) return kGeneral;
    std::uint32_t stamped;
    std::memcpy(&stamped, record + kCodeOffset, sizeof stamped);
    if (stamped != kSdkCode) return kGetInfoFailed;
    seen["prefill"] = standin::to_hex(record, kRecordSize);
    if (const auto stored_text = state.get().find("record"); stored_text != state.get().end()) {
      const auto stored = standin::from_hex(stored_text->get<std::string>());
      if (!stored || stored->size() != kRecordSize) {
        state_file().report_state("has a \"record\" that is not " + std::to_string(kRecordSize) +
                                  " bytes in hex digits, so getDeviceInfo fails");
        return kGetInfoFailed;
      }
      std::memcpy(record, stored->data(), kRecordSize);
    } else {
      state.change()["record"] = seen["prefill"];
    }
    return 1;
  });
}

#ifndef STANDIN_WITHOUT_setDeviceProperty
STANDIN_EXPORT std::int32_t setDeviceProperty(std::uint8_t* record, std::uint32_t group, std::uint8_t* block,
                                              std::uint32_t code) {
  return with_state("setDeviceProperty", code, kGeneral, [&](standin::CallState& state, json& seen) {
    const GroupBlock* layout = block_of(group);
    if (record == nullptr || layout == nullptr || block != record + layout->offset) return kGeneral;
    auto stored = standin::from_hex(state.get().value("record", std::string()));
    if (!stored || stored->size() != kRecordSize) stored.emplace(record, record + kRecordSize);
    std::memcpy(stored->data() + layout->offset, block, layout->size);
    const std::string changed = standin::to_hex(stored->data(), kRecordSize);
    if (state.get().value("record", std::string()) != changed) state.change()["record"] = changed;
    standin::StateFile::note(seen, "sets", group);
    return 0;
  });
}
#endif

STANDIN_EXPORT std::int32_t releaseDeviceInfo(std::uint8_t*, std::uint32_t code) {
  return with_state("releaseDeviceInfo", code, 0, [](standin::CallState&, json&) { return 0; });
}
