#pragma once

#include <string>
#include <string_view>

namespace korvelServe {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Whether the bytes are valid UTF-8 already.
bool is_utf8(std::string_view bytes);

// Appends one code point as UTF-8; the caller has already replaced surrogates and values
// past U+10FFFF.
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvelServe
