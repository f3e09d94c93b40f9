// The handlers of the routes under /v1/rhythm.
#pragma once

#include "server/message.h"

namespace korvelServe::handler::ryhthm {

// Each handler renders an ApiResponse envelope. Start, stop and device status read a form record,
// while stop-all and the full status ignore the request.
void start_music_rhythm(const http::Request& request, http::Response& response);
void stop_music_rhythm(const http::Request& request, http::Response& response);
void stop_all_music_rhythm(const http::Request& request, http::Response& response);
void get_all_music_rhythm_status(const http::Request& request, http::Response& response);
void get_device_music_rhythm_status(const http::Request& request, http::Response& response);

}  // namespace korvelServe::handler::ryhthm
