// The route table as the server calls it: one dispatch function.
#pragma once

#include "handler/mod/router.h"
#include "server/dispatch.h"

namespace korvelServe::handler {

// Routes each request through the router (which must outlive the function): 404 and 405 when
// no goal takes it, else its handler, inline or on the blocking pool as the handler asks; a
// handler that throws answers 500.
http::Site::Dispatch route_dispatch(const Router& router);

}  // namespace korvelServe::handler
