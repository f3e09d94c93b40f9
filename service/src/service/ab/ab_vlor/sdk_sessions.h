#pragma once
// Per-headset sessions of the effects SDK and the one lock that serialises every SDK call of
// the headphone routes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/ab/ab_vlor/ab_vlor.h"

namespace korvelServe::service::ab::ab_vlor {

enum class EndpointKind : std::uint8_t { Speaker = 1, Microphone = 2, Third = 3 };

// The InstanceID fragment of an endpoint kind; empty for a number that names no kind.
std::string_view instance_fragment(std::uint8_t kind);

// Vendor and product ID in signed decimal, joined by "_".
std::string headset_key(std::int32_t vid, std::int32_t pid);

struct SdkSession {
  std::vector<AudioEndpointId> endpoints;
  os::DynamicLibrary library;
};

class SdkRegistry {
 public:
  // The one registry the handlers share.
  static SdkRegistry& shared();

  explicit SdkRegistry(std::string library_path = kSdkLibraryPath) : library_path_(std::move(library_path)) {}

  // Sessions kept at most: far more headsets than one machine has, so only a client naming
  // ever new IDs reaches it, and then the session opened longest ago goes.
  static constexpr std::size_t kMaxSessions = 64;

  // Loads and initialises the SDK afresh and stores the session under the headset's key.
  // Nothing, or the failure text.
  std::optional<std::string> open_sdk_session(std::int32_t vid, std::int32_t pid);

  // Held across every SDK call a request makes on a looked-up session.
  class Lease {
   public:
    SdkSession* session() const { return session_.get(); }
    // Takes the session out again, as the SDK lists no headset of the key: the registry keeps
    // sessions only of headsets there are. Closed as a replaced one is.
    void forget();

   private:
    friend class SdkRegistry;
    std::unique_lock<std::mutex> lock_;
    SdkRegistry* registry_ = nullptr;
    std::string key_;
    std::shared_ptr<SdkSession> session_;
  };
  // Takes the lock; the lease has no session when the key is not in the registry.
  Lease lookup(const std::string& key);

  // Takes every session out; deinitialises and unloads those no request still holds.
  void destroy_all();

 private:
  struct Stored {
    std::shared_ptr<SdkSession> session;
    std::uint64_t opened = 0;  // the order of the opens
  };

  std::string library_path_;
  std::mutex mutex_;
  std::map<std::string, Stored> sessions_;
  std::uint64_t opens_ = 0;
};

inline constexpr std::string_view kInstanceId = "InstanceID";

// The three values that tell endpoints apart, read in this order.
struct EndpointIdentity {
  SdkValue<std::string> instance;
  SdkValue<std::int32_t> vendor;
  SdkValue<std::int32_t> product;
};
EndpointIdentity read_identity(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint);

// The first failure of a read that a lookup had to test, as "Failed to read <property>: <why>".
// A value that could not be read matches nothing, so a lookup that finds no endpoint can say
// why where reads failed.
class UnreadNote {
 public:
  // Whether the value was read; notes the failure of the first one that was not.
  template <typename T>
  bool read(std::string_view property, const SdkValue<T>& value) {
    if (!value.read && text_.empty())
      text_ = "Failed to read " + std::string(property) + ": " + std::string(failure_text(value));
    return value.read;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Whether the identity has the IDs given; an ID left out is not tested.
bool has_ids(const EndpointIdentity& identity, std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
             UnreadNote& unread);

struct EndpointLookup {
  std::optional<AudioEndpointId> endpoint;
  UnreadNote unread;            // when none was found
  bool headset_listed = false;  // whether an endpoint of any kind has the IDs given
};

// The first endpoint whose InstanceID holds the kind's fragment and whose IDs match those given.
EndpointLookup find_endpoint(const os::DynamicLibrary& lib, const std::vector<AudioEndpointId>& endpoints,
                             std::optional<std::int32_t> vid, std::optional<std::int32_t> pid, std::uint8_t kind);

}  // namespace korvelServe::service::ab::ab_vlor
