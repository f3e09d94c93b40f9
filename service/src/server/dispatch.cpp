#include "server/dispatch.h"

#include "server/access.h"

namespace korvelServe::http {

std::optional<Response> dispatch(const Site& site, Request request, std::vector<std::string> authorities,
                                 std::function<void(Response)> done) {
  if (!request_allowed(authorities, request, site.port)) return forbidden();
  return site.dispatch(std::move(request), std::move(done));
}

}  // namespace korvelServe::http
