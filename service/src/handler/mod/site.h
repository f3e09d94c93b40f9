// The route table as the server calls it: an admission and a dispatch function.
#pragma once

#include "handler/mod/router.h"
#include "server/dispatch.h"

namespace korvelServe::handler {

// The site of the router (which must outlive it), on that port:
// - admission: a goal for the service's own user refuses every other peer, and any peer whose
//   uid could not be found, as the listener told at accept;
// - dispatch: 404 and 405 when no goal takes the request, else its handler, inline or on the
//   blocking pool as the handler asks, in the lane of the request's user and the handler's
//   family; a handler that throws answers its route's envelope with code 500 (a plain 500 for
//   a handler without one); a pool with no room for the user refuses the request (503), and a
//   request abandoned while it waits for a thread never runs.
http::Site make_site(const Router& router, std::uint16_t port, runtime::BlockingPool& pool = runtime::blocking_pool());

}  // namespace korvelServe::handler
