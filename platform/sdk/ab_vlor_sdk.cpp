// Stand-in for the headset effects SDK. Endpoints and their property values live in the
// JSON state file named by ABVLOR_SDK_STATE; without it there are no endpoints.
//
//   { "endpoints": [ { "id": "<32 hex digits>", "properties": { "InstanceID": "...",
//                      "USBVendorID": 1234, "VolumeLevel": -9.26, ... } } ],
//     "results": { "<export>": <result it answers instead of working> },
//     "set_results": { "<property>": <result a write of it answers> },
//     "accepts_writes": n,                  n more writes are stored, then every write
//                                           answers Unknown error, as on a full disk
//     "throws": { "<export>": true } }      it fails inside with an exception
//
// An integer property reads as tag 2, a float as tag 3, a text as tag 5, a list of numbers
// as tag-3 floats; { "tag": t, "values": [...], "count": n, "result": r, "null_data": b }
// gives a blob exactly so, its count being that of its values (a blob without data may give
// any count). In the file named by ABVLOR_SDK_SEEN, where that is set, it keeps what it saw:
// "calls" (per export), "writes" (the last accepted writes), "played", "blobs_outstanding" and
// "bad_frees" (frees of unknown pointers or with another tag or count than the blob was handed
// out with). A state whose members have other types, a state file it refuses (see
// state_file.h), a failure inside and a state that cannot be saved answer Unknown error and
// leave the file as it was.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "state_file.h"
#include "utf16.h"

