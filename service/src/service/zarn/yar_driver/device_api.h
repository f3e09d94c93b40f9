#pragma once
// Binding of the second headset SDK: one object per request that loads the library, reads
// the first device's record, hands blocks of it back changed, and releases it again.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "os/dynamic_library.h"

namespace korvelServe::service::zarn::yar_driver {

inline constexpr const char* kSdkLibraryPath = "./src/lib/zarn/yar/yar_ecd_api.dll";

struct DeviceApiStatus {
  enum class Kind { Success, General, DeviceNotFound, GetInfoFailed, Unknown };
  Kind kind = Kind::Success;
  std::int32_t raw = 0;  // the SDK's result, kept for Unknown

  bool success() const { return kind == Kind::Success; }
  std::string text() const;
  bool operator==(const DeviceApiStatus&) const = default;
};

// 0 and 1 are success, -1..-3 the named failures, anything else Unknown.
DeviceApiStatus device_api_status_of(std::int32_t result);

// A failed initialisation: the SDK's status and, in words, what the SDK could not do; the
// status alone ("General") names no cause.
struct InitFailure {
  DeviceApiStatus status;
  std::string_view what;

  // "<status> (<what>)"
  std::string text() const;
  bool operator==(const InitFailure&) const = default;
};

enum class DevicePropertyGroup : std::uint32_t { Microphone = 1, Speaker = 2, Eq = 3 };

// The 944-byte little-endian device record the SDK fills and reads.
class DeviceInfoRecord {
 public:
  static constexpr std::size_t kSize = 944;
  static constexpr std::size_t kSdkCodeOffset = 896;

  // The record as the SDK expects it before it reports a device.
  static DeviceInfoRecord prefilled();

  std::int8_t i8(std::size_t offset) const { return static_cast<std::int8_t>(bytes_[offset]); }
  void set_i8(std::size_t offset, std::int8_t value) { bytes_[offset] = static_cast<std::uint8_t>(value); }
  std::int32_t i32(std::size_t offset) const;
  void set_i32(std::size_t offset, std::int32_t value);
  std::uint32_t u32(std::size_t offset) const { return static_cast<std::uint32_t>(i32(offset)); }

  // Where a group's block starts inside this record.
  std::uint8_t* block(DevicePropertyGroup group);
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// A request whose SDK lacks one of the exports cannot go on and gets no answer.
struct MissingExport {
  std::string name;
};

template <typename T>
using SdkOutcome = std::variant<T, MissingExport>;

class DeviceApi {
 public:
  // The loaded SDK, or "Failed to load <loader text>".
  static std::variant<DeviceApi, std::string> device_api_load(const std::string& path = kSdkLibraryPath);

  // Initialises the SDK and reads device 0 into the held record. Nothing when it is held, else
  // the failure (GetInfoFailed when the SDK reported no device information).
  SdkOutcome<std::optional<InitFailure>> device_api_init();

  DeviceInfoRecord* held_record() { return record_ ? &*record_ : nullptr; }

  // Hands the group's block of the held record to the SDK; General when none is held.
  SdkOutcome<DeviceApiStatus> device_api_set_property(DevicePropertyGroup group);

  // Gives the record back (when held) and shuts the SDK down; results are not used.
  SdkOutcome<std::monostate> device_api_release();

 private:
  explicit DeviceApi(os::DynamicLibrary library) : library_(std::move(library)) {}

  os::DynamicLibrary library_;
  std::optional<DeviceInfoRecord> record_;
};

}  // namespace korvelServe::service::zarn::yar_driver
