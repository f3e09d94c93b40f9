#pragma once
// The road every headphone handler shares: open the headset's SDK session, look it up under
// the registry lock and make the SDK calls while the lock is held.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/message.h"
#include "service/ab/ab_vlor/sdk_sessions.h"
#include "utils/common/envelope.h"

namespace korvelServe::handler::head_phones {

using service::ab::ab_vlor::AudioEndpointId;
using service::ab::ab_vlor::SdkSession;

// What a body answers, and whether the SDK lists the headset the request names: the session of
// one it does not list is not kept.
struct SessionAnswer {
  SessionAnswer(ApiResponse answer, bool listed = true) : response(std::move(answer)), headset_listed(listed) {}
  ApiResponse response;
  bool headset_listed;
};

// Runs the body on the open session with the lock held and renders what it answers, or the
// session failure (code 0). vid and pid are the request's, absent ones counting as 0.
void on_session(http::Response& response, std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
                const std::function<SessionAnswer(const SdkSession&)>& body);

// As on_session, on the first endpoint of the kind whose IDs match those the request gave;
// "Not Found Device" (code 400, data as given) when none does, or the first failed read of a
// value the search had to test.
void on_endpoint(http::Response& response, std::optional<std::int32_t> vid, std::optional<std::int32_t> pid,
                 std::uint8_t kind, const nlohmann::ordered_json& not_found_data,
                 const std::function<ApiResponse(const os::DynamicLibrary&, const AudioEndpointId&)>& body);

// {value, angle, dist, db} of one speaker-shift channel.
nlohmann::ordered_json vsshift_info(std::uint32_t value, std::int32_t angle, std::int32_t dist);

// Speaker-shift channels are numbered 1 to this.
inline constexpr std::uint32_t kShiftChannels = 8;

// The word in the speaker-shift property names of channel 1..8; empty for other numbers.
std::string_view channel_word(std::uint32_t channel);

}  // namespace korvelServe::handler::head_phones
