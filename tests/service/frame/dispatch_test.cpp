/*
 * Tests the path a request takes through a site: screen refuses by authority and caller, then
 * Site::dispatch routes by path and method and runs the handler. router_with builds a router with
 * one POST goal at /x, and serve runs screen first and dispatch second, as a connection does.
 * Inline handlers answer through dispatch's return value, while blocking handlers answer later
 * through the done callback on another thread. A handler that throws is answered in its route's
 * envelope, and a refusal from screen runs no handler at all.
 */
#include <gtest/gtest.h>

#include <future>

#include "handler/mod/site.h"
#include "server/dispatch.h"

namespace korvelServe::http {
namespace {

using namespace std::chrono_literals;

// The goal accepts only POST, so other methods on /x give 405, and callers defaults to any_local.
handler::Router router_with(handler::Runs runs, handler::HandlerFn body,
                            handler::Callers callers = handler::Callers::any_local) {
  handler::Router root;
  handler::Router route("/x");
  route.goal("POST", std::make_shared<handler::Handler>("korvelServe::handler::test::x", std::move(body), runs, callers));
  root.add(std::move(route));
  return root;
}

Site site_of(const handler::Router& router) { return handler::make_site(router, 5800); }

Request post_x() {
  Request request;
  request.method = "POST";
  // The query is not part of routing, so this target still reaches /x.
  request.target = "/x?ignored=1";
  request.connection = os::TcpConnection{{{127, 0, 0, 1}, 5800}, {{127, 0, 0, 1}, 40000}};
  return request;
}

// As a connection serves a request: the screen on its head, then the site's dispatch.
std::optional<Response> serve(const Site& site, Request request, const std::vector<std::string>& authorities,
                              std::function<void(Response)> done) {
  // A refusal is returned as the ready answer and dispatch is never reached.
  if (auto refusal = screen(site, request, authorities)) return refusal;
  // dispatch returns an answer when it has one at once; otherwise it returns nullopt and calls
  // done later.
  return site.dispatch(std::move(request), std::move(done), std::make_shared<std::atomic_bool>(false));
}

TEST(Dispatch, AnswersInlineHandlersAtOnce) {
  auto router = router_with(handler::Runs::inline_on_io, [](const Request&, Response& r) { r.body = "inline"; });
  bool called_later = false;
  // An inline handler's answer comes back directly, so done must never be called.
  auto ready = serve(site_of(router), post_x(), {"127.0.0.1:5800"}, [&](Response) { called_later = true; });
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->body, "inline");
  EXPECT_FALSE(called_later);
}

TEST(Dispatch, RunsBlockingHandlersOffTheCallingThread) {
  auto caller = std::this_thread::get_id();
  // The body records which thread ran the handler, so the check below can tell the pool from the
  // caller.
  auto router = router_with(handler::Runs::on_blocking_pool, [caller](const Request& q, Response& r) {
    r.body = q.body + (std::this_thread::get_id() == caller ? " on the caller" : " on the pool");
  });
  std::promise<Response> answered;
  auto request = post_x();
  request.body = "blocking";
  // Empty authorities pass the screen here; the refusal by authority comes from "evil.example"
  // below.
  auto ready = serve(site_of(router), request, {}, [&](Response r) { answered.set_value(std::move(r)); });
  EXPECT_FALSE(ready.has_value());
  auto future = answered.get_future();
  // The 10 s bound turns a handler that never answers into a failure rather than a hang.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get().body, "blocking on the pool");
}

// A handler that throws, even out of memory, still answers in its route's envelope.
TEST(Dispatch, AnswersAThrowingHandlersFailureInItsRoutesEnvelope) {
  using handler::Envelope;
  const std::string failed = R"(korvelServe::handler::test::x failed: )";
  // Enveloped routes keep HTTP 200 and carry code 500 and the message in JSON, while
  // Envelope::none gives a plain 500. The partial body "part" is dropped in each case.
  const struct { Envelope envelope; std::function<void()> fail; unsigned status; std::string body; } cases[] = {
      {Envelope::typed, [] { throw std::bad_alloc(); }, 200,
       R"({"code":500,"msg":")" + failed + R"(std::bad_alloc","data":null})"},
      {Envelope::typed_zero_data, [] { throw std::runtime_error("x"); }, 200,
       R"({"code":500,"msg":")" + failed + R"(x","data":0})"},
      {Envelope::object, [] { throw std::runtime_error("x"); }, 200,
       R"({"code":500,"data":null,"msg":")" + failed + R"(x"})"},
      {Envelope::object_without_data, [] { throw 7; }, 200,
       R"({"code":500,"msg":")" + failed + R"(an exception of unknown type"})"},
      {Envelope::none, [] { throw std::runtime_error("x"); }, 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    handler::Router root;
    handler::Router route("/x");
    route.goal("POST", std::make_shared<handler::Handler>(
                           "korvelServe::handler::test::x", [&](const Request&, Response& r) { r.body = "part"; c.fail(); },
                           handler::Runs::inline_on_io, handler::Callers::any_local, c.envelope));
    root.add(std::move(route));
    auto ready = serve(site_of(root), post_x(), {}, [](Response) {});
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, c.status) << c.body;
    EXPECT_EQ(ready->body, c.body);
  }
}

TEST(Dispatch, RefusesBeforeRoutingAndAnswers404And405) {
  bool ran = false;
  auto router = router_with(handler::Runs::inline_on_io, [&](const Request&, Response&) { ran = true; });
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> authorities;
    unsigned status;
    std::string body;
  };
  // The screen refuses a foreign authority with 403 before routing; GET on the POST-only /x gives
  // 405, and an unknown path gives 404.
  const Case cases[] = {
      {"POST", "/x", {"evil.example"}, 403, "Forbidden"},
      {"GET", "/x", {}, 405, "Method Not Allowed"},
      {"POST", "/y", {}, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    auto ready = serve(site_of(router), request, c.authorities, [](Response) {});
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, c.status) << c.target;
    EXPECT_EQ(ready->body, c.body);
  }
  // None of these requests may reach the handler.
  EXPECT_FALSE(ran);
}

// A goal for the service's own user admits only a request whose connection the listener told to
// be that user's or root's.
TEST(Admission, OwnUserGoalsAdmitOnlyTheServiceUserOrRoot) {
  struct Case {
    handler::Callers callers;
    bool own_user;
    bool admitted;
  };
  const Case cases[] = {
      {handler::Callers::own_user, true, true},
      {handler::Callers::own_user, false, false},
      {handler::Callers::any_local, false, true},
  };
  for (const auto& c : cases) {
    bool ran = false;
    auto router = router_with(
        handler::Runs::inline_on_io, [&](const Request&, Response&) { ran = true; }, c.callers);
    auto site = site_of(router);
    auto head = post_x();
    // own_user is the mark the listener puts on the request head, and the screen reads it.
    head.own_user = c.own_user;
    auto refusal = screen(site, head, {"127.0.0.1:5800"});
    std::string label = std::string(c.own_user ? "own user" : "another user") +
                        (c.callers == handler::Callers::own_user ? ", own user's route" : ", anyone's route");
    // An empty refusal means the request was admitted.
    EXPECT_EQ(!refusal, c.admitted) << label;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403u) << label;
      EXPECT_EQ(refusal->body, "Forbidden") << label;
    }
    EXPECT_FALSE(ran) << "the screen runs no handler";
  }
}

}  // namespace
}  // namespace korvelServe::http
