#pragma once
// The SDK's texts are NUL-terminated UTF-16 (char16_t: wchar_t is 32-bit here). The stand-in
// reads and writes them on its own, so a caller that encodes them wrongly is caught.
#include <string>
#include <string_view>

namespace standin {

// UTF-8 of a NUL-terminated UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(const char16_t* text);

// UTF-16 of a UTF-8 text; a byte that starts no valid sequence becomes U+FFFD.
std::u16string utf16_of(std::string_view text);

}  // namespace standin
