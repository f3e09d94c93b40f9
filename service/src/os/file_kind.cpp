/*
 * Classifies a path with stat, which follows symlinks: regular file, anything else, or unknown.
 */
#include "os/file_kind.h"

#include <sys/stat.h>

namespace korvelServe::os {

FileKind file_kind(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return FileKind::unknown;
  return S_ISREG(status.st_mode) ? FileKind::regular : FileKind::other;
}

}  // namespace korvelServe::os
