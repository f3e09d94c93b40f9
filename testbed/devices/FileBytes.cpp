/*
 * Reads or writes a whole file through raw POSIX descriptors, reporting failures as strings rather
 * than exceptions. ReadFileBytes opens without waiting on a FIFO, then makes the descriptor
 * blocking again. It uses fstat to accept only a regular file or FIFO, and reads chunks until end
 * of file, failing once the total would pass maxBytes. FileWriter opens in its constructor and
 * keeps only the first error; after that, Write does nothing. Close reports that error and removes
 * a regular file left part written. WriteFileBytes is the one-shot use of FileWriter.
 */
#include "FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testbed {
namespace {

std::string Failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Opened without waiting for a FIFO's other end, then blocking as a stream of bytes.
int OpenUnwaiting(const std::string& path, int flags) {
  // O_NONBLOCK lets opening a FIFO return at once: for reading it does not wait for a writer, and
  // for writing with no reader it fails with ENXIO, which the FileWriter constructor reports.
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  // Later reads and writes must block; left non-blocking, they could fail with EAGAIN on a pipe
  // that is merely slow.
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  // Closes it; the error of the close, or 0.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

FileBytesResult ReadFileBytes(const std::string& path, size_t maxBytes) {
  FileDescriptor file(OpenUnwaiting(path, O_RDONLY));
  if (file.Get() < 0) return {std::nullopt, Failure("cannot open", errno)};
  struct stat status = {};
  // fstat checks what was actually opened; a directory opens fine with O_RDONLY and is only
  // rejected here.
  if (::fstat(file.Get(), &status) != 0) return {std::nullopt, Failure("cannot read", errno)};
  if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
    return {std::nullopt, S_ISDIR(status.st_mode) ? "it is a directory" : "it is no regular file or pipe"};
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.Get(), chunk, sizeof(chunk));
    // A read interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, Failure("cannot read", errno)};
    if (n == 0) break;
    // Compares against the room left, so bytes.size() never exceeds maxBytes and nothing
    // overflows. For example, with maxBytes 100, 90 held and a 20-byte chunk, 20 > 10 is an error.
    // Exactly maxBytes is accepted.
    if (static_cast<size_t>(n) > maxBytes - bytes.size()) {
      return {std::nullopt, "it holds more than " + std::to_string(maxBytes) + " bytes"};
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return {std::move(bytes), {}};
}

std::string WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  FileWriter file(path);
  file.Write(bytes);
  return file.Close();
}

FileWriter::FileWriter(const std::string& path) : path_(path), fd_(OpenUnwaiting(path, O_WRONLY | O_CREAT | O_TRUNC)) {
  if (fd_ < 0) error_ = errno == ENXIO ? "cannot write: no one reads the pipe" : Failure("cannot write", errno);
}

// Closes without removing anything; only Close and Discard delete a part-written file.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::Write(std::span<const uint8_t> bytes) {
  // A short write resumes at done; once error_ is set, the loop and every later Write call do
  // nothing.
  for (size_t done = 0; error_.empty() && done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes for a nonempty request counts as EIO, so the loop cannot spin.
    if (n <= 0) error_ = Failure("cannot write", n < 0 ? errno : EIO);
    if (n > 0) done += static_cast<size_t>(n);
  }
}

std::string FileWriter::Close() {
  if (fd_ >= 0) {
    const int result = ::close(fd_);
    fd_ = -1;
    // A close error is recorded only when no write failed first, so Close returns the first
    // failure.
    if (result != 0 && error_.empty()) error_ = Failure("cannot write", errno);
  }
  // A file cut short would pass for a whole one: what a write left goes with it.
  if (!error_.empty()) RemoveRegularFile(path_);
  return error_;
}

void FileWriter::Discard() {
  // A nonempty error makes Close remove the file; an earlier real error is kept as the reason.
  if (error_.empty()) error_ = "discarded";
  Close();
}

void RemoveRegularFile(const std::string& path) {
  struct stat status = {};
  // stat follows the path, and only a regular file is unlinked; a FIFO or device node stays.
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
}

}  // namespace testbed
