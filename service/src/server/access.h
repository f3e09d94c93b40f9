// Who may reach a handler: local clients, and browsers only from the service's own origin.
// Pages of other sites (and DNS-rebound names) are refused before any handler runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/message.h"

namespace korvelServe::http {

// authorities: every authority the request carries (Host headers, or :authority in HTTP/2).
bool request_allowed(const std::vector<std::string>& authorities, const Request& request, std::uint16_t port);

// The answer to a refused request: 403 "Forbidden".
Response forbidden();

}  // namespace korvelServe::http
