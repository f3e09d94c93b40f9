#pragma once
// Binding of the headset effects SDK: loads the library, calls its exports (looked up at
// every call), turns the value blobs it returns into typed values and gives every blob back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "os/dynamic_library.h"

namespace korvelServe::service::ab::ab_vlor {

inline constexpr const char* kSdkLibraryPath = "./src/lib/ab/AbVlorSDK.dll";

enum class SdkResult : std::uint32_t {
  Success = 0,
  UnknownError = 1,
  UnsupportedError = 3,
  DeviceError = 4,
  ParameterError = 5,
  PropertyError = 6,
  EventError = 7,
};

SdkResult sdk_result_of(std::int32_t raw);
std::string_view text_of(SdkResult result);

struct AudioEndpointId {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const AudioEndpointId&) const = default;
};

// The two 12-byte record kinds the SDK can hand out; kept apart so a caller asking for one
// never takes the other.
struct RecordFirstKind {
  std::array<std::uint8_t, 12> bytes{};
  bool operator==(const RecordFirstKind&) const = default;
};
struct RecordSecondKind {
  std::array<std::uint8_t, 12> bytes{};
  bool operator==(const RecordSecondKind&) const = default;
};
using WordPair = std::pair<std::int32_t, std::int32_t>;

using PropertyValue = std::variant<AudioEndpointId, std::int32_t, float, std::uint8_t, std::string, RecordFirstKind,
                                   RecordSecondKind, WordPair>;

// Tags 1 to 12 as the SDK gave them, anything else 0.
std::uint32_t normalised_tag(std::uint32_t tag);

// The most elements the binding takes from one blob, and UTF-16 units from one text of it: the
// SDK gives no size with its data, so counts and texts beyond these are refused before any of
// it is read.
inline constexpr std::int32_t kMaxBlobElements = 1024;
inline constexpr std::size_t kMaxTextUnits = 32768;

// One value per element of a blob; count >= 1 and data non-null. Nothing when the count or a
// text runs beyond the bounds above.
std::optional<std::vector<PropertyValue>> decode_property_values(std::uint32_t tag, std::int32_t count,
                                                                 const void* data);

// Why a value was not read although the SDK answered Success.
inline constexpr std::string_view kNoValue = "the SDK gave no value";
inline constexpr std::string_view kOtherType = "the SDK gave a value of another type";
inline constexpr std::string_view kBeyondBounds = "the SDK gave more than the service takes";

template <typename T>
struct SdkValue {
  T value{};
  bool read = false;
  SdkResult result = SdkResult::UnknownError;
  std::string_view unread_why;  // set when not read although result is Success
};

// What kept a value from being read: the SDK's result, or what was wrong with what it gave.
template <typename T>
std::string_view failure_text(const SdkValue<T>& value) {
  return value.unread_why.empty() ? text_of(value.result) : value.unread_why;
}

// Why a call was not made although the export is there: the SDK takes no text with a NUL.
inline constexpr std::string_view kNameWithNul = "the property name holds a NUL character";
inline constexpr std::string_view kPathWithNul = "the file path holds a NUL character";

struct SdkCall {
  bool ok = false;
  SdkResult result = SdkResult::UnknownError;
  std::string_view unsent_why;  // set when the request's text kept the call from the SDK
};

// What kept the call from succeeding: the SDK's result, or why it was never made.
inline std::string_view failure_text(const SdkCall& call) {
  return call.unsent_why.empty() ? text_of(call.result) : call.unsent_why;
}

// The library or "Failed to load <path>: <loader text>".
struct LoadedSdk {
  std::optional<os::DynamicLibrary> library;
  std::string error;
};
LoadedSdk load_sdk_library(const std::string& path = kSdkLibraryPath);

// Whether the exports without which a session can be neither opened, closed nor read exist.
bool has_session_exports(const os::DynamicLibrary& lib);

SdkCall sdk_init(const os::DynamicLibrary& lib);
SdkCall sdk_deinit(const os::DynamicLibrary& lib);

SdkValue<std::int32_t> get_property_int(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint,
                                        std::string_view name);
SdkValue<std::string> get_property_string(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint,
                                          std::string_view name);
SdkValue<std::vector<float>> get_property_float_array_with_input(const os::DynamicLibrary& lib,
                                                                 const AudioEndpointId& endpoint, std::string_view name,
                                                                 const std::vector<std::int32_t>& inputs);
SdkValue<std::vector<AudioEndpointId>> get_audio_endpoints(const os::DynamicLibrary& lib);

SdkCall set_property_int(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view name,
                         std::int32_t value);
SdkCall set_property_channel_volume(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint,
                                    std::string_view name, std::int32_t channel, std::int32_t value);
// Always pauses 1.2 s before it returns: the SDK needs the test tone to finish.
SdkCall play_audio(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint, std::string_view file_path,
                   std::uint32_t position);

}  // namespace korvelServe::service::ab::ab_vlor
