#pragma once
// UTF-8 <-> UTF-16 for texts that cross into the headset SDKs (char16_t: wchar_t is 32-bit here).
#include <optional>
#include <string>
#include <string_view>

namespace korvelServe::service::ab::ab_vlor {

// UTF-16 of the text; invalid UTF-8 becomes U+FFFD. Empty optional when the text holds a
// NUL, which would cut the name short on the SDK side.
std::optional<std::u16string> to_wide_name(std::string_view text);

// UTF-8 of a UTF-16 text; unpaired surrogates become U+FFFD.
std::string from_wide(std::u16string_view text);

// Length of a NUL-terminated UTF-16 string; nothing when no NUL comes within the first limit
// units, none of which past the NUL or the limit is read.
std::optional<std::size_t> wide_length(const char16_t* text, std::size_t limit);

}  // namespace korvelServe::service::ab::ab_vlor
