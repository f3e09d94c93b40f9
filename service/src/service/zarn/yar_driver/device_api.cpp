/*
 * Binds a dynamically loaded headset SDK whose exports are looked up by name just before each
 * call, every call passing kSdkCode as its last argument. device_api_load opens the library.
 * device_api_init starts the SDK, counts headsets and has the SDK fill a prefilled 944-byte record
 * for device 0, which the object then holds. device_api_set_property hands the SDK that record
 * together with a pointer to one group's block inside it. device_api_release gives the record back
 * and calls unInit. A missing export yields MissingExport instead of a status, and calls are meant
 * to run load, init, any number of set_property, then release.
 */
#include "service/zarn/yar_driver/device_api.h"

#include <cstring>

#include "service/zarn/yar_driver/sdk_code.h"

namespace korvelServe::service::zarn::yar_driver {
namespace {

using CodeFn = std::int32_t(std::uint32_t);
using GetDeviceInfoFn = std::int32_t(std::int32_t, std::uint8_t*, std::uint32_t);
using SetDevicePropertyFn = std::int32_t(std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t);
using ReleaseDeviceInfoFn = std::int32_t(std::uint8_t*, std::uint32_t);

// A value written into a fresh record before getDeviceInfo: wide ones go through set_i32 as four
// little-endian bytes, the others through set_i8 as one byte.
struct PrefilledField {
  std::size_t offset;
  std::int32_t value;
  bool wide;  // four bytes, else one
};
// offset, value, width
constexpr PrefilledField kPrefill[] = {
    {8, 50, true},   {12, 50, true},  {16, 50, true},  {36, 48000, true},
    {40, 50, false}, {41, 50, false}, {42, 50, false}, {46, 1, false},
};
// Eight single bytes at offsets 49 to 56, each set to 50 by prefilled, just past the table's last
// byte at 46.
constexpr std::size_t kShiftVolumesOffset = 49;
constexpr std::size_t kShiftVolumeCount = 8;

constexpr std::string_view kNotStarted = "the headset SDK could not start";
constexpr std::string_view kNotCounted = "the headset SDK could not count its headsets";
constexpr std::string_view kNoHeadset = "the headset SDK finds no headset";
constexpr std::string_view kNotRead = "the headset SDK could not read the headset's record";

// The Eq block starts at 900, after the four bytes 896 to 899 that hold kSdkCode, and leaves 44
// bytes up to kSize 944.
constexpr std::size_t block_offset(DevicePropertyGroup group) {
  switch (group) {
    case DevicePropertyGroup::Microphone:
      return 0;
    case DevicePropertyGroup::Speaker:
      return 32;
    case DevicePropertyGroup::Eq:
      return 900;
  }
  // Reached only by a value outside the three enumerators, which then points at the record's
  // start.
  return 0;
}

}  // namespace

// Only Unknown shows raw: a result of 7 gives "Unknown(7)".
std::string DeviceApiStatus::text() const {
  switch (kind) {
    case Kind::Success:
      return "Success";
    case Kind::General:
      return "General";
    case Kind::DeviceNotFound:
      return "DeviceNotFound";
    case Kind::GetInfoFailed:
      return "GetInfoFailed";
    case Kind::Unknown:
      return "Unknown(" + std::to_string(raw) + ")";
  }
  return {};
}

// For example {GetInfoFailed, 0} with kNotRead gives "GetInfoFailed (the headset SDK could not
// read the headset's record)"; what views one of the constant texts above.
std::string InitFailure::text() const { return status.text() + " (" + std::string(what) + ")"; }

// 0 and 1 both map to Success but keep raw, so operator== tells {Success, 0} from {Success, 1}.
DeviceApiStatus device_api_status_of(std::int32_t result) {
  using Kind = DeviceApiStatus::Kind;
  switch (result) {
    case 0:
    case 1:
      return {Kind::Success, result};
    case -1:
      return {Kind::General, result};
    case -2:
      return {Kind::DeviceNotFound, result};
    case -3:
      return {Kind::GetInfoFailed, result};
    default:
      return {Kind::Unknown, result};
  }
}

// Starts from all-zero bytes, so every offset the table does not name stays 0.
DeviceInfoRecord DeviceInfoRecord::prefilled() {
  DeviceInfoRecord record;
  for (const auto& field : kPrefill) {
    if (field.wide)
      record.set_i32(field.offset, field.value);
    else
      record.set_i8(field.offset, static_cast<std::int8_t>(field.value));
  }
  for (std::size_t i = 0; i < kShiftVolumeCount; ++i) record.set_i8(kShiftVolumesOffset + i, 50);
  record.set_i32(kSdkCodeOffset, static_cast<std::int32_t>(kSdkCode));
  return record;
}

// Little-endian: bytes 80 BB 00 00 give 48000; offset + 3 must lie below kSize.
std::int32_t DeviceInfoRecord::i32(std::size_t offset) const {
  const auto* at = &bytes_[offset];
  return static_cast<std::int32_t>(std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
                                   std::uint32_t(at[3]) << 24);
}

// Lowest byte first: 48000 is 0x0000BB80, written as 80 BB 00 00.
void DeviceInfoRecord::set_i32(std::size_t offset, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::uint8_t* DeviceInfoRecord::block(DevicePropertyGroup group) { return bytes_.data() + block_offset(group); }

// The loader's own error text is not used; the message is always the fixed kLoadFailed text.
std::variant<DeviceApi, std::string> DeviceApi::device_api_load(const std::string& path) {
  auto library = os::DynamicLibrary::open(path);
  if (!library) return "Failed to load " + std::string(os::DynamicLibrary::kLoadFailed);
  return DeviceApi(std::move(*library));
}

SdkOutcome<std::optional<InitFailure>> DeviceApi::device_api_init() {
  using Failed = std::optional<InitFailure>;
  auto* init = library_.function<CodeFn>("init");
  if (init == nullptr) return MissingExport{"init"};
  // Any result other than 0 or 1 stops here, before the count is asked for.
  if (const auto status = device_api_status_of(init(kSdkCode)); !status.success()) return Failed({status, kNotStarted});

  auto* get_count = library_.function<CodeFn>("getDeviceCount");
  if (get_count == nullptr) return MissingExport{"getDeviceCount"};
  const std::int32_t count = get_count(kSdkCode);
  // A count of 0 is reported as DeviceNotFound with raw 0, although device_api_status_of(0) would
  // give Success.
  if (count == 0) return Failed({{DeviceApiStatus::Kind::DeviceNotFound, 0}, kNoHeadset});
  if (count < 0) return Failed({device_api_status_of(count), kNotCounted});

  auto* get_info = library_.function<GetDeviceInfoFn>("getDeviceInfo");
  if (get_info == nullptr) return MissingExport{"getDeviceInfo"};
  auto record = DeviceInfoRecord::prefilled();
  // Index 0: only the first headset is read, whatever the count; the SDK fills the prefilled bytes
  // in place.
  const std::int32_t result = get_info(0, record.data(), kSdkCode);
  // 0 maps to Success elsewhere, but here it reports no device information.
  if (result == 0) return Failed({{DeviceApiStatus::Kind::GetInfoFailed, result}, kNotRead});
  // Any positive result is accepted, including values device_api_status_of would call Unknown.
  if (result < 0) return Failed({device_api_status_of(result), kNotRead});
  // Stored only after success, so held_record() stays null after any failed step.
  record_ = record;
  return std::nullopt;
}

SdkOutcome<DeviceApiStatus> DeviceApi::device_api_set_property(DevicePropertyGroup group) {
  // Checked before the export lookup, so with no held record a missing setDeviceProperty is not
  // reported.
  if (!record_) return DeviceApiStatus{DeviceApiStatus::Kind::General, -1};
  auto* set_property = library_.function<SetDevicePropertyFn>("setDeviceProperty");
  if (set_property == nullptr) return MissingExport{"setDeviceProperty"};
  // Both pointers reach into the same held bytes; the group goes out as its enumerator value 1, 2
  // or 3.
  return device_api_status_of(
      set_property(record_->data(), static_cast<std::uint32_t>(group), record_->block(group), kSdkCode));
}

// record_ is reset before releaseDeviceInfo runs, so held_record() is null afterwards even when
// that export is missing; the SDK gets the copy released. Both results are discarded.
SdkOutcome<std::monostate> DeviceApi::device_api_release() {
  // unInit runs even when the record could not be given back, so the SDK is shut down.
  std::optional<MissingExport> missing;
  if (record_) {
    DeviceInfoRecord released = *record_;
    record_.reset();
    if (auto* release = library_.function<ReleaseDeviceInfoFn>("releaseDeviceInfo"))
      release(released.data(), kSdkCode);
    else
      missing = MissingExport{"releaseDeviceInfo"};
  }
  if (auto* un_init = library_.function<CodeFn>("unInit"))
    un_init(kSdkCode);
  else if (!missing)
    missing = MissingExport{"unInit"};
  if (missing) return *missing;
  return std::monostate{};
}

}  // namespace korvelServe::service::zarn::yar_driver
