/*
 * Checks the handler route table in four ways: what `root_router()` registers, in order, with each
 * handler's type name, callers and envelope; that matching a method and path reaches the right
 * handler; how each handler fails on an unreadable or over-wide form; and how the router tells
 * not-found from method-not-allowed. `kRouteTable` is the single expected list the other tests
 * index into, directly or through `row_of`. The greeting handler is tested on its own, outside the
 * router.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "handler/mod/routes.h"
#include "server/limits.h"

namespace korvelServe::handler {
namespace {

// One expected registration. Its fields are compared against the handler the router holds for the
// same position or path.
struct RouteRow {
  const char* method;
  const char* path;
  const char* type_name;
  Envelope envelope;  // what a failure of its handler answers in
  // Most routes take `any_local`; only rows that name `kOwnUser` override it.
  Callers callers = Callers::any_local;
};

// Short aliases for the table rows' envelope and caller columns.
constexpr Envelope kTyped = Envelope::typed;
constexpr Envelope kZeroData = Envelope::typed_zero_data;
constexpr Envelope kObject = Envelope::object;
constexpr Envelope kNoData = Envelope::object_without_data;
constexpr Callers kOwnUser = Callers::own_user;

// The API's whole route table, in registration order. The routes that act with the service
// user's rights on what the caller names are for that user's programs only. A handler's failure
// answers in the envelope of its route's own answers: get_property's typed one carries data 0,
// the com routes' object none.
const RouteRow kRouteTable[] = {
    {"GET", "/", "korvelServe::handler::hello", Envelope::none},
    {"POST", "/v1/headphone/info", "korvelServe::handler::head_phones::info", kTyped},
    {"POST", "/v1/headphone/property", "korvelServe::handler::head_phones::set_property", kTyped},
    {"POST", "/v1/headphone/get_property", "korvelServe::handler::head_phones::get_property", kZeroData},
    {"POST", "/v1/headphone/eq", "korvelServe::handler::head_phones::set_eq", kTyped},
    {"POST", "/v1/headphone/vsshift", "korvelServe::handler::head_phones::set_vsshift", kTyped},
    {"POST", "/v1/headphone/speaker_test", "korvelServe::handler::head_phones::speaker_test", kTyped, kOwnUser},
    {"POST", "/v1/headphone/destory", "korvelServe::handler::head_phones::destory_sdk", kTyped},
    {"POST", "/v1/rhythm/music", "korvelServe::handler::ryhthm::start_music_rhythm", kTyped},
    {"POST", "/v1/rhythm/stop", "korvelServe::handler::ryhthm::stop_music_rhythm", kTyped},
    {"POST", "/v1/rhythm/stop_all", "korvelServe::handler::ryhthm::stop_all_music_rhythm", kTyped},
    {"GET", "/v1/rhythm/status", "korvelServe::handler::ryhthm::get_all_music_rhythm_status", kTyped},
    {"POST", "/v1/rhythm/device_status", "korvelServe::handler::ryhthm::get_device_music_rhythm_status", kTyped},
    {"POST", "/v2/brisel/info", "korvelServe::handler::brisel::get_info", kObject},
    {"POST", "/v2/brisel/property", "korvelServe::handler::brisel::set_property", kObject},
    {"POST", "/v2/brisel/get_property", "korvelServe::handler::brisel::get_property", kObject},
    {"POST", "/v2/brisel/eq", "korvelServe::handler::brisel::set_eq", kObject},
    {"POST", "/v2/brisel/vsshift", "korvelServe::handler::brisel::set_vsshift", kObject},
    {"POST", "/com/auto-launch", "korvelServe::handler::com::auto_launch", kNoData, kOwnUser},
    {"GET", "/com/auto-launch/check", "korvelServe::handler::com::check_scheduled_task", kNoData},
};

TEST(RouteTable, RegistersEveryRouteInOrderUnderItsTypeName) {
  std::vector<std::string> paths, names;
  std::vector<Callers> callers;
  std::vector<Envelope> envelopes;
  // The callback gets the path before the method, the reverse of a row's order, so each entry is
  // joined back as "METHOD path" to match the table.
  root_router().for_each_goal([&](const std::string& path, const std::string& method, const Handler& handler) {
    paths.push_back(method + " " + path);
    names.push_back(handler.type_name());
    callers.push_back(handler.callers());
    envelopes.push_back(handler.envelope());
  });
  // Stopping here on a count mismatch keeps the loop below from indexing past the end of
  // `kRouteTable`.
  ASSERT_EQ(paths.size(), std::size(kRouteTable));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i], std::string(kRouteTable[i].method) + " " + kRouteTable[i].path);
    EXPECT_EQ(names[i], kRouteTable[i].type_name);
    EXPECT_EQ(callers[i], kRouteTable[i].callers) << paths[i];
    EXPECT_EQ(envelopes[i], kRouteTable[i].envelope) << paths[i];
  }
}

// Precondition: `path` must be one of the table's paths. The result of `find_if` is dereferenced
// without comparing it to the end.
const RouteRow& row_of(const char* path) {
  return *std::find_if(std::begin(kRouteTable), std::end(kRouteTable),
                       [&](const RouteRow& row) { return std::string_view(row.path) == path; });
}

// An answer's members in the order they are written, with the value of its data: the shape a
// client parses.
std::string shape_of(const std::string& body) {
  // Reduces an answer to its key order plus the value of `data`. For example,
  // {"code":400,"msg":"Invalid Data","data":null} becomes "code msg data=null ".
  std::string shape;
  // `ordered_json` keeps the keys in body order. Plain `json` would sort them, and the typed and
  // object envelopes would then look the same.
  const auto answer = nlohmann::ordered_json::parse(body);
  // Piece by piece: GCC's optimiser misreads "=" joined to a temporary string (-Wrestrict).
  for (const auto& [key, value] : answer.items()) {
    shape += key;
    if (key == "data") (shape += '=') += value.dump();
    shape += ' ';
  }
  return shape;
}

// The shape every failure of an envelope must have, compared with `shape_of(body)`. The trailing
// spaces match the separator written after each key.
std::string shape_of(Envelope envelope) {
  switch (envelope) {
    case Envelope::typed: return "code msg data=null ";
    case Envelope::typed_zero_data: return "code msg data=0 ";
    case Envelope::object: return "code data=null msg ";
    case Envelope::object_without_data: return "code msg ";
    // `none` is the greeting's envelope, and it has no failure shape. The empty string it falls
    // through to is never compared, because "/" is not among the failure cases.
    case Envelope::none: break;
  }
  return "";
}

TEST(RouteTable, ReachesEachGoalByMethodAndPath) {
  auto root = root_router();
  for (const auto& row : kRouteTable) {
    // Each row's own method and path must reach a handler whose type name matches the row.
    auto match = root.match(row.method, row.path);
    ASSERT_NE(match.handler, nullptr) << row.method << " " << row.path;
    EXPECT_EQ(match.handler->type_name(), row.type_name);
  }
}

// Each route is bound to its own handler: a body that cannot be read is answered in that
// route's own words, never by another route's handler, and in the shape its failures take.
TEST(RouteTable, BindsEachRouteToItsOwnHandler) {
  struct Case {
    const char* path;
    const char* answer;
  };
  // The expected bodies are exact strings. `get_property` answers `data` as 0, and the brisel
  // routes write `data` before `msg`.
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
  // A request with an empty body and a text/plain Content-Type, which no route can read as a form.
  http::Request unreadable;
  unreadable.headers.push_back({"Content-Type", "text/plain"});
  for (const auto& c : cases) {
    auto match = root.match("POST", c.path);
    ASSERT_NE(match.handler, nullptr) << c.path;
    http::Response response;
    match.handler->handle(unreadable, response);
    EXPECT_EQ(response.body, c.answer) << c.path;
    // Ties the table's envelope column to the real answer: a row with the wrong envelope fails
    // here even when the body matches.
    EXPECT_EQ(shape_of(c.answer), shape_of(row_of(c.path).envelope)) << c.path;
  }
}

// A form past the field limit is refused by every route in its own words, which then say what
// was refused.
TEST(RouteTable, SaysWhenARouteRefusesAFormPastTheFieldLimit) {
  struct Case {
    const char* path;
    const char* msg;
  };
  const Case cases[] = {
      {"/v1/headphone/info", "Invalid Data: "},
      {"/v1/headphone/property", "Invalid JSON: "},
      {"/v1/headphone/get_property", "Invalid Parameter: "},
      {"/v1/headphone/eq", "Invalid Parameter: "},
      {"/v1/headphone/vsshift", "Invalid Parameter:"},
      {"/v1/headphone/speaker_test", "Invalid JSON: "},
      {"/v1/rhythm/music", "Invalid Data: "},
      {"/v1/rhythm/stop", "Invalid Data: "},
      {"/v1/rhythm/device_status", "Invalid JSON: "},
      {"/v2/brisel/info", "Invalid request data: "},
      {"/v2/brisel/vsshift", "Invalid request data: "},
      {"/com/auto-launch", "Invalid request data: "},
  };
  http::Request wide;
  wide.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Appends `kFormFieldLimit + 1` fields, "n0=v&n1=v&…", one past the limit. The expected message
  // below writes the limit as 256, so the two must agree.
  for (std::size_t i = 0; i <= http::kFormFieldLimit; ++i) wide.body.append("n").append(std::to_string(i)).append("=v&");
  auto root = root_router();
  for (const auto& c : cases) {
    auto match = root.match("POST", c.path);
    ASSERT_NE(match.handler, nullptr) << c.path;
    http::Response response;
    match.handler->handle(wide, response);
    // The route's own prefix comes right before the shared reason. The vsshift prefix has no space
    // after its colon, as in its unreadable-body answer.
    const std::string msg = std::string("\"msg\":\"") + c.msg + "the form has more than 256 fields\"";
    EXPECT_NE(response.body.find(msg), std::string::npos) << c.path << ": " << response.body;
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
  // `path_matched` with an empty `allowed` marks a prefix of route paths such as "/v1" or "/v2/".
  // Repeated and trailing slashes still find the route. Case, percent-escapes and extra segments
  // are not folded, so those paths match nothing.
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
      {"GET", "/v1", false, true, {}},
      {"POST", "/v2/", false, true, {}},
      {"POST", "/v1/head", false, false, {}},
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
    // `allowed` is compared only when no handler was found; a found match's list is not checked.
    if (!c.found) {
      EXPECT_EQ(match.allowed, c.allowed) << c.method << " " << c.path;
    }
  }
}

TEST(Greeting, AnswersPlainTextAndKeepsAContentTypeSetBefore) {
  // A new response gets status 200, the greeting body and exactly one header, the UTF-8 plain-text
  // Content-Type.
  http::Response fresh;
  hello({}, fresh);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, "Korvel Serve");
  ASSERT_EQ(fresh.headers.size(), 1u);
  EXPECT_EQ(fresh.headers[0].value, "text/plain; charset=utf-8");

  http::Response preset;
  // The header is set under a lowercase name. `hello` must treat it as the Content-Type it would
  // set, leaving one header with the preset value.
  preset.set_header("content-type", "text/html");
  hello({}, preset);
  EXPECT_EQ(preset.headers.size(), 1u);
  EXPECT_EQ(preset.headers[0].value, "text/html");
}

}  // namespace
}  // namespace korvelServe::handler