namespace {

using nlohmann::json;

constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kUnknownError = 1;
constexpr std::int32_t kParameterError = 5;
constexpr std::int32_t kPropertyError = 6;

constexpr std::uint32_t kTagEndpoint = 1;
constexpr std::uint32_t kTagInt = 2;
constexpr std::uint32_t kTagFloat = 3;
constexpr std::uint32_t kTagByte = 4;
constexpr std::uint32_t kTagText = 5;
constexpr std::uint32_t kTagPair = 10;

bool usable(const json& state);

bool seen_usable(const json& seen) {
  return standin::members_fit(seen, {{"calls", standin::is_integer_map},
                                     {"writes", standin::is_list},
                                     {"played", standin::is_list},
                                     {"blobs_outstanding", standin::is_number},
                                     {"bad_frees", standin::is_number}});
}

const standin::StateFile& state_file() {
  static const standin::StateFile file("ABVLOR_SDK_STATE", "ABVLOR_SDK_SEEN", usable, seen_usable);
  return file;
}

struct Blob {
  std::uint32_t tag = 0;
  std::int32_t count = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::u16string> texts;  // tag 5: the strings the element pointers point at
};

// Blobs handed out and not yet given back, by data pointer.
std::map<void*, std::unique_ptr<Blob>>& outstanding() {
  static std::map<void*, std::unique_ptr<Blob>> blobs;
  return blobs;
}

[[maybe_unused]] std::uint32_t normalised(std::uint32_t tag) { return tag >= 1 && tag <= 12 ? tag : 0; }

template <typename T>
void append(std::vector<std::uint8_t>& bytes, T value) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

std::int32_t word_of(const json& value) {
  if (value.is_number_float()) {
    float f = value.get<float>();
    std::int32_t word;
    std::memcpy(&word, &f, sizeof word);
    return word;
  }
  return value.is_number() ? value.get<std::int32_t>() : 0;
}

void append_element(Blob& blob, const json& value) {
  switch (blob.tag) {
    case kTagEndpoint: {
      auto id = standin::from_hex(value.is_string() ? value.get<std::string>() : "");
      if (!id) id.emplace();
      id->resize(16);
      blob.bytes.insert(blob.bytes.end(), id->begin(), id->end());
      break;
    }
    case kTagFloat:
      append(blob.bytes, value.is_number() ? value.get<float>() : 0.0f);
      break;
    case kTagByte:
      append(blob.bytes, static_cast<std::uint8_t>(word_of(value)));
      break;
    case kTagText:
      // Pointers are patched in once every text has its final place.
      blob.texts.push_back(value.is_string() ? standin::utf16_of(value.get<std::string>()) : u"");
      append(blob.bytes, value.is_null() ? std::uintptr_t{0} : std::uintptr_t{1});
      break;
    case 8:
    case 9:
      for (int i = 0; i < 3; ++i) append(blob.bytes, value.is_array() && i < int(value.size()) ? word_of(value[i]) : 0);
      break;
    case kTagPair:
      for (int i = 0; i < 2; ++i) append(blob.bytes, value.is_array() && i < int(value.size()) ? word_of(value[i]) : 0);
      break;
    default:
      append(blob.bytes, word_of(value));
      break;
  }
}

std::unique_ptr<Blob> make_blob(std::uint32_t tag, const json& values) {
  auto blob = std::make_unique<Blob>();
  blob->tag = tag;
  for (const auto& value : values) append_element(*blob, value);
  blob->count = static_cast<std::int32_t>(values.size());
  if (tag == kTagText) {
    auto* slots = reinterpret_cast<std::uintptr_t*>(blob->bytes.data());
    for (std::size_t i = 0; i < blob->texts.size(); ++i)
      if (slots[i] != 0) slots[i] = reinterpret_cast<std::uintptr_t>(blob->texts[i].c_str());
  }
  if (blob->bytes.empty()) blob->bytes.resize(1);  // a count of 0 still gets a real pointer
  return blob;
}

// Hands a blob out through the out-parameters and remembers it until it is given back.
void hand_out(std::unique_ptr<Blob> blob, std::uint32_t* tag, std::int32_t* count, void** data) {
  *tag = blob->tag;
  *count = blob->count;
  *data = blob->bytes.data();
  outstanding()[*data] = std::move(blob);
}

void note_outstanding(json& seen) { seen["blobs_outstanding"] = outstanding().size(); }

// A property value as stored in the state, turned into (result, blob description).
struct Reading {
  std::int32_t result = kSuccess;
  std::uint32_t tag = 0;
  json values = json::array();
  std::optional<std::int32_t> count;
  bool null_data = false;
};

Reading reading_of(const json& value) {
  Reading reading;
  if (value.is_object()) {
    reading.result = value.value("result", kSuccess);
    reading.tag = value.value("tag", 0u);
    if (value.contains("values")) reading.values = value["values"];
    if (value.contains("count")) reading.count = value["count"].get<std::int32_t>();
    reading.null_data = value.value("null_data", false);
  } else if (value.is_number_integer()) {
    reading.tag = kTagInt;
    reading.values.push_back(value);
  } else if (value.is_number()) {
    reading.tag = kTagFloat;
    reading.values.push_back(value);
  } else if (value.is_string()) {
    reading.tag = kTagText;
    reading.values.push_back(value);
  } else if (value.is_array()) {
    reading.tag = kTagFloat;
    reading.values = value;
  } else {
    reading.result = kPropertyError;
  }
  return reading;
}

std::int32_t answer(const Reading& reading, std::uint32_t* tag, std::int32_t* count, void** data) {
  if (!reading.null_data) {
    hand_out(make_blob(reading.tag, reading.values), tag, count, data);
  } else {
    *tag = reading.tag;
    *count = reading.count.value_or(0);
  }
  return reading.result;
}

std::string endpoint_id_of(const json& endpoint, std::size_t index) {
  if (endpoint.contains("id") && endpoint["id"].is_string()) return endpoint["id"].get<std::string>();
  std::uint8_t id[16] = {};
  id[0] = static_cast<std::uint8_t>(index + 1);
  return standin::to_hex(id, sizeof id);
}

// The endpoint whose identifier the caller passed, or -1.
int find_endpoint(const json& state, const std::uint8_t* id) {
  const auto endpoints = state.find("endpoints");
  if (endpoints == state.end()) return -1;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    auto bytes = standin::from_hex(endpoint_id_of((*endpoints)[i], i));
    if (bytes && bytes->size() == 16 && std::memcmp(bytes->data(), id, 16) == 0) return static_cast<int>(i);
  }
  return -1;
}

json stored_value(std::uint32_t tag, const void* data) {
  switch (tag) {
    case kTagInt:
      return *static_cast<const std::int32_t*>(data);
    case kTagFloat:
      return *static_cast<const float*>(data);
    case kTagByte:
      return *static_cast<const std::uint8_t*>(data);
    case kTagPair: {
      // A channel volume: the second word carries the level in dB as a float.
      const auto* words = static_cast<const std::int32_t*>(data);
      float level;
      std::memcpy(&level, &words[1], sizeof level);
      return level;
    }
    default:
      return nullptr;
  }
}

