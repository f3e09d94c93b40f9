// The whole of a file a user names on driver-host's command line, read or written without
// waiting on anyone: a regular file, or a pipe that already has its other end (as a shell's
// process substitution gives). A directory, a terminal or other device to read, or a FIFO no one
// holds open, is an error, not a wait or an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testbed {

struct FileBytesResult {
  std::optional<std::vector<uint8_t>> bytes;
  std::string error;  // what went wrong, for the caller to put after the path
};

// More than maxBytes is an error.
FileBytesResult ReadFileBytes(const std::string& path, size_t maxBytes);

// Empty when every byte was written and the file closed; else why not, as error above, and a
// regular file is removed rather than left part written.
std::string WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);

// The same written piece by piece as the bytes arrive: after a failed write the rest is
// ignored, and Close gives the first failure (the file then removed).
class FileWriter {
 public:
  explicit FileWriter(const std::string& path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  void Write(std::span<const uint8_t> bytes);
  // Empty when every byte was written and the file closed; else why not.
  std::string Close();
  // Removes what was written (a file that will not be whole).
  void Discard();

 private:
  std::string path_;
  int fd_;
  std::string error_;
};

// Removes path when it names a regular file; a pipe or a device stays.
void RemoveRegularFile(const std::string& path);

}  // namespace testbed
