/*
 * Keeps one open SDK session per headset, keyed "vid_pid", in a process-wide registry guarded by
 * one mutex. open_sdk_session loads the library, checks its exports, initialises it and reads the
 * endpoint list before storing the session, dropping the oldest entry when the table is full.
 * lookup hands out a Lease that holds the mutex for as long as it lives. find_endpoint walks a
 * session's endpoints and reads each one's instance, vendor and product properties to find the one
 * that belongs to a headset and kind.
 */
#include "service/ab/ab_vlor/sdk_sessions.h"

#include <algorithm>

namespace korvelServe::service::ab::ab_vlor {
namespace {

constexpr std::string_view kOpenFailed = "VlorSDK 初始化失败: ";
constexpr std::string_view kNoEndpoints = "Failed to get audio endpoints: ";
constexpr std::string_view kVendorId = "USBVendorID";
constexpr std::string_view kProductId = "USBProductID";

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

// Maps a kind byte to the instance-ID text its endpoint carries, for example Microphone's value to
// "0.0.1.00000000"; a byte with no row gives an empty view.
std::string_view instance_fragment(std::uint8_t kind) {
  for (const auto& row : kKindFragments)
    if (static_cast<std::uint8_t>(row.kind) == kind) return row.fragment;
  return {};
}

// For example, vid 1234 and pid 5 give "1234_5".
std::string headset_key(std::int32_t vid, std::int32_t pid) { return std::to_string(vid) + "_" + std::to_string(pid); }

SdkRegistry& SdkRegistry::shared() {
  static SdkRegistry registry;
  return registry;
}

std::optional<std::string> SdkRegistry::open_sdk_session(std::int32_t vid, std::int32_t pid) {
  const std::string key = headset_key(vid, pid);
  std::lock_guard lock(mutex_);
  // The library is loaded again on each open, under the lock, even when the key already has a
  // session.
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
    // Once init has succeeded, a failed endpoint read deinitialises before returning.
    sdk_deinit(lib);
    return std::string(kNoEndpoints) + std::string(failure_text(endpoints));
  }
  // Replacing an existing key never evicts; a new key at kMaxSessions evicts the entry with the
  // smallest opened stamp, the one opened earliest.
  if (!sessions_.contains(key) && sessions_.size() >= kMaxSessions)
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; }));
  // The new library is loaded before the old session goes, so the module stays loaded.
  sessions_[key] = {std::make_shared<SdkSession>(SdkSession{std::move(endpoints.value), std::move(lib)}), ++opens_};
  return std::nullopt;
}

SdkRegistry::Lease SdkRegistry::lookup(const std::string& key) {
  Lease lease;
  // The lease holds the registry mutex until it is destroyed, so no open, lookup or destroy_all
  // runs meanwhile; session_ stays empty when the key has no session.
  lease.lock_ = std::unique_lock(mutex_);
  lease.registry_ = this;
  lease.key_ = key;
  if (const auto found = sessions_.find(key); found != sessions_.end()) lease.session_ = found->second.session;
  return lease;
}

void SdkRegistry::Lease::forget() {
  if (!session_) return;
  const auto found = registry_->sessions_.find(key_);
  // The entry is erased only if it still holds this lease's session, compared by pointer.
  if (found != registry_->sessions_.end() && found->second.session == session_) registry_->sessions_.erase(found);
}

void SdkRegistry::destroy_all() {
  std::lock_guard lock(mutex_);
  auto taken = std::move(sessions_);
  sessions_.clear();
  for (auto& [key, stored] : taken)
    if (stored.session.use_count() == 1) sdk_deinit(stored.session->library);
}

EndpointIdentity read_identity(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint) {
  EndpointIdentity identity;
  identity.instance = get_property_string(lib, endpoint, kInstanceId);
  identity.vendor = get_property_int(lib, endpoint, kVendorId);
  identity.product = get_property_int(lib, endpoint, kProductId);
  return identity;
}

bool has_ids(const EndpointIdentity& identity, std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
             UnreadNote& unread) {
  // An ID that is not asked for is not tested; one that is asked for must be read and must match.
  if (vid && (!unread.read(kVendorId, identity.vendor) || *vid != identity.vendor.value)) return false;
  if (pid && (!unread.read(kProductId, identity.product) || *pid != identity.product.value)) return false;
  return true;
}

EndpointLookup find_endpoint(const os::DynamicLibrary& lib, const std::vector<AudioEndpointId>& endpoints,
                             std::optional<std::int32_t> vid, std::optional<std::int32_t> pid, std::uint8_t kind) {
  EndpointLookup lookup;
  const std::string_view fragment = instance_fragment(kind);
  for (const auto& endpoint : endpoints) {
    const auto identity = read_identity(lib, endpoint);
    // A kind that names no endpoint tests no IDs, so no read of them is reported for it.
    UnreadNote untested;
    if (!has_ids(identity, vid, pid, fragment.empty() ? untested : lookup.unread)) continue;
    // headset_listed is set for any endpoint whose IDs match, even when the kind names no fragment
    // to look for.
    lookup.headset_listed = true;
    // An unknown kind never picks an endpoint; the loop only records whether the headset is
    // listed.
    if (fragment.empty()) continue;
    // The first endpoint whose instance ID contains the fragment wins and ends the search.
    if (lookup.unread.read(kInstanceId, identity.instance) &&
        identity.instance.value.find(fragment) != std::string::npos) {
      lookup.endpoint = endpoint;
      break;
    }
  }
  return lookup;
}

}  // namespace korvelServe::service::ab::ab_vlor
