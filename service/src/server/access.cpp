/*
 * Decides whether a request may reach a handler from its authorities, its Origin header and its
 * Sec-Fetch-Site header. request_allowed refuses more than one authority or Origin, and accepts
 * only a local host with the service's port as the authority. Where no Origin is sent, it refuses
 * requests that a browser marks as cross-site or same-site.
 */
#include "server/access.h"

#include <array>
#include <charconv>
#include <string>

namespace korvelServe::http {

namespace {

constexpr std::array<std::string_view, 2> kLocalHosts = {"127.0.0.1", "localhost"};

bool local_host(std::string_view host) {
  for (auto h : kLocalHosts)
    if (iequals(host, h)) return true;
  return false;
}

// Splits at the last colon: "localhost:8080" with port 8080 passes, "localhost:80x" fails the end
// check, and a bare host with no port passes on its name alone.
bool authority_allowed(std::string_view authority, std::uint16_t port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return local_host(authority);
  std::string_view digits = authority.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && value == port &&
         local_host(authority.substr(0, colon));
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  for (auto host : kLocalHosts)
    if (iequals(origin, "http://" + std::string(host) + ":" + std::to_string(port))) return true;
  // Web origins other than ours, and the opaque "null", are refused; an embedding app's
  // own scheme is not a web page.
  auto colon = origin.find(':');
  // An origin with no scheme, such as "null", is refused.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = origin.substr(0, colon);
  return !iequals(scheme, "http") && !iequals(scheme, "https");
}

}  // namespace

bool request_allowed(const std::vector<std::string>& authorities, const Request& request, std::uint16_t port) {
  if (authorities.size() > 1) return false;
  if (authorities.size() == 1 && !authority_allowed(authorities.front(), port)) return false;
  std::size_t origins = request.header_count("origin");
  if (origins > 1) return false;
  if (origins == 1) return origin_allowed(*request.header("origin"), port);
  auto site = request.header("sec-fetch-site");
  return !(site && (iequals(*site, "cross-site") || iequals(*site, "same-site")));
}

Response forbidden() { return plain_response(403, "Forbidden"); }

}  // namespace korvelServe::http
