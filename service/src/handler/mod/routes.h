// The route table of the HTTP API.
#pragma once

#include "handler/mod/router.h"

namespace korvelServe::handler {

Router root_router();
Router head_phones_router();
Router rhythm_router();
Router com_router();

// The greeting of GET /.
void hello(const http::Request& request, http::Response& response);

}  // namespace korvelServe::handler
