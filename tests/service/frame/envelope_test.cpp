/*
 * Checks that render_json writes an ApiResponse as compact JSON with code, msg and data in that
 * order, while a plain nlohmann::json object comes out with its members sorted by key. It also
 * checks that message texts are escaped, that invalid bytes are replaced, that non-finite numbers
 * become null, and that rendering sets one JSON content-type header and leaves the status alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "utils/common/envelope.h"

namespace korvelServe {
namespace {

// Renders into a fresh response and keeps only its body, so each check compares the JSON text
// alone.
std::string rendered(const ApiResponse& envelope) {
  http::Response response;
  render_json(response, envelope);
  return response.body;
}

TEST(Envelope, TypedAnswerListsCodeMsgDataCompactly) {
  EXPECT_EQ(rendered({200, "", nullptr}), R"({"code":200,"msg":"","data":null})");
  // The literal is exactly 33 bytes, so this shows that no whitespace or trailing newline is
  // added.
  EXPECT_EQ(rendered({200, "", nullptr}).size(), 33u);
  EXPECT_EQ(rendered({400, "Invalid Parameter", 0}), R"({"code":400,"msg":"Invalid Parameter","data":0})");
  // ordered_json keeps z before a as inserted, unlike the sorted plain object in the next test.
  EXPECT_EQ(rendered({-5, "x", nlohmann::ordered_json{{"z", 1}, {"a", 2}}}), R"({"code":-5,"msg":"x","data":{"z":1,"a":2}})");
}

TEST(Envelope, ObjectAnswerSortsMembers) {
  http::Response response;
  render_json(response, nlohmann::json{{"msg", "Success"}, {"code", 200}, {"data", nullptr}});
  EXPECT_EQ(response.body, R"({"code":200,"data":null,"msg":"Success"})");
  render_json(response, nlohmann::json{{"msg", "Success"}, {"code", 200}});
  EXPECT_EQ(response.body, R"({"code":200,"msg":"Success"})");
}

TEST(Envelope, EscapesTextsAndKeepsUtf8) {
  struct Case {
    std::string msg;
    std::string json;
  };
  const Case cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\b\f\r\t\x01\x1f", R"("\b\f\r\t\u0001\u001f")"},
      {"设备未找到", "\"设备未找到\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rendered({400, c.msg, nullptr}), R"({"code":400,"msg":)" + c.json + R"(,"data":null})");
}

TEST(Envelope, WritesNonFiniteNumbersAsNull) {
  auto body = rendered({200, "", nlohmann::ordered_json::array({NAN, INFINITY, 0.5})});
  EXPECT_EQ(body, R"({"code":200,"msg":"","data":[null,null,0.5]})");
}

TEST(Envelope, SetsJsonContentTypeAndKeepsStatus) {
  http::Response response;
  response.status = 400;
  render_json(response, ApiResponse{400, "Invalid request data", nullptr});
  EXPECT_EQ(response.status, 400u);
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].name, "Content-Type");
  EXPECT_EQ(response.headers[0].value, "application/json; charset=utf-8");
}

}  // namespace
}  // namespace korvelServe
