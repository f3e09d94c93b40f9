/*
 * Refuses a request on its head alone, before any body is read, through the access rule and the
 * site's admission.
 */
#include "server/dispatch.h"

#include "server/access.h"

namespace korvelServe::http {

std::optional<Response> screen(const Site& site, const Request& head, const std::vector<std::string>& authorities) {
  // The short-circuit means the site's admits is asked only about heads the access rule allowed.
  if (!request_allowed(authorities, head, site.port) || !site.admits(head)) return forbidden();
  return std::nullopt;
}

}  // namespace korvelServe::http
