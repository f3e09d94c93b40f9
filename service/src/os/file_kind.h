#pragma once

#include <string>

namespace korvelServe::os {

enum class FileKind { regular, other, unknown };

// What the path names, told without opening it, so a FIFO is never waited on and a device
// never woken: unknown when it cannot be looked at (absent, say), which whoever opens it finds
// out for itself.
FileKind file_kind(const std::string& path);

}  // namespace korvelServe::os
