/*
 * Holds a route's body together with its type name and its run, caller, envelope and pool-family
 * settings; handle only forwards the request to the stored body.
 */
#include "handler/mod/handler.h"

namespace korvelServe::handler {

Handler::Handler(std::string type_name, HandlerFn body, Runs runs, Callers callers, Envelope envelope,
                 runtime::Family family)
    : type_name_(std::move(type_name)),
      body_(std::move(body)),
      runs_(runs),
      callers_(callers),
      envelope_(envelope),
      family_(family) {}

void Handler::handle(const http::Request& request, http::Response& response) const { body_(request, response); }

}  // namespace korvelServe::handler
