// Console lines of the lighting code, flushed at once so a watching client sees them live.
#pragma once

#include <cstdio>
#include <string_view>

namespace korvelServe::service::rhythm {

inline void print_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

inline void print_out(std::string_view text) { print_to(stdout, text); }
inline void print_err(std::string_view text) { print_to(stderr, text); }

}  // namespace korvelServe::service::rhythm
