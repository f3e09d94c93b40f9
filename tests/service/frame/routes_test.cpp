#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "handler/mod/routes.h"

namespace korvelServe::handler {
namespace {

struct RouteRow {
  const char* method;
  const char* path;
  const char* type_name;
  Callers callers = Callers::any_local;
};

// The API's whole route table, in registration order. The routes that act with the service
// user's rights on what the caller names are for that user's programs only.
const RouteRow kRouteTable[] = {
    {"GET", "/", "korvelServe::handler::hello"},
    {"POST", "/v1/headphone/info", "korvelServe::handler::head_phones::info"},
    {"POST", "/v1/headphone/property", "korvelServe::handler::head_phones::set_property"},
    {"POST", "/v1/headphone/get_property", "korvelServe::handler::head_phones::get_property"},
    {"POST", "/v1/headphone/eq", "korvelServe::handler::head_phones::set_eq"},
    {"POST", "/v1/headphone/vsshift", "korvelServe::handler::head_phones::set_vsshift"},
    {"POST", "/v1/headphone/speaker_test", "korvelServe::handler::head_phones::speaker_test", Callers::own_user},
    {"POST", "/v1/headphone/destory", "korvelServe::handler::head_phones::destory_sdk"},
    {"POST", "/v1/rhythm/music", "korvelServe::handler::ryhthm::start_music_rhythm"},
    {"POST", "/v1/rhythm/stop", "korvelServe::handler::ryhthm::stop_music_rhythm"},
    {"POST", "/v1/rhythm/stop_all", "korvelServe::handler::ryhthm::stop_all_music_rhythm"},
    {"GET", "/v1/rhythm/status", "korvelServe::handler::ryhthm::get_all_music_rhythm_status"},
    {"POST", "/v1/rhythm/device_status", "korvelServe::handler::ryhthm::get_device_music_rhythm_status"},
    {"POST", "/v2/brisel/info", "korvelServe::handler::brisel::get_info"},
    {"POST", "/v2/brisel/property", "korvelServe::handler::brisel::set_property"},
    {"POST", "/v2/brisel/get_property", "korvelServe::handler::brisel::get_property"},
    {"POST", "/v2/brisel/eq", "korvelServe::handler::brisel::set_eq"},
    {"POST", "/v2/brisel/vsshift", "korvelServe::handler::brisel::set_vsshift"},
    {"POST", "/com/auto-launch", "korvelServe::handler::com::auto_launch", Callers::own_user},
    {"GET", "/com/auto-launch/check", "korvelServe::handler::com::check_scheduled_task"},
};

TEST(RouteTable, RegistersEveryRouteInOrderUnderItsTypeName) {
  std::vector<std::string> paths, names;
  std::vector<Callers> callers;
  root_router().for_each_goal([&](const std::string& path, const std::string& method, const Handler& handler) {
    paths.push_back(method + " " + path);
    names.push_back(handler.type_name());
    callers.push_back(handler.callers());
  });
  ASSERT_EQ(paths.size(), std::size(kRouteTable));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i], std::string(kRouteTable[i].method) + " " + kRouteTable[i].path);
    EXPECT_EQ(names[i], kRouteTable[i].type_name);
    EXPECT_EQ(callers[i], kRouteTable[i].callers) << paths[i];
  }
}

TEST(RouteTable, ReachesEachGoalByMethodAndPath) {
  auto root = root_router();
  for (const auto& row : kRouteTable) {
    auto match = root.match(row.method, row.path);
    ASSERT_NE(match.handler, nullptr) << row.method << " " << row.path;
    EXPECT_EQ(match.handler->type_name(), row.type_name);
  }
}