bool is_count(const json& value) {
  return value.is_number_integer() && value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

// A blob description whose count is that of its values: the stand-in never hands out fewer
// elements than it says. Without data nothing is handed out, so any count may be given.
bool count_fits_data(const json& value) {
  const auto count = value.find("count");
  if (count == value.end() || value.value("null_data", false)) return true;
  const auto values = value.find("values");
  return *count == (values == value.end() ? 0 : values->size());
}

// A property as reading_of takes it: a plain value, or a blob description of typed members.
bool is_property_value(const json& value) {
  return !value.is_object() ||
         (standin::members_fit(value, {{"result", standin::is_number},
                                       {"tag", standin::is_number},
                                       {"values", [](const json& v) { return v.is_array(); }},
                                       {"count", is_count},
                                       {"null_data", [](const json& v) { return v.is_boolean(); }}}) &&
          count_fits_data(value));
}

bool is_endpoint(const json& endpoint) {
  if (!endpoint.is_object()) return false;
  const auto properties = endpoint.find("properties");
  if (properties == endpoint.end()) return true;
  if (!properties->is_object()) return false;
  for (const auto& value : *properties)
    if (!is_property_value(value)) return false;
  return true;
}

bool is_endpoint_list(const json& endpoints) {
  return endpoints.is_array() && std::all_of(endpoints.begin(), endpoints.end(), is_endpoint);
}

bool usable(const json& state) {
  return standin::members_fit(state, {{"results", standin::is_integer_map},
                                      {"throws", standin::is_flag_map},
                                      {"endpoints", is_endpoint_list},
                                      {"endpoint_list", is_property_value},
                                      {"set_results", standin::is_integer_map},
                                      {"accepts_writes", [](const json& v) { return v.is_number_unsigned(); }}});
}

// Runs one export under the stand-in's lock with the state loaded, then saves what it saw and
// the state, the state only when the call changed it. An injected result replaces the body,
// except where the body must run regardless (a free still frees, so an injected failure does
// not leak). A refused state file and a state that cannot be saved fail the call and leave the
// file as it was: no exception leaves an export.
template <typename Body>
std::int32_t with_state(const char* export_name, Body body, bool always_run = false) noexcept {
  try {
    auto call = state_file().call();
    json* seen = call.seen();
    auto& loaded = call.loaded();
    standin::CallState* state = loaded.state ? &*loaded.state : nullptr;
    if (seen == nullptr || loaded.kind == standin::LoadedState::Kind::refused) {
      json unseen = json::object();
      if (always_run) body(nullptr, unseen);
      return kUnknownError;
    }
    standin::StateFile::count_call(*seen, export_name);
    std::optional<std::int32_t> injected;
    if (state != nullptr) {
      injected = standin::StateFile::injected_result(state->get(), export_name);
      standin::StateFile::throw_if_asked(state->get(), export_name);
    }
    std::int32_t result = !injected || always_run ? body(state, *seen) : 0;
    if (injected) result = *injected;
    note_outstanding(*seen);
    return call.save() ? result : kUnknownError;
  } catch (...) {
    return kUnknownError;
  }
}

// The process that loads the stand-in holds its state from then on (state_file.h).
[[gnu::constructor]] void hold_state_at_load() { state_file().hold_or_exit(); }

// Whether one more write may be stored: "accepts_writes", where given, is not used up.
bool has_room_for_a_write(const json& state) {
  const auto left = state.find("accepts_writes");
  return left == state.end() || *left != 0;
}

void take_a_write(json& state) {
  const auto left = state.find("accepts_writes");
  if (left != state.end()) *left = left->get<std::uint64_t>() - 1;
}

// What the test asked a write of the property to answer ("set_results"), if anything.
std::optional<std::int32_t> refused_write(const json& state, const std::string& name) {
  const auto refusals = state.find("set_results");
  if (refusals == state.end()) return std::nullopt;
  const auto refusal = refusals->find(name);
  if (refusal == refusals->end()) return std::nullopt;
  return refusal->get<std::int32_t>();
}

}  // namespace

STANDIN_EXPORT std::int32_t AbVlorInit() {
  return with_state("AbVlorInit", [](standin::CallState*, json&) { return kSuccess; });
}

STANDIN_EXPORT std::int32_t AbVlorDeinit() {
  return with_state("AbVlorDeinit", [](standin::CallState*, json&) { return kSuccess; });
}

