/*
 * Parses form request bodies, urlencoded or multipart/form-data, into a Form. read_form parses the
 * Content-Type with parse_media_type, refuses other media types and bodies flagged too large, then
 * passes the body to parse_urlencoded or parse_multipart. Both parsers feed every field through a
 * FormBuilder, which counts fields against http::kFormFieldLimit and, given a keep list, keeps
 * only the first value of each listed name. Names and values come out as UTF-8, with invalid bytes
 * repaired by utf8_lossy. form_refusal turns a FormError into a route's reply text.
 */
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

// The HTTP token characters: ASCII letters, digits and those fifteen symbols.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// 0 when s starts with a non-token character; "text/plain" gives 4.
std::size_t token_length(std::string_view s) {
  return static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), is_tchar) - s.begin());
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// ASCII only, so UTF-8 bytes pass unchanged and no locale is consulted.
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
  // A control byte other than tab anywhere, such as CR, LF or NUL, rejects the whole value before
  // parsing.
  const auto allowed = [obs_text](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7E) || (obs_text && byte >= 0x80);
  };
  if (!std::all_of(s.begin(), s.end(), allowed)) return std::nullopt;
  skip_ows(s);
  MediaType media;
  std::size_t n = token_length(s);
  // n >= s.size() rejects a bare type such as "text" with no slash after it.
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
    // Empty parameters, as in "text/plain;;charset=x" or a trailing ";", are skipped.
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
    // Duplicate names are all kept in order; parameter returns the first match.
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

// The byte that the component's text from `i` stands for, with i moved past it.
char decoded_at(std::string_view s, std::size_t& i) {
  const char c = s[i++];
  if (c == '+') return ' ';
  if (c == '%' && i + 1 < s.size() && hex_value(s[i]) >= 0 && hex_value(s[i + 1]) >= 0) {
    i += 2;
    return static_cast<char>(hex_value(s[i - 2]) * 16 + hex_value(s[i - 1]));
  }
  return c;
}

std::string decode_component(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) bytes += decoded_at(s, i);
  if (is_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

// Whether the component decodes to `plain`, without building it: plain is ASCII, which the
// repair of invalid UTF-8 neither makes nor breaks.
bool decodes_to(std::string_view s, std::string_view plain) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < s.size(); ++at)
    if (at == plain.size() || decoded_at(s, i) != plain[at]) return false;
  return at == plain.size();
}

std::string too_many_fields_text() {
  return "the form has more than " + std::to_string(http::kFormFieldLimit) + " fields";
}

// Collects the fields as they are split, each counted: a form past the limit is refused before
// its rest is read. Without names to keep, every name's values are kept, a name's later values
// joining its first entry through an index so the form is built in time linear in the body;
// with them, only the first value of each of those names, so the form costs what they hold.
class FormBuilder {
 public:
  explicit FormBuilder(std::optional<FieldNames> keep) : keep_(keep) {}

  // False once the form has more fields than the limit.
  bool count() { return ++fields_ <= http::kFormFieldLimit; }

  void add_encoded(std::string_view name, std::string_view value) {
    if (!keep_) return add(decode_component(name), decode_component(value));
    for (std::string_view wanted : *keep_)
      if (decodes_to(name, wanted)) return keep_first(wanted, [&] { return decode_component(value); });
  }

  void add_text(std::string name, std::string_view value) {
    if (!keep_) return add(std::move(name), utf8_lossy(value));
    for (std::string_view wanted : *keep_)
      if (name == wanted) return keep_first(wanted, [&] { return utf8_lossy(value); });
  }

  Form take() && { return std::move(form_); }

 private:
  void add(std::string name, std::string value) {
    // The key is copied from name here, before name is moved into form_; moving it first would
    // leave an empty key.
    auto [it, inserted] = index_.try_emplace(name, form_.size());
    if (inserted) form_.push_back({std::move(name), {}});
    form_[it->second].values.push_back(std::move(value));
  }

  template <class Value>
  void keep_first(std::string_view name, const Value& value) {
    // A linear scan, but form_ holds at most one entry per kept name.
    for (const auto& entry : form_)
      if (entry.name == name) return;
    form_.push_back({std::string(name), {}});
    form_.back().values.push_back(value());
  }

  std::optional<FieldNames> keep_;
  std::size_t fields_ = 0;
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
    // The header name must be all token characters up to the colon, so ": x" or "Bad Name: x" is
    // malformed.
    if (colon == std::string_view::npos || colon == 0 || token_length(line) != colon)
      return Failure{std::string("malformed header line in a multipart part")};
    std::string name = lowercase(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    skip_ows(value);
    // A later Content-Disposition overrides an earlier one, and an unparsable one clears the name.
    if (name == "content-disposition")
      part.name = disposition_name(value);
    else if (name == "content-type")
      part.has_content_type = true;
  }
  return part;
}

}  // namespace