// Each route is bound to its own handler: a body that cannot be read is answered in that
// route's own words, never by another route's handler.
TEST(RouteTable, BindsEachRouteToItsOwnHandler) {
  struct Case {
    const char* path;
    const char* answer;
  };
  const Case cases[] = {
      {"/v1/headphone/info", R"({"code":400,"msg":"Invalid Data","data":null})"},
      {"/v1/headphone/property", R"({"code":400,"msg":"Invalid JSON","data":null})"},
      {"/v1/headphone/get_property", R"({"code":400,"msg":"Invalid Parameter","data":0})"},
      {"/v1/headphone/eq", R"({"code":400,"msg":"Invalid Parameter","data":null})"},
      {"/v1/headphone/vsshift",
       R"({"code":400,"msg":"Invalid Parameter:the request did not have a valid Content-Type header","data":null})"},
      {"/v1/headphone/speaker_test", R"({"code":400,"msg":"Invalid JSON","data":null})"},
      {"/v1/rhythm/music", R"({"code":400,"msg":"Invalid Data","data":null})"},
      {"/v1/rhythm/stop", R"({"code":400,"msg":"Invalid Data","data":null})"},
      {"/v1/rhythm/device_status", R"({"code":400,"msg":"Invalid JSON","data":null})"},
      {"/v2/brisel/info", R"({"code":400,"data":null,"msg":"Invalid request data"})"},
      {"/v2/brisel/property", R"({"code":400,"data":null,"msg":"Invalid request data"})"},
      {"/v2/brisel/get_property", R"({"code":400,"data":null,"msg":"Invalid request data"})"},
      {"/v2/brisel/eq", R"({"code":400,"data":null,"msg":"Invalid request data"})"},
      {"/v2/brisel/vsshift", R"({"code":400,"data":null,"msg":"Invalid request data"})"},
      {"/com/auto-launch", R"({"code":400,"msg":"Invalid request data"})"},
  };
  auto root = root_router();
  http::Request unreadable;
  unreadable.headers.push_back({"Content-Type", "text/plain"});
  for (const auto& c : cases) {
    auto match = root.match("POST", c.path);
    ASSERT_NE(match.handler, nullptr) << c.path;
    http::Response response;
    match.handler->handle(unreadable, response);
    EXPECT_EQ(response.body, c.answer) << c.path;
  }
}

TEST(Router, TellsNotFoundFromMethodNotAllowed) {
  struct Case {
    const char* method;
    const char* path;
    bool found;
    bool path_matched;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"POST", "/", false, true, {"GET"}},
      {"GET", "/v1/headphone/info", false, true, {"POST"}},
      {"POST", "/com/auto-launch/check", false, true, {"GET"}},
      {"GET", "/com/auto-launch", false, true, {"POST"}},
      {"POST", "/v1/rhythm/status", false, true, {"GET"}},
      {"GET", "/v1/headphone", false, true, {}},
      {"POST", "/v1/rhythm", false, true, {}},
      {"DELETE", "/v2/brisel", false, true, {}},
      {"GET", "/com", false, true, {}},
      {"GET", "/v1", false, false, {}},
      {"POST", "/v3/info", false, false, {}},
      {"POST", "/V1/headphone/info", false, false, {}},
      {"POST", "/v1/headphone/info/extra", false, false, {}},
      {"POST", "//v1//headphone/info/", true, true, {"POST"}},
      {"GET", "/com/auto-launch//check", true, true, {"GET"}},
      {"POST", "/v1/headphone/%69nfo", false, false, {}},
  };
  auto root = root_router();
  for (const auto& c : cases) {
    auto match = root.match(c.method, c.path);
    EXPECT_EQ(match.handler != nullptr, c.found) << c.method << " " << c.path;
    EXPECT_EQ(match.path_matched, c.path_matched) << c.method << " " << c.path;
    if (!c.found) {
      EXPECT_EQ(match.allowed, c.allowed) << c.method << " " << c.path;
    }
  }
}

TEST(Greeting, AnswersPlainTextAndKeepsAContentTypeSetBefore) {
  http::Response fresh;
  hello({}, fresh);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, "Korvel Serve");
  ASSERT_EQ(fresh.headers.size(), 1u);
  EXPECT_EQ(fresh.headers[0].value, "text/plain; charset=utf-8");

  http::Response preset;
  preset.set_header("content-type", "text/html");
  hello({}, preset);
  EXPECT_EQ(preset.headers.size(), 1u);
  EXPECT_EQ(preset.headers[0].value, "text/html");
}

}  // namespace
}  // namespace korvelServe::handler
