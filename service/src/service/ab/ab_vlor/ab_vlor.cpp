/*
 * Binds the SDK's C exports: each wrapper looks up its export by name on every call, passes the
 * endpoint as the address of a local copy of its 16 bytes and any name as UTF-16 text, and maps
 * the raw integer result through sdk_result_of. A reading comes back as a Blob of tag, count and
 * SDK-owned memory. decode_property_values turns that memory into PropertyValue elements sized by
 * element_size, first_of, floats_of or endpoints_of picks the typed answer, and give_back hands
 * the memory to AbFreeData once the answer is built. Readings and writes that never reach the SDK
 * are logged on stderr and answered as UnknownError.
 */
#include "service/ab/ab_vlor/ab_vlor.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "service/ab/ab_vlor/wide_text.h"
#include "utils/common/log_line.h"

namespace korvelServe::service::ab::ab_vlor {
namespace {

using os::DynamicLibrary;

// The SDK's C interface as it is exported: an endpoint is the address of its 16 bytes.
using InitFn = std::int32_t();
using GetAudioEndpointFn = std::int32_t(std::uint32_t*, std::int32_t*, void**);
using GetPropertyFn = std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t, const void*,
                                   std::uint32_t*, std::int32_t*, void**);
using SetPropertyFn = std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t, const void*);
using FreeDataFn = std::int32_t(std::uint32_t, std::int32_t, void*);
using PlayAudioFn = std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t);

// Export names looked up at each call; when one is missing, its wrapper fails without calling
// anything.
constexpr const char* kInit = "AbVlorInit";
constexpr const char* kDeinit = "AbVlorDeinit";
constexpr const char* kGetAudioEndpoint = "AbGetAudioEndpoint";
constexpr const char* kGetProperty = "AbGetProperty";
constexpr const char* kSetProperty = "AbSetProperty";
constexpr const char* kFreeData = "AbFreeData";
constexpr const char* kPlayAudio = "AbPlayAudio";

// Input tags the wrappers send: 2 for 32-bit integers, 3 for floats and 10 for a pair of integers,
// matching element_size's 4, 4 and 8 bytes.
constexpr std::uint32_t kTagInt = 2;
constexpr std::uint32_t kTagFloat = 3;
constexpr std::uint32_t kTagPair = 10;

constexpr std::string_view kNameHoldsNul = "text holds a NUL character";
// 1 s plus 200,000,000 ns, that is 1.2 s.
constexpr auto kPlaybackPause = std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);

// One reading as the SDK returned it; the defaults (raw result 1, no data) make an unfilled Blob
// unusable.
struct Blob {
  SdkResult result = SdkResult::UnknownError;
  std::int32_t raw_result = 1;
  std::uint32_t tag = 0;
  std::int32_t count = 0;
  void* data = nullptr;

  // Usable only when the SDK reported exactly 0 and handed at least one element at a non-null
  // address; every other blob is answered by unread.
  bool usable() const { return raw_result == 0 && count > 0 && data != nullptr; }
};

// A blob or the text of why the call never reached the SDK.
struct RawReading {
  std::optional<Blob> blob;
  std::string error;
};

void report(std::string_view wrapper, std::string_view error) {
  logging::log_line(stderr, "Error in " + std::string(wrapper) + ": ", error);
}

// Gives a returned blob back exactly once; nothing to give when the SDK handed no memory.
void give_back(const DynamicLibrary& lib, const Blob& blob) {
  if (blob.data == nullptr) return;
  // The free export gets the blob's normalised tag, its count and the pointer; when that export is
  // missing, nothing is freed.
  if (auto* free_data = lib.function<FreeDataFn>(kFreeData)) free_data(blob.tag, blob.count, blob.data);
}

Blob blob_of(std::int32_t raw, std::uint32_t tag, std::int32_t count, void* data) {
  // The raw result is kept beside its mapped SdkResult so usable and unread can test for exactly
  // 0.
  return Blob{sdk_result_of(raw), raw, normalised_tag(tag), count, data};
}

