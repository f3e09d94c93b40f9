/*
 * Carries the road the headphone handlers share. on_session opens the SDK session for the
 * request's IDs, takes a lease on it from the shared registry, runs the handler's body on the
 * leased session, and renders the answer only after the lease is released. on_endpoint narrows
 * that to one endpoint of a given kind: a failed search becomes a 400 answer, and the session is
 * forgotten when the SDK does not list the headset. The remaining helpers shape speaker-shift
 * channels for answers.
 */
#include "handler/head_phones/headset_road.h"

#include "handler/head_phones/volume_tables.h"

namespace korvelServe::handler::head_phones {
namespace {

using service::ab::ab_vlor::find_endpoint;
using service::ab::ab_vlor::headset_key;
using service::ab::ab_vlor::SdkRegistry;

// A session that cannot be opened or found answers with code 0.
constexpr std::int32_t kSessionFailed = 0;
constexpr std::int32_t kNotFound = 400;
constexpr std::string_view kNotFoundDevice = "Not Found Device";
// The db value given when distance_step has no step for the distance.
constexpr std::int32_t kUnmappedDistance = -4;

// channel number - 1: word
constexpr std::string_view kChannelWords[] = {"LB", "LS", "LF", "C", "LFE", "RF", "RS", "RB"};
static_assert(std::size(kChannelWords) == kShiftChannels);

}  // namespace

void on_session(http::Response& response, std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
                const std::function<SessionAnswer(const SdkSession&)>& body) {
  auto& registry = SdkRegistry::shared();
  const std::int32_t vendor = vid.value_or(0);
  const std::int32_t product = pid.value_or(0);
  // A returned text is the open failure; none means the session is open.
  if (auto failure = registry.open_sdk_session(vendor, product))
    return render_json(response, ApiResponse{kSessionFailed, std::move(*failure), nullptr});
  const std::string key = headset_key(vendor, product);
  ApiResponse answer;
  {
    // The lease lives only in this block, so it is gone before rendering.
    auto lease = registry.lookup(key);
    if (lease.session()) {
      auto answered = body(*lease.session());
      // A body that reports the headset unlisted makes the lease forget the session.
      if (!answered.headset_listed) lease.forget();
      answer = std::move(answered.response);
    } else {
      answer = ApiResponse{kSessionFailed, "SDK not found for device " + key, nullptr};
    }
  }
  render_json(response, answer);  // the lock is released first
}

void on_endpoint(http::Response& response, std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
                 std::uint8_t kind, const nlohmann::ordered_json& not_found_data,
                 const std::function<ApiResponse(const os::DynamicLibrary&, const AudioEndpointId&)>& body) {
  on_session(response, vid, pid, [&](const SdkSession& session) {
    const auto lookup = find_endpoint(session.library, session.endpoints, vid, pid, kind);
    if (lookup.endpoint) return SessionAnswer(body(session.library, *lookup.endpoint));
    const std::string& unread = lookup.unread.text();
    // The first unread text is used when there is one, and headset_listed goes back so that an
    // unlisted headset's session is forgotten.
    return SessionAnswer(ApiResponse{kNotFound, unread.empty() ? std::string(kNotFoundDevice) : unread, not_found_data},
                         lookup.headset_listed);
  });
}

nlohmann::ordered_json vsshift_info(std::uint32_t value, std::int32_t angle, std::int32_t dist) {
  nlohmann::ordered_json item;
  item["value"] = value;
  item["angle"] = angle;
  item["dist"] = dist;
  item["db"] = distance_step(dist).value_or(kUnmappedDistance);
  return item;
}

std::string_view channel_word(std::uint32_t channel) {
  // Channel 0 or 9 gives an empty view, which read_speaker_shift would turn into the prefix "SS_".
  if (channel < 1 || channel > std::size(kChannelWords)) return {};
  return kChannelWords[channel - 1];
}

}  // namespace korvelServe::handler::head_phones
