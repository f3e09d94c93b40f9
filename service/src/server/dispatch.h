// From a received request to its response: the access rule and the site's admission on the
// head alone, then the site's own dispatch of the whole request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/blocking_pool.h"
#include "server/message.h"

namespace korvelServe::http {

// What the connections serve. They know no routes: the site answers through its functions.
struct Site {
  // Asked with a request's head alone (no body yet): false refuses the request.
  using Admit = std::function<bool(const Request& head)>;
  // Answers an admitted request at once (the response), or later through done (nullopt), which
  // may run on another thread and so must bring the response back to the connection's executor.
  // The connection sets abandoned once nobody waits for the answer (stream reset, peer gone).
  using Dispatch = std::function<std::optional<Response>(Request request, std::function<void(Response)> done,
                                                         runtime::Abandoned abandoned)>;

  std::uint16_t port;  // the port browsers' origins and authorities must name
  Admit admits;
  Dispatch dispatch;
};

// The refusal of a request, decided before any of its body is read; nullopt admits it.
// authorities: every authority the request carries (see request_allowed).
std::optional<Response> screen(const Site& site, const Request& head, const std::vector<std::string>& authorities);

}  // namespace korvelServe::http
