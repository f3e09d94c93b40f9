#include "server/dispatch.h"

#include <cstdio>
#include <memory>

#include "server/access.h"
#include "server/blocking_pool.h"

namespace korvelServe::http {

namespace {

Response plain(unsigned status, std::string_view body) {
  Response response;
  response.status = status;
  response.body = body;
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  return response;
}

Response run_handler(const handler::Handler& handler, const Request& request) {
  Response response;
  try {
    handler.handle(request, response);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", handler.type_name().c_str(), e.what());
    return plain(500, "Internal Server Error");
  }
  return response;
}

}  // namespace

std::optional<Response> dispatch(const Site& site, Request request, std::vector<std::string> authorities,
                                 std::function<void(Response)> done) {
  if (!request_allowed(authorities, request, site.port)) return forbidden();

  auto match = site.router.match(request.method, request.path());
  if (!match.handler) {
    if (!match.path_matched) return plain(404, "Not Found");
    Response response = plain(405, "Method Not Allowed");
    std::string allow;
    for (const auto& method : match.allowed) allow += (allow.empty() ? "" : ", ") + method;
    response.set_header("Allow", allow);
    return response;
  }

  const handler::Handler* handler = match.handler;
  if (handler->runs() == handler::Runs::inline_on_io) return run_handler(*handler, request);
  runtime::spawn_blocking([handler, request = std::move(request), done = std::move(done)]() mutable {
    done(run_handler(*handler, request));
  });
  return std::nullopt;
}

}  // namespace korvelServe::http