STANDIN_EXPORT std::int32_t AbGetAudioEndpoint(std::uint32_t* tag, std::int32_t* count, void** data) {
  return with_state("AbGetAudioEndpoint", [&](standin::CallState* call, json&) {
    if (call == nullptr) return kSuccess;  // no state: no endpoints
    const json& state = call->get();
    if (state.contains("endpoint_list")) return answer(reading_of(state["endpoint_list"]), tag, count, data);
    json ids = json::array();
    if (const auto endpoints = state.find("endpoints"); endpoints != state.end())
      for (std::size_t i = 0; i < endpoints->size(); ++i) ids.push_back(endpoint_id_of((*endpoints)[i], i));
    if (ids.empty()) return kSuccess;
    hand_out(make_blob(kTagEndpoint, ids), tag, count, data);
    return kSuccess;
  });
}

STANDIN_EXPORT std::int32_t AbGetProperty(const std::uint8_t* endpoint, const char16_t* name, std::uint32_t,
                                          std::uint32_t, const void*, std::uint32_t* tag, std::int32_t* count,
                                          void** data) {
  return with_state("AbGetProperty", [&](standin::CallState* call, json&) {
    if (call == nullptr || endpoint == nullptr || name == nullptr) return kParameterError;
    const json& state = call->get();
    const int index = find_endpoint(state, endpoint);
    if (index < 0) return kParameterError;
    const json& endpoint_state = state.at("endpoints").at(static_cast<std::size_t>(index));
    const auto properties = endpoint_state.find("properties");
    const auto key = standin::utf8_of(name);
    if (properties == endpoint_state.end() || !properties->contains(key)) return kPropertyError;
    return answer(reading_of(properties->at(key)), tag, count, data);
  });
}

STANDIN_EXPORT std::int32_t AbSetProperty(const std::uint8_t* endpoint, const char16_t* name, std::uint32_t tag,
                                          std::uint32_t count, const void* data) {
  return with_state("AbSetProperty", [&](standin::CallState* call, json& seen) {
    if (call == nullptr || endpoint == nullptr || name == nullptr || data == nullptr || count != 1)
      return kParameterError;
    const int index = find_endpoint(call->get(), endpoint);
    if (index < 0) return kParameterError;
    const auto key = standin::utf8_of(name);
    if (const auto refusal = refused_write(call->get(), key)) return *refusal;
    auto value = stored_value(tag, data);
    if (value.is_null()) return kParameterError;
    if (!has_room_for_a_write(call->get())) return kUnknownError;
    json& state = call->change();
    take_a_write(state);
    state["endpoints"][index]["properties"][key] = value;
    standin::StateFile::note(seen, "writes", {{"endpoint", index}, {"name", key}, {"tag", tag}, {"value", value}});
    return kSuccess;
  });
}

#ifndef STANDIN_WITHOUT_AbFreeData
STANDIN_EXPORT std::int32_t AbFreeData(std::uint32_t tag, std::int32_t count, void* data) {
  return with_state(
      "AbFreeData",
      [&](standin::CallState*, json& seen) {
        auto& blobs = outstanding();
        const auto found = blobs.find(data);
        const bool known = found != blobs.end();
        const bool matches = known && normalised(found->second->tag) == tag && found->second->count == count;
        if (known) blobs.erase(found);
        if (matches) return kSuccess;
        seen["bad_frees"] = seen.value("bad_frees", 0) + 1;
        return kParameterError;
      },
      /*always_run=*/true);
}
#endif

#ifndef STANDIN_WITHOUT_AbPlayAudio
STANDIN_EXPORT std::int32_t AbPlayAudio(const std::uint8_t* endpoint, const char16_t* path, std::uint32_t position,
                                        std::uint32_t) {
  // Looked at before the lock is taken, and without waiting for a writer, so a file that is no
  // regular one holds neither this call nor any other.
  const auto file = path == nullptr ? std::string() : standin::utf8_of(path);
  const bool playable = path != nullptr && standin::is_regular_file(file.c_str());
  return with_state("AbPlayAudio", [&](standin::CallState* call, json& seen) {
    if (call == nullptr || endpoint == nullptr || path == nullptr) return kParameterError;
    const int index = find_endpoint(call->get(), endpoint);
    if (index < 0) return kParameterError;
    if (!playable) return kUnknownError;
    standin::StateFile::note(seen, "played", {{"endpoint", index}, {"path", file}, {"position", position}});
    return kSuccess;
  });
}
#endif
