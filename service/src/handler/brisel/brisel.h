// The handlers of the routes under /v2/brisel.
#pragma once

#include "server/message.h"

namespace korvelServe::handler::brisel {

// Each handler parses its form, runs one SDK load, use and release cycle, and renders code, msg
// and data as JSON, or abandons the response when an export is missing.
void get_info(const http::Request& request, http::Response& response);
void set_property(const http::Request& request, http::Response& response);
void get_property(const http::Request& request, http::Response& response);
void set_eq(const http::Request& request, http::Response& response);
void set_vsshift(const http::Request& request, http::Response& response);

}  // namespace korvelServe::handler::brisel
