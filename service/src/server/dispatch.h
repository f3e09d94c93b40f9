// From a received request to its response: the access rule, the route table, the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handler/mod/router.h"
#include "server/message.h"

namespace korvelServe::http {

struct Site {
  const handler::Router& router;
  std::uint16_t port;  // the port browsers' origins and authorities must name
};

// Returns the response when it is ready at once (refusals, handlers that run inline); otherwise
// the handler runs on the blocking pool and done gets the response there, so done must bring
// it back to the connection's own executor.
std::optional<Response> dispatch(const Site& site, Request request, std::vector<std::string> authorities,
                                 std::function<void(Response)> done);

}  // namespace korvelServe::http
