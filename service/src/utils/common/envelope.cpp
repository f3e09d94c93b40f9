/*
 * Serialises JSON into an HTTP response body. Each render_json overload goes through write_body,
 * so all output is compact with the same default content type; the ApiResponse overload builds an
 * ordered_json, which keeps code, msg, data in insertion order.
 */
#include "utils/common/envelope.h"

namespace korvelServe {

namespace {
template <class Json>
void write_body(http::Response& response, const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, so dumping cannot throw.
  response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  response.set_default_content_type(kJsonContentType);
}
}  // namespace

void render_json(http::Response& response, const ApiResponse& envelope) {
  nlohmann::ordered_json value;
  value["code"] = envelope.code;
  value["msg"] = envelope.msg;
  value["data"] = envelope.data;
  write_body(response, value);
}

void render_json(http::Response& response, const nlohmann::json& object) { write_body(response, object); }

void render_json(http::Response& response, const nlohmann::ordered_json& object) { write_body(response, object); }

}  // namespace korvelServe