RawReading get_property_raw(const DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view name,
                            std::uint32_t input_tag, std::uint32_t input_count, const void* input_data) {
  const auto wide = to_wide_name(name);
  // The name is checked before the export lookup, so a NUL in it is reported even when the export
  // is missing too.
  if (!wide) return {std::nullopt, std::string(kNameHoldsNul)};
  auto* get_property = lib.function<GetPropertyFn>(kGetProperty);
  if (get_property == nullptr) return {std::nullopt, std::string(DynamicLibrary::kSymbolMissing)};
  // The SDK receives the address of a local copy's 16 bytes rather than that of the caller's
  // object.
  const AudioEndpointId copy = endpoint;
  std::uint32_t tag = 0;
  std::int32_t count = 0;
  void* data = nullptr;
  const std::int32_t raw =
      get_property(copy.bytes.data(), wide->c_str(), input_tag, input_count, input_data, &tag, &count, &data);
  // The blob is returned whatever the result, so any memory the SDK handed out still reaches
  // give_back on failure.
  return {blob_of(raw, tag, count, data), {}};
}

// The SdkResult of the write, or the text of why it never reached the SDK.
struct RawWrite {
  std::optional<SdkResult> result;
  std::string error;
  std::string_view unsent_why;  // where the name was what kept it back
};

RawWrite set_property_raw(const DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view name,
                          std::uint32_t tag, const void* data) {
  const auto wide = to_wide_name(name);
  // Only the NUL case sets unsent_why; a missing export leaves it empty, so failure_text falls
  // back to the result's text.
  if (!wide) return {std::nullopt, std::string(kNameHoldsNul), kNameWithNul};
  auto* set_property = lib.function<SetPropertyFn>(kSetProperty);
  if (set_property == nullptr) return {std::nullopt, std::string(DynamicLibrary::kSymbolMissing), {}};
  const AudioEndpointId copy = endpoint;
  // Every write sends exactly one element of the given tag.
  return {sdk_result_of(set_property(copy.bytes.data(), wide->c_str(), tag, 1, data)), {}, {}};
}

SdkCall write_with(const DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view name, std::uint32_t tag,
                   const void* data, std::string_view wrapper) {
  const auto write = set_property_raw(lib, endpoint, name, tag, data);
  if (!write.result) {
    report(wrapper, write.error);
    // A write that never reached the SDK is logged under the wrapper's name and never counts as
    // ok.
    return {false, SdkResult::UnknownError, write.unsent_why};
  }
  return {*write.result == SdkResult::Success, *write.result, {}};
}

SdkCall call_plain(const DynamicLibrary& lib, const char* export_name) {
  auto* fn = lib.function<InitFn>(export_name);
  // A missing export yields the default SdkCall: not ok, UnknownError, no reason, and nothing
  // logged.
  if (fn == nullptr) return {};
  const SdkResult result = sdk_result_of(fn());
  return {result == SdkResult::Success, result, {}};
}

template <typename T>
const T* first_as(const std::vector<PropertyValue>& values) {
  // Null for an empty list or when the first value holds another alternative, which first_of
  // answers with kOtherType.
  return values.empty() ? nullptr : std::get_if<T>(&values.front());
}

