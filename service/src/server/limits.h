#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvelServe::http {

struct Limits {
  std::size_t body_bytes = 1024 * 1024;
  std::size_t header_bytes = 16 * 1024;
  std::chrono::seconds request_head{30};
  std::chrono::seconds keep_alive_idle{60};
  std::uint32_t concurrent_streams = 100;
};

}  // namespace korvelServe::http
