// The response envelope {code, msg, data} and the one call that writes it into a response.
//
//   render_json(response, ApiResponse{200, "", data});     // typed: code, msg, data in that order
//   render_json(response, nlohmann::json{{"code", 200}});  // object: members sorted by name
//
// Both write compact UTF-8 with Content-Type "application/json; charset=utf-8" and leave the
// HTTP status as it is (200 unless the handler set another).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "server/message.h"

namespace korvelServe {

struct ApiResponse {
  std::int32_t code = 200;
  std::string msg;
  nlohmann::ordered_json data = nullptr;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

void render_json(http::Response& response, const ApiResponse& envelope);
void render_json(http::Response& response, const nlohmann::json& object);
void render_json(http::Response& response, const nlohmann::ordered_json& object);

}  // namespace korvelServe
