/*
 * Implements message.h's helpers: case-insensitive name matching for header lookups, estimates of
 * the memory a request head holds as the allocator rounds it, splitting an absolute-form target
 * into authority and origin form, and plain-text answers. head_footprint sums allocated_bytes over
 * every string and the header list. set_default_content_type goes through has_header and
 * set_header, so a Content-Type already set in any letter case is kept.
 */
#include "server/message.h"

#include <algorithm>

namespace korvelServe::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Example: 20 bytes gives (20+8+15) & ~15 = 32; 30 bytes gives 53 & ~15 = 48; zero costs nothing.
std::size_t allocated_bytes(std::size_t bytes) {
  // The allocator's chunks: 8 bytes of bookkeeping, 16-byte steps, 32 bytes the least.
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
}

std::size_t allocated_bytes(const std::string& text) {
  // A default string's capacity is what fits in the string itself, so only a larger, separately
  // allocated text is counted; the +1 is its terminating null.
  return text.capacity() > std::string().capacity() ? allocated_bytes(text.capacity() + 1) : 0;
}

std::size_t head_footprint(const Request& request) {
  // The list's capacity, not its size, is counted, so reserved but unused header slots cost too.
  std::size_t bytes = allocated_bytes(request.method) + allocated_bytes(request.target) +
                      allocated_bytes(request.headers.capacity() * sizeof(Header));
  for (const auto& header : request.headers) bytes += allocated_bytes(header.name) + allocated_bytes(header.value);
  return bytes;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); }));
}

bool Response::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& h : headers)
    if (iequals(h.name, name)) {
      h.value = value;
      return;
    }
  headers.push_back({std::string(name), std::string(value)});
}

void Response::set_default_content_type(std::string_view value) {
  if (!has_header("content-type")) set_header("Content-Type", value);
}

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  target.remove_prefix(kScheme.size());
  auto end = std::min(target.find('/'), target.find('?'));
  const std::string_view rest = end == std::string_view::npos ? std::string_view{} : target.substr(end);
  AbsoluteTarget absolute{std::string(target.substr(0, end)), rest.starts_with('/') ? "" : "/"};
  absolute.origin_form.append(rest);
  return absolute;
}

Response plain_response(unsigned status, std::string_view text) {
  Response response;
  response.status = status;
  response.body = text;
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace korvelServe::http
