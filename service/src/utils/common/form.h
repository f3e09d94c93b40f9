// Form bodies: the Content-Type rule and the URL-encoded and multipart parsers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.h"
#include "server/message.h"
#include "utils/common/result.h"

namespace korvelServe {

// too_many_fields: the form has more fields than http::kFormFieldLimit.
enum class FormErrorKind { content_type, not_form_data, form_body, too_many_fields, record };

struct FormError {
  FormErrorKind kind;
  std::string text;
};

// One form key with its values in body order; entries are in the order of each key's first use.
struct FormEntry {
  std::string name;
  std::vector<std::string> values;
};
using Form = std::vector<FormEntry>;

inline constexpr std::string_view kContentTypeErrorText = "the request did not have a valid Content-Type header";

// The names a parse keeps, with the first value of each; without them every field is kept.
using FieldNames = std::span<const std::string_view>;

Result<Form, FormError> read_form(const http::Request& request, std::optional<FieldNames> keep = std::nullopt);

Result<Form, FormError> parse_urlencoded(std::string_view body, std::optional<FieldNames> keep = std::nullopt);
Result<Form, FormError> parse_multipart(std::string_view body, std::string_view boundary,
                                        std::optional<FieldNames> keep = std::nullopt);

// A route's msg for a form it could not read: its own words, which for a form refused for its
// size say what was refused.
std::string form_refusal(std::string_view route_message, const FormError& error);

}  // namespace korvelServe
