// From a received request to its response: the access rule, the route table, the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handler/mod/router.h"
#include "server/message.h"

namespace korvelServe::http {

struct Site {
  const handler::Router& router;
  std::uint16_t port;  // the port browsers' origins and authorities must name
};

// Calls done exactly once with the response: at once, or from a blocking-pool thread when the
// handler runs there. done must bring the response back to the connection's own executor.
void dispatch(const Site& site, Request request, std::vector<std::string> authorities,
              std::function<void(Response)> done);

}  // namespace korvelServe::http
