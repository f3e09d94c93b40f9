#pragma once

#include <string>

namespace korvelServe::os {

// The process's temporary directory: the first of $TMPDIR and $XDG_RUNTIME_DIR that is set,
// non-empty and absolute, else "/tmp".
std::string temporary_directory();

}  // namespace korvelServe::os
