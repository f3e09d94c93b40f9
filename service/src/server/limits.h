// The server's limits, the same for HTTP/1.1 requests and HTTP/2 streams; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvelServe::http {

struct Limits {
  std::size_t body_bytes = 1024 * 1024;
  std::size_t header_bytes = 16 * 1024;
  std::chrono::milliseconds request_head{30000};
  // For a request's body, an answer that makes no progress, and a connection with no request.
  std::chrono::milliseconds keep_alive_idle{60000};
  // How long what a client sends after the connection's last answer is read and dropped.
  std::chrono::milliseconds linger{2000};
  std::uint32_t concurrent_streams = 100;
  // The request body bytes one HTTP/2 connection's streams may hold together before the client
  // must wait: its flow-control window. At least twice body_bytes, so that one body always fits
  // beside credit nghttp2 has yet to give back (it returns it in halves of the window).
  std::size_t connection_body_bytes = 4 * 1024 * 1024;
  // Open connections each other local user may hold (connections_per_other_user, peer_slots.h).
  std::size_t connections_per_other_user = 256;
};

}  // namespace korvelServe::http