template <typename T>
T read_element(const std::uint8_t* at) {
  T value;
  // memcpy reads the element from the SDK's bytes without needing them aligned for T.
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::size_t element_size(std::uint32_t tag) {
  // Bytes each element of a tag takes up in the blob; tags 6, 7, 11 and 12, and anything
  // normalised to 0, give 0, which decode_property_values answers with an empty list.
  switch (tag) {
    case 1:
      return 16;
    case 2:
    case 3:
      return 4;
    case 4:
      return 1;
    case 5:
      return sizeof(const char16_t*);
    case 8:
    case 9:
      return 12;
    case 10:
      return 8;
    default:
      return 0;
  }
}

// One element; nothing for a text whose NUL does not come within the bound.
std::optional<PropertyValue> decode_element(std::uint32_t tag, const std::uint8_t* at) {
  // Only tags with a non-zero element_size get here, so the default branch sees only tag 10: two
  // 32-bit integers back to back.
  switch (tag) {
    case 1:
      return read_element<AudioEndpointId>(at);
    case 2:
      return read_element<std::int32_t>(at);
    case 3:
      return read_element<float>(at);
    case 4:
      return *at;
    case 5: {
      // A tag-5 element is a pointer to UTF-16 text in the SDK's memory; a null pointer reads as
      // an empty string, and the search for its end stops at kMaxTextUnits.
      const auto* text = read_element<const char16_t*>(at);
      if (text == nullptr) return std::string();
      const auto length = wide_length(text, kMaxTextUnits);
      if (!length) return std::nullopt;
      return from_wide({text, *length});
    }
    case 8:
      return read_element<RecordFirstKind>(at);
    case 9:
      return read_element<RecordSecondKind>(at);
    default:
      return WordPair{read_element<std::int32_t>(at), read_element<std::int32_t>(at + 4)};
  }
}

// The reading of a blob that is not usable: why it was not read, where the SDK said Success.
template <typename T>
SdkValue<T> unread(const Blob& blob, T fallback) {
  // Success with no count or no data gets kNoValue; any other result leaves the reason empty so
  // failure_text shows the result's text.
  return {std::move(fallback), false, blob.result, blob.raw_result == 0 ? kNoValue : std::string_view()};
}

// The first element of a usable blob as T. Only that one is decoded, whatever the count says:
// a caller that takes one value never reads past the first.
template <typename T>
SdkValue<T> first_of(const Blob& blob, T fallback) {
  if (!blob.usable()) return unread(blob, std::move(fallback));
  // Decoding with count 1 keeps kMaxBlobElements out of play: a blob of 5000 integers still yields
  // its first.
  const auto values = decode_property_values(blob.tag, 1, blob.data);
  // With count 1, only a tag-5 text that finds no NUL within kMaxTextUnits can fail here.
  if (!values) return {std::move(fallback), false, blob.result, kBeyondBounds};
  if (const auto* value = first_as<T>(*values)) return {*value, true, blob.result, {}};
  return {std::move(fallback), false, blob.result, kOtherType};
}

// Every float of a usable blob, and every integer as a float; other kinds are skipped.
SdkValue<std::vector<float>> floats_of(const Blob& blob) {
  // Here the blob's own count is used, so a blob of more than 1024 elements is refused whole as
  // kBeyondBounds; a tag-2 blob holding 1, 2, 3 reads as 1.0f, 2.0f, 3.0f.
  const auto values = decode_property_values(blob.tag, blob.count, blob.data);
  if (!values) return {{}, false, blob.result, kBeyondBounds};
  SdkValue<std::vector<float>> answer{{}, false, blob.result, {}};
  for (const auto& value : *values) {
    if (const auto* f = std::get_if<float>(&value))
      answer.value.push_back(*f);
    else if (const auto* i = std::get_if<std::int32_t>(&value))
      answer.value.push_back(static_cast<float>(*i));
  }
  // A float blob counts as read whatever it holds; a mixed one only when it gave floats.
  answer.read = blob.tag == kTagFloat || !answer.value.empty();
  // For example, a tag-1 blob of endpoint identifiers gives no numbers and is answered unread with
  // kOtherType.
  if (!answer.read) answer.unread_why = kOtherType;
  return answer;
}

// The endpoint identifiers of a usable blob: read whatever the number of them it held.
SdkValue<std::vector<AudioEndpointId>> endpoints_of(const Blob& blob) {
  const auto values = decode_property_values(blob.tag, blob.count, blob.data);
  if (!values) return {{}, false, blob.result, kBeyondBounds};
  // Elements of other kinds are skipped, so a blob of another tag gives an empty list that is
  // still marked read.
  SdkValue<std::vector<AudioEndpointId>> answer{{}, true, blob.result, {}};
  for (const auto& value : *values)
    if (const auto* id = std::get_if<AudioEndpointId>(&value)) answer.value.push_back(*id);
  return answer;
}

}  // namespace

