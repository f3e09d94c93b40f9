#include "utils/common/form.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "utils/common/seeded_hash.h"
#include "utils/common/utf8.h"

namespace korvelServe {

namespace {

constexpr std::string_view kNotFormDataText = "the request's media type is not multipart/form-data";
constexpr std::string_view kBodyTooLargeText = "the request body is larger than 1 MiB";
constexpr std::string_view kMissingBoundaryText = "multipart/form-data without a boundary parameter";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_length(std::string_view s) {
  return static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), is_tchar) - s.begin());
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// A quoted-string at the start of s (s starts with '"'); nullopt when it never closes.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      value += s[++i];
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return value;
    } else {
      value += s[i];
    }
  }
  return std::nullopt;
}

struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;  // names lowercased
};

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) OWS
// With obs_text, bytes from 0x80 may stand in quoted strings (a file name in UTF-8); tokens stay ASCII.
std::optional<MediaType> parse_media_type(std::string_view s, bool obs_text = false) {
  const auto allowed = [obs_text](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7E) || (obs_text && byte >= 0x80);
  };
  if (!std::all_of(s.begin(), s.end(), allowed)) return std::nullopt;
  skip_ows(s);
  MediaType media;
  std::size_t n = token_length(s);
  if (n == 0 || n >= s.size() || s[n] != '/') return std::nullopt;
  media.type = lowercase(s.substr(0, n));
  s.remove_prefix(n + 1);
  n = token_length(s);
  if (n == 0) return std::nullopt;
  media.subtype = lowercase(s.substr(0, n));
  s.remove_prefix(n);
  for (;;) {
    skip_ows(s);
    if (s.empty()) return media;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_ows(s);
    if (s.empty() || s.front() == ';') continue;
    n = token_length(s);
    if (n == 0 || n >= s.size() || s[n] != '=') return std::nullopt;
    std::string name = lowercase(s.substr(0, n));
    s.remove_prefix(n + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = take_quoted(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      n = token_length(s);
      if (n == 0) return std::nullopt;
      value = std::string(s.substr(0, n));
      s.remove_prefix(n);
    }
    media.parameters.emplace_back(std::move(name), std::move(value));
  }
}

std::optional<std::string_view> parameter(const MediaType& media, std::string_view name) {
  for (const auto& [n, v] : media.parameters)
    if (n == name) return v;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_component(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

// Collects the fields; a name's later values join its first entry, found through an index so
// the form is built in time linear in the body.
class FormBuilder {
 public:
  void add(std::string name, std::string value) {
    auto [it, inserted] = index_.try_emplace(name, form_.size());
    if (inserted)
      form_.push_back({std::move(name), {std::move(value)}});
    else
      form_[it->second].values.push_back(std::move(value));
  }
  Form take() && { return std::move(form_); }

 private:
  Form form_;
  std::unordered_map<std::string, std::size_t, SeededHash, std::equal_to<>> index_;
};

struct PartHead {
  std::optional<std::string> name;
  bool has_content_type = false;
};

// The name parameter of a Content-Disposition value: form-data; name="x"; filename="y"
std::optional<std::string> disposition_name(std::string_view value) {
  auto semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  value.remove_prefix(semicolon);
  auto media = parse_media_type("x/y" + std::string(value), /*obs_text=*/true);
  if (!media) return std::nullopt;
  if (auto name = parameter(*media, "name")) return std::string(*name);
  return std::nullopt;
}

Result<PartHead, std::string> parse_part_head(std::string_view head) {
  PartHead part;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || token_length(line) != colon)
      return Failure{std::string("malformed header line in a multipart part")};
    std::string name = lowercase(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    skip_ows(value);
    if (name == "content-disposition")
      part.name = disposition_name(value);
    else if (name == "content-type")
      part.has_content_type = true;
  }
  return part;
}

}  // namespace

Form parse_urlencoded(std::string_view body) {
  FormBuilder form;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    form.add(decode_component(name), decode_component(value));
  }
  return std::move(form).take();
}

Result<Form, std::string> parse_multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Failure{std::string(kMissingBoundaryText)};
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body or follows the preamble's line end.
  std::size_t at;
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else {
    auto found = body.find(next_delimiter);
    if (found == std::string_view::npos) return Failure{std::string("multipart body without its boundary")};
    at = found + next_delimiter.size();
  }

  FormBuilder form;
  for (;;) {
    std::string_view rest = body.substr(at);
    if (rest.substr(0, 2) == "--") return std::move(form).take();
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.substr(0, 2) != "\r\n") return Failure{std::string("malformed multipart delimiter line")};
    rest.remove_prefix(2);

    std::size_t head_end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return Failure{std::string("incomplete multipart part headers")};
    auto head = parse_part_head(rest.substr(0, head_end));
    if (!head) return Failure{head.error()};
    rest.remove_prefix(head_end == 0 ? 2 : head_end + 4);

    std::size_t content_end = rest.find(next_delimiter);
    if (content_end == std::string_view::npos) return Failure{std::string("incomplete multipart body")};
    if (head->name && !head->has_content_type)
      form.add(*head->name, utf8_lossy(rest.substr(0, content_end)));
    at = static_cast<std::size_t>(rest.data() - body.data()) + content_end + next_delimiter.size();
  }
}

Result<Form, FormError> read_form(const http::Request& request) {
  auto content_type = request.header("content-type");
  std::optional<MediaType> media;
  if (content_type) media = parse_media_type(*content_type);
  if (!media) return Failure{FormError{FormErrorKind::content_type, std::string(kContentTypeErrorText)}};

  bool urlencoded = media->subtype == "x-www-form-urlencoded";
  bool multipart = !urlencoded && media->subtype == "form-data" && media->type == "multipart";
  if (!urlencoded && !multipart) {
    if (media->subtype == "form-data") return Failure{FormError{FormErrorKind::not_form_data, std::string(kNotFormDataText)}};
    return Failure{FormError{FormErrorKind::content_type, std::string(kContentTypeErrorText)}};
  }
  if (request.body_too_large) return Failure{FormError{FormErrorKind::form_body, std::string(kBodyTooLargeText)}};
  if (urlencoded) return parse_urlencoded(request.body);

  auto boundary = parameter(*media, "boundary");
  auto form = parse_multipart(request.body, boundary.value_or(""));
  if (!form) return Failure{FormError{FormErrorKind::form_body, form.error()}};
  return std::move(form).value();
}

}  // namespace korvelServe