Result<Form, FormError> parse_urlencoded(std::string_view body, std::optional<FieldNames> keep) {
  FormBuilder form(keep);
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    // Empty pairs, as in "a=1&&b=2" or a trailing "&", are skipped and not counted.
    if (pair.empty()) continue;
    if (!form.count()) return Failure{FormError{FormErrorKind::too_many_fields, too_many_fields_text()}};
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A pair without '=' has an empty value: "flag" gives name flag and value "".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    form.add_encoded(name, value);
  }
  return std::move(form).take();
}

Result<Form, FormError> parse_multipart(std::string_view body, std::string_view boundary,
                                        std::optional<FieldNames> keep) {
  const auto malformed = [](std::string_view text) {
    return Failure{FormError{FormErrorKind::form_body, std::string(text)}};
  };
  if (boundary.empty()) return malformed(kMissingBoundaryText);
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body or follows the preamble's line end.
  std::size_t at;
  // at points just past the delimiter text, where "--" or the line end is checked next.
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else {
    auto found = body.find(next_delimiter);
    if (found == std::string_view::npos) return malformed("multipart body without its boundary");
    at = found + next_delimiter.size();
  }

  FormBuilder form(keep);
  for (;;) {
    std::string_view rest = body.substr(at);
    // "--" right after a delimiter closes the body; any epilogue after it is ignored.
    if (rest.substr(0, 2) == "--") return std::move(form).take();
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.substr(0, 2) != "\r\n") return malformed("malformed multipart delimiter line");
    // Counted before the part's headers are read, so parts later dropped still count toward the
    // limit.
    if (!form.count()) return Failure{FormError{FormErrorKind::too_many_fields, too_many_fields_text()}};
    rest.remove_prefix(2);

    // A part with no headers starts with CRLF at once; head_end 0 then skips just those 2 bytes.
    std::size_t head_end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return malformed("incomplete multipart part headers");
    auto head = parse_part_head(rest.substr(0, head_end));
    if (!head) return malformed(head.error());
    rest.remove_prefix(head_end == 0 ? 2 : head_end + 4);

    // The CRLF before the next delimiter belongs to the delimiter, not to the content.
    std::size_t content_end = rest.find(next_delimiter);
    if (content_end == std::string_view::npos) return malformed("incomplete multipart body");
    // Parts with their own Content-Type, such as file uploads, and parts without a name are left
    // out.
    if (head->name && !head->has_content_type) form.add_text(std::move(*head->name), rest.substr(0, content_end));
    // rest views into body, so its pointer difference turns the position back into an offset into
    // body.
    at = static_cast<std::size_t>(rest.data() - body.data()) + content_end + next_delimiter.size();
  }
}

Result<Form, FormError> read_form(const http::Request& request, std::optional<FieldNames> keep) {
  auto content_type = request.header("content-type");
  std::optional<MediaType> media;
  if (content_type) media = parse_media_type(*content_type);
  if (!media) return Failure{FormError{FormErrorKind::content_type, std::string(kContentTypeErrorText)}};

  // Matched on the subtype alone: "text/x-www-form-urlencoded" is accepted too.
  bool urlencoded = media->subtype == "x-www-form-urlencoded";
  bool multipart = !urlencoded && media->subtype == "form-data" && media->type == "multipart";
  if (!urlencoded && !multipart) {
    // A form-data subtype under any type other than multipart gets not_form_data instead of the
    // generic content-type error.
    if (media->subtype == "form-data")
      return Failure{FormError{FormErrorKind::not_form_data, std::string(kNotFormDataText)}};
    return Failure{FormError{FormErrorKind::content_type, std::string(kContentTypeErrorText)}};
  }
  // Checked after the media type, so an oversized body with a wrong type reports the type error.
  if (request.body_too_large) return Failure{FormError{FormErrorKind::form_body, std::string(kBodyTooLargeText)}};
  if (urlencoded) return parse_urlencoded(request.body, keep);
  // A missing boundary parameter becomes "" and so the missing-boundary error.
  return parse_multipart(request.body, parameter(*media, "boundary").value_or(""), keep);
}

// Only too_many_fields appends its text: "bad form" becomes "bad form: the form has more than N
// fields".
std::string form_refusal(std::string_view route_message, const FormError& error) {
  if (error.kind != FormErrorKind::too_many_fields) return std::string(route_message);
  return std::string(route_message) + ": " + error.text;
}

}  // namespace korvelServe
