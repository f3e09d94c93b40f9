// One HTTP exchange as the handlers see it, the same for HTTP/1.1 and HTTP/2.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/peer_uid.h"

namespace korvelServe::http {

struct Header {
  std::string name;
  std::string value;
};

bool iequals(std::string_view a, std::string_view b);

// The request with its whole body already received (at most the server's body limit).
struct Request {
  std::string method;
  std::string target;           // as sent: path and query
  std::vector<Header> headers;  // in arrival order; HTTP/2 pseudo-headers excluded
  std::string body;
  bool body_too_large = false;                  // the body passed the limit and was dropped
  std::optional<os::TcpConnection> connection;  // the connection it came on
  unsigned user = 0;      // whose program sent it, as the listener told when it accepted the connection
  bool own_user = false;  // that program is the service's own user's or root's, told then too

  std::string_view path() const;
  // The first header of that name (names compare case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // No answer at all: HTTP/1.1 closes the connection, HTTP/2 resets only this stream.
  bool abandoned = false;
  // Not served at all, for want of room: HTTP/2 refuses the stream, HTTP/1.1 sends the status.
  bool refused = false;

  bool has_header(std::string_view name) const;
  void set_header(std::string_view name, std::string_view value);
  // Content-Type is left alone when something already set it.
  void set_default_content_type(std::string_view value);
};

// A request target in absolute form ("http://127.0.0.1:5800/x?y"): its authority, and its path
// and query in origin form ("/x?y"). nullopt for a target of any other form.
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> absolute_target(std::string_view target);

// What a request's head holds in memory: its strings' and its header list's allocations as the
// allocator rounds them, not their length (a head of many tiny fields costs far more than its
// bytes). Its body is counted apart.
std::size_t head_footprint(const Request& request);
// What the allocator takes for `bytes` asked of it, bookkeeping included; for a string's text,
// none while it fits in the string itself.
std::size_t allocated_bytes(std::size_t bytes);
std::size_t allocated_bytes(const std::string& text);

// A short plain-text answer of the server's own (errors, refusals).
Response plain_response(unsigned status, std::string_view text);

}  // namespace korvelServe::http
