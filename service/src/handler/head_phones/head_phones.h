// The handlers of the routes under /v1/headphone.
#pragma once

#include "server/message.h"

namespace korvelServe::handler::head_phones {

// info reads every endpoint of the headset's session while the lock is held and answers all the
// properties it found in a fixed key order.
void info(const http::Request& request, http::Response& response);
void set_property(const http::Request& request, http::Response& response);
void get_property(const http::Request& request, http::Response& response);
void set_eq(const http::Request& request, http::Response& response);
void set_vsshift(const http::Request& request, http::Response& response);
void speaker_test(const http::Request& request, http::Response& response);
void destory_sdk(const http::Request& request, http::Response& response);

}  // namespace korvelServe::handler::head_phones
