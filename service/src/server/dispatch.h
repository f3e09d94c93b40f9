// From a received request to its response: the access rule, then the site's own dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/message.h"

namespace korvelServe::http {

// What the connections serve. They know no routes: the site answers through its function.
struct Site {
  // Answers at once (the response), or later through done, on any thread (nullopt).
  using Dispatch = std::function<std::optional<Response>(Request request, std::function<void(Response)> done)>;

  std::uint16_t port;  // the port browsers' origins and authorities must name
  Dispatch dispatch;
};

// Returns the response when it is ready at once (refusals, handlers that run inline); otherwise
// done gets the response on another thread, so done must bring it back to the connection's
// own executor.
std::optional<Response> dispatch(const Site& site, Request request, std::vector<std::string> authorities,
                                 std::function<void(Response)> done);

}  // namespace korvelServe::http
