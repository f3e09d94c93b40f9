/*
 * Turns a router into the server's Site: an admission check run on the request head, and a
 * dispatch function that matches method and path, answers unmatched requests with 404 or 405, and
 * runs the matched handler. Inline handlers run on the I/O thread. Others are submitted to the
 * blocking pool in a lane of user and handler family, and they answer later through done. Any
 * exception from a handler becomes its route's enveloped failure through failure_answer. The
 * router and pool are captured by reference, so both must outlive the Site.
 */
#include "handler/mod/site.h"

#include <cstdio>

#include "server/blocking_pool.h"
#include "utils/common/envelope.h"
#include "utils/common/log_line.h"

namespace korvelServe::handler {

namespace {

// The code field of every enveloped failure, whatever envelope shape the route uses.
constexpr std::int32_t kFailed = 500;

// Builds the failure body in the route's envelope shape; Envelope::none breaks out of the switch
// to the plain 500 below.
void render_failure(http::Response& response, Envelope envelope, const std::string& msg) {
  switch (envelope) {
    case Envelope::none:
      break;
    case Envelope::typed:
      return render_json(response, ApiResponse{kFailed, msg, nullptr});
    case Envelope::typed_zero_data:
      return render_json(response, ApiResponse{kFailed, msg, 0});
    case Envelope::object:
      return render_json(response, nlohmann::json{{"code", kFailed}, {"msg", msg}, {"data", nullptr}});
    case Envelope::object_without_data:
      return render_json(response, nlohmann::json{{"code", kFailed}, {"msg", msg}});
  }
  response = http::plain_response(500, "Internal Server Error");
}

// The handler's failure in its route's envelope; the server's own 500 only where even that fails.
http::Response failure_answer(const Handler& handler, const char* what) {
  // Logged before rendering, so the failure is recorded even when the envelope itself cannot be
  // rendered.
  logging::log_line(stderr, handler.type_name() + " failed: ", what);
  try {
    http::Response response;
    render_failure(response, handler.envelope(), handler.type_name() + " failed: " + what);
    return response;
  } catch (...) {
    return http::plain_response(500, "Internal Server Error");
  }
}

// Catches every throw so no exception leaves the handler; whatever the handler had already written
// into response is discarded in favour of the failure answer.
http::Response run_handler(const Handler& handler, const http::Request& request) {
  http::Response response;
  try {
    handler.handle(request, response);
  } catch (const std::exception& e) {
    return failure_answer(handler, e.what());
  } catch (...) {
    return failure_answer(handler, "an exception of unknown type");
  }
  return response;
}

// 404 when no route has the path; 405 when the path exists under other methods, with Allow joining
// them by ", ", e.g. GET and POST give "GET, POST".
http::Response unrouted(const Router::Match& match) {
  if (!match.path_matched) return http::plain_response(404, "Not Found");
  http::Response response = http::plain_response(405, "Method Not Allowed");
  std::string allow;
  for (const auto& method : match.allowed) allow += (allow.empty() ? "" : ", ") + method;
  response.set_header("Allow", allow);
  return response;
}

// A handler open to any_local callers takes every peer; any other handler takes only a peer the
// head marks as own_user.
bool peer_may_call(const Handler& handler, const http::Request& head) {
  return handler.callers() == Callers::any_local || head.own_user;
}

http::Response pool_full() {
  http::Response response = http::plain_response(503, "Service Unavailable");
  response.refused = true;
  return response;
}

// The dispatch returns a response to send at once, or nullopt when the answer comes later through
// done.
http::Site::Dispatch route_dispatch(const Router& router, runtime::BlockingPool& pool) {
  return [&router, &pool](http::Request request, std::function<void(http::Response)> done,
                          runtime::Abandoned abandoned) -> std::optional<http::Response> {
    auto match = router.match(request.method, request.path());
    if (!match.handler) return unrouted(match);
    const Handler* handler = match.handler;
    if (handler->runs() == Runs::inline_on_io) return run_handler(*handler, request);
    const runtime::Lane lane{request.user, handler->family()};
    // The request's memory goes before its answer takes over the room its body held.
    auto body = [handler, request = std::move(request), done = std::move(done)]() mutable {
      http::Response response = run_handler(*handler, request);
      request = {};
      done(std::move(response));
    };
    // A refused submit answers 503 straight away; an accepted one returns nullopt and the pool
    // task calls done.
    if (!pool.submit(lane, std::move(body), std::move(abandoned))) return pool_full();
    return std::nullopt;
  };
}

}  // namespace

http::Site make_site(const Router& router, std::uint16_t port, runtime::BlockingPool& pool) {
  // Unmatched requests are admitted so that dispatch can answer their 404 or 405; matched ones are
  // admitted only if the peer may call the handler.
  auto admits = [&router](const http::Request& head) {
    auto match = router.match(head.method, head.path());
    return !match.handler || peer_may_call(*match.handler, head);
  };
  return {port, std::move(admits), route_dispatch(router, pool)};
}

}  // namespace korvelServe::handler
