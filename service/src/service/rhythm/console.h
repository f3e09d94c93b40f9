// Console lines of the lighting code, flushed at once so a watching client sees them live, and
// bounded as every line a client can cause is (utils/common/log_line.h).
#pragma once

#include <cstdio>
#include <string_view>

#include "utils/common/log_line.h"

namespace korvelServe::service::rhythm {

using logging::client_text;

// kind: the line's fixed start; detail: the rest, its client text through client_text.
inline void print_out(std::string_view kind, std::string_view detail = {}) { logging::log_line(stdout, kind, detail); }
inline void print_err(std::string_view kind, std::string_view detail = {}) { logging::log_line(stderr, kind, detail); }

}  // namespace korvelServe::service::rhythm
