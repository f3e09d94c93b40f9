/*
 * Picks the temporary directory from the environment, skipping unset, empty or relative values,
 * else /tmp.
 */
#include "os/temp_dir.h"

#include <cstdlib>

namespace korvelServe::os {

std::string temporary_directory() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return value;
  }
  return "/tmp";
}

}  // namespace korvelServe::os
