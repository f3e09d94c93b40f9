// Form bodies: the Content-Type rule and the URL-encoded and multipart parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/message.h"
#include "utils/common/result.h"

namespace korvelServe {

enum class FormErrorKind { content_type, not_form_data, form_body, record };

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

Result<Form, FormError> read_form(const http::Request& request);

Form parse_urlencoded(std::string_view body);
Result<Form, std::string> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace korvelServe
