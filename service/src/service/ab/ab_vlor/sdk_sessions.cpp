#include "service/ab/ab_vlor/sdk_sessions.h"

namespace korvelServe::service::ab::ab_vlor {
namespace {

constexpr std::string_view kOpenFailed = "VlorSDK 初始化失败: ";
constexpr std::string_view kNoEndpoints = "Failed to get audio endpoints: ";

struct KindFragment {
  EndpointKind kind;
  std::string_view fragment;
};
constexpr KindFragment kKindFragments[] = {
    {EndpointKind::Speaker, "0.0.0.00000000"},
    {EndpointKind::Microphone, "0.0.1.00000000"},
    {EndpointKind::Third, "0.0.2.00000000"},
};

}  // namespace

std::string_view instance_fragment(std::uint8_t kind) {
  for (const auto& row : kKindFragments)
    if (static_cast<std::uint8_t>(row.kind) == kind) return row.fragment;
  return {};
}

std::string headset_key(std::int32_t vid, std::int32_t pid) {
  return std::to_string(vid) + "_" + std::to_string(pid);
}

SdkRegistry& SdkRegistry::shared() {
  static SdkRegistry registry;
  return registry;
}

std::optional<std::string> SdkRegistry::open_sdk_session(std::int32_t vid, std::int32_t pid) {
  const std::string key = headset_key(vid, pid);
  std::lock_guard lock(mutex_);
  auto loaded = load_sdk_library(library_path_);
  if (!loaded.library) return std::string(kOpenFailed) + loaded.error;
  os::DynamicLibrary& lib = *loaded.library;
  // Without these the session could be neither opened, closed nor read safely.
  if (!has_session_exports(lib))
    return std::string(kOpenFailed) + "Failed to load " + library_path_ + ": " +
           std::string(os::DynamicLibrary::kSymbolMissing);
  if (const auto init = sdk_init(lib); !init.ok) return std::string(kOpenFailed) + std::string(text_of(init.result));
  auto endpoints = get_audio_endpoints(lib);
  if (!endpoints.read) {
    sdk_deinit(lib);
    return std::string(kNoEndpoints) + std::string(text_of(endpoints.result));
  }
  // The new library is loaded before the old session goes, so the module stays loaded.
  sessions_[key] = std::make_shared<SdkSession>(SdkSession{std::move(endpoints.value), std::move(lib)});
  return std::nullopt;
}

SdkRegistry::Lease SdkRegistry::lookup(const std::string& key) {
  Lease lease;
  lease.lock_ = std::unique_lock(mutex_);
  if (const auto found = sessions_.find(key); found != sessions_.end()) lease.session_ = found->second;
  return lease;
}

void SdkRegistry::destroy_all() {
  std::lock_guard lock(mutex_);
  auto taken = std::move(sessions_);
  sessions_.clear();
  for (auto& [key, session] : taken)
    if (session.use_count() == 1) sdk_deinit(session->library);
}

std::optional<AudioEndpointId> find_endpoint(const os::DynamicLibrary& lib, const std::vector<AudioEndpointId>& endpoints,
                                             std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
                                             std::uint8_t kind) {
  const std::string_view fragment = instance_fragment(kind);
  for (const auto& endpoint : endpoints) {
    const auto instance = get_property_string(lib, endpoint, "InstanceID");
    const auto vendor = get_property_int(lib, endpoint, "USBVendorID");
    const auto product = get_property_int(lib, endpoint, "USBProductID");
    if (vid && *vid != vendor.value) continue;
    if (pid && *pid != product.value) continue;
    if (!fragment.empty() && instance.value.find(fragment) != std::string::npos) return endpoint;
  }
  return std::nullopt;
}

}  // namespace korvelServe::service::ab::ab_vlor