SdkResult sdk_result_of(std::int32_t raw) {
  // The cast to unsigned turns a negative raw value such as -1 into a very large number, which
  // falls to UnknownError.
  switch (static_cast<std::uint32_t>(raw)) {
    case 0:
      return SdkResult::Success;
    case 3:
      return SdkResult::UnsupportedError;
    case 4:
      return SdkResult::DeviceError;
    case 5:
      return SdkResult::ParameterError;
    case 6:
      return SdkResult::PropertyError;
    case 7:
      return SdkResult::EventError;
    default:
      return SdkResult::UnknownError;  // 1, the unassigned 2, and everything from 8 up
  }
}

std::string_view text_of(SdkResult result) {
  switch (result) {
    case SdkResult::Success:
      return "Success";
    case SdkResult::UnknownError:
      return "Unknown error";
    case SdkResult::UnsupportedError:
      return "Unsupported error";
    case SdkResult::DeviceError:
      return "Device error";
    case SdkResult::ParameterError:
      return "Parameter error";
    case SdkResult::PropertyError:
      return "Property error";
    case SdkResult::EventError:
      return "Event error";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from a number.
  return "Unknown error";
}

// For example, 12 stays 12, while 0 and 13 both become 0, whose element_size of 0 makes the blob
// decode to nothing.
std::uint32_t normalised_tag(std::uint32_t tag) { return tag >= 1 && tag <= 12 ? tag : 0; }

std::optional<std::vector<PropertyValue>> decode_property_values(std::uint32_t tag, std::int32_t count,
                                                                 const void* data) {
  std::vector<PropertyValue> values;
  const std::size_t size = element_size(tag);
  // Nothing to decode gives an empty list rather than nullopt; only the bounds make the answer
  // nullopt.
  if (size == 0 || count <= 0 || data == nullptr) return values;
  // The count is checked before any byte is read, since the SDK gives no size to check the data
  // against.
  if (count > kMaxBlobElements) return std::nullopt;
  const auto* at = static_cast<const std::uint8_t*>(data);
  values.reserve(static_cast<std::size_t>(count));
  // Elements lie back to back: with tag 2 and count 3, reads happen at offsets 0, 4 and 8.
  for (std::int32_t i = 0; i < count; ++i, at += size) {
    auto value = decode_element(tag, at);
    // One text beyond its bound discards the whole list.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

LoadedSdk load_sdk_library(const std::string& path) {
  auto library = DynamicLibrary::open(path);
  if (!library) return {std::nullopt, "Failed to load " + path + ": " + std::string(DynamicLibrary::kLoadFailed)};
  return {std::move(library), {}};
}

bool has_session_exports(const DynamicLibrary& lib) {
  // Deinit is looked up with the init signature; both take nothing and return an integer result.
  return lib.function<InitFn>(kInit) != nullptr && lib.function<InitFn>(kDeinit) != nullptr &&
         lib.function<FreeDataFn>(kFreeData) != nullptr;
}

SdkCall sdk_init(const DynamicLibrary& lib) { return call_plain(lib, kInit); }
SdkCall sdk_deinit(const DynamicLibrary& lib) { return call_plain(lib, kDeinit); }

SdkValue<std::int32_t> get_property_int(const DynamicLibrary& lib, const AudioEndpointId& endpoint,
                                        std::string_view name) {
  // Plain readings send no input: tag 0, count 0, null data.
  const auto reading = get_property_raw(lib, endpoint, name, 0, 0, nullptr);
  if (!reading.blob) {
    report("get_property_int", reading.error);
    // When the call never reached the SDK the value is 0; once it did, an unread value is
    // first_of's fallback of -1.
    return {0, false, SdkResult::UnknownError, {}};
  }
  const Blob& blob = *reading.blob;
  auto answer = first_of<std::int32_t>(blob, -1);
  // The answer is built before the blob goes back, because decoding reads the SDK's memory; the
  // answer then holds its own values.
  give_back(lib, blob);
  return answer;
}

SdkValue<std::string> get_property_string(const DynamicLibrary& lib, const AudioEndpointId& endpoint,
                                          std::string_view name) {
  const auto reading = get_property_raw(lib, endpoint, name, 0, 0, nullptr);
  if (!reading.blob) {
    report("get_property_string", reading.error);
    return {{}, false, SdkResult::UnknownError, {}};
  }
  const Blob& blob = *reading.blob;
  auto answer = first_of<std::string>(blob, {});
  give_back(lib, blob);
  return answer;
}

SdkValue<std::vector<float>> get_property_float_array_with_input(const DynamicLibrary& lib,
                                                                 const AudioEndpointId& endpoint, std::string_view name,
                                                                 const std::vector<std::int32_t>& inputs) {
  // The inputs go out as tag-2 integers with their count; an empty vector sends count 0 and a null
  // pointer.
  const auto reading = get_property_raw(lib, endpoint, name, kTagInt, static_cast<std::uint32_t>(inputs.size()),
                                        inputs.empty() ? nullptr : inputs.data());
  if (!reading.blob) {
    report("get_property_float_array_with_input", reading.error);
    return {{}, false, SdkResult::UnknownError, {}};
  }
  const Blob& blob = *reading.blob;
  // An unusable blob skips decoding, so floats_of only ever sees a blob with elements.
  auto answer = blob.usable() ? floats_of(blob) : unread<std::vector<float>>(blob, {});
  give_back(lib, blob);
  return answer;
}

SdkValue<std::vector<AudioEndpointId>> get_audio_endpoints(const DynamicLibrary& lib) {
  auto* get_endpoints = lib.function<GetAudioEndpointFn>(kGetAudioEndpoint);
  if (get_endpoints == nullptr) {
    report("get_audio_endpoints", DynamicLibrary::kSymbolMissing);
    return {{}, false, SdkResult::UnknownError, {}};
  }
  std::uint32_t tag = 0;
  std::int32_t count = 0;
  void* data = nullptr;
  // The endpoint list has no name to convert, so a missing export is the only way the call fails
  // to reach the SDK.
  const std::int32_t raw = get_endpoints(&tag, &count, &data);
  const Blob blob = blob_of(raw, tag, count, data);
  auto answer = blob.usable() ? endpoints_of(blob) : unread<std::vector<AudioEndpointId>>(blob, {});
  give_back(lib, blob);
  return answer;
}

SdkCall set_property_int(const DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view name,
                         std::int32_t value) {
  return write_with(lib, endpoint, name, kTagInt, &value, "set_property_int");
}

SdkCall set_property_channel_volume(const DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view name,
                                    std::int32_t channel, std::int32_t value) {
  // The channel and the value travel as one tag-10 element of 8 bytes, channel first.
  const std::int32_t pair[2] = {channel, value};
  return write_with(lib, endpoint, name, kTagPair, pair, "set_property_channel_volume");
}

SdkCall play_audio(const DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view file_path,
                   std::uint32_t position) {
  SdkCall answer;
  const auto wide = to_wide_name(file_path);
  auto* play = lib.function<PlayAudioFn>(kPlayAudio);
  // The path is converted before the export lookup; if either step fails, the failure is logged
  // and the call is skipped, leaving the default not-ok UnknownError.
  if (wide && play != nullptr) {
    const AudioEndpointId copy = endpoint;
    answer.result = sdk_result_of(play(copy.bytes.data(), wide->c_str(), position, 0));
    answer.ok = answer.result == SdkResult::Success;
  } else {
    logging::log_line(stderr, "调用 AbPlayAudio 失败: ", wide ? DynamicLibrary::kSymbolMissing : kNameHoldsNul);
    // A missing export leaves unsent_why empty, so failure_text shows UnknownError's text.
    if (!wide) answer.unsent_why = kPathWithNul;
  }
  // The pause runs on every path, including when the call was never made.
  std::this_thread::sleep_for(kPlaybackPause);
  return answer;
}

}  // namespace korvelServe::service::ab::ab_vlor
