// The printf-style formatter behind the bounded string functions and the trace macros.
// Windows rules: 'l' is 32-bit, %s follows the function's width, %S the other one, %ws and
// %hs name it, %p is 16 upper-case hex digits.
#pragma once

#include <cstdarg>
#include <string>

namespace platform::detail {

std::u16string FormatWide(const char16_t* format, va_list args);
std::string FormatNarrow(const char* format, va_list args);

}  // namespace platform::detail
