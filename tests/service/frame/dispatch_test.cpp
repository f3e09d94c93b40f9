#include <gtest/gtest.h>

#include <future>

#include "handler/mod/site.h"
#include "server/dispatch.h"

namespace korvelServe::http {
namespace {

using namespace std::chrono_literals;

handler::Router router_with(handler::Runs runs, handler::HandlerFn body) {
  handler::Router root;
  handler::Router route("/x");
  route.goal("POST", std::make_shared<handler::Handler>("korvelServe::handler::test::x", std::move(body), runs));
  root.add(std::move(route));
  return root;
}

Site site_of(const handler::Router& router) { return {5800, handler::route_dispatch(router)}; }

Request post_x() {
  Request request;
  request.method = "POST";
  request.target = "/x?ignored=1";
  return request;
}

TEST(Dispatch, AnswersInlineHandlersAtOnce) {
  auto router = router_with(handler::Runs::inline_on_io, [](const Request&, Response& r) { r.body = "inline"; });
  bool called_later = false;
  auto ready = dispatch(site_of(router), post_x(), {"127.0.0.1:5800"}, [&](Response) { called_later = true; });
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->body, "inline");
  EXPECT_FALSE(called_later);
}

TEST(Dispatch, RunsBlockingHandlersOffTheCallingThread) {
  auto caller = std::this_thread::get_id();
  auto router = router_with(handler::Runs::on_blocking_pool, [caller](const Request& q, Response& r) {
    r.body = q.body + (std::this_thread::get_id() == caller ? " on the caller" : " on the pool");
  });
  std::promise<Response> answered;
  auto request = post_x();
  request.body = "blocking";
  auto ready = dispatch(site_of(router), request, {}, [&](Response r) { answered.set_value(std::move(r)); });
  EXPECT_FALSE(ready.has_value());
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get().body, "blocking on the pool");
}

TEST(Dispatch, TurnsAThrowingHandlerIntoA500) {
  auto router = router_with(handler::Runs::inline_on_io, [](const Request&, Response&) { throw std::runtime_error("x"); });
  auto ready = dispatch(site_of(router), post_x(), {}, [](Response) {});
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 500u);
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
  const Case cases[] = {
      {"POST", "/x", {"evil.example"}, 403, "Forbidden"},
      {"GET", "/x", {}, 405, "Method Not Allowed"},
      {"POST", "/y", {}, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    auto ready = dispatch(site_of(router), request, c.authorities, [](Response) {});
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->status, c.status) << c.target;
    EXPECT_EQ(ready->body, c.body);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvelServe::http
