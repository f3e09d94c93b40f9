#include "utils/common/data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "os/temp_dir.h"

namespace korvelServe {

namespace {

constexpr int kStartFailureExit = 101;
constexpr std::string_view kSymlinkedDirectory = "the directory is a symbolic link";

Failure<Error> failure(std::string_view message, std::string_view reason) {
  return {Error{0, std::string(message) + ": " + std::string(reason)}};
}

Failure<Error> errno_failure(std::string_view message) { return failure(message, std::strerror(errno)); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Checks the opened directory itself, so a swap after the check cannot redirect the write.
// The user's own directory that only its group may write to is made private again.
Result<void> check_private_directory(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno_failure(kWriteFileFailed);
  if (!S_ISDIR(info.st_mode)) return failure(kWriteFileFailed, "not a directory");
  if (info.st_uid != ::geteuid()) return failure(kWriteFileFailed, "the directory belongs to another user");
  if (info.st_mode & S_IWOTH) return failure(kWriteFileFailed, "the directory is writable by others");
  if ((info.st_mode & S_IWGRP) && ::fchmod(fd, 0700) != 0) return errno_failure(kWriteFileFailed);
  return {};
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_failure(kWriteFileFailed);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What stands under the name may only be replaced when it is a plain file: a symlink, a FIFO
// or a device there is not the service's.
Result<void> check_replaceable(int dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>{} : errno_failure(kWriteFileFailed);
  if (S_ISLNK(info.st_mode)) return failure(kWriteFileFailed, "the file is a symbolic link");
  if (!S_ISREG(info.st_mode)) return failure(kWriteFileFailed, "the file is not a regular file");
  return {};
}

Result<void> write_durably(int fd, std::string_view content) {
  if (::fchmod(fd, 0600) != 0) return errno_failure(kWriteFileFailed);
  if (auto written = write_all(fd, content); !written) return written;
  if (::fsync(fd) != 0) return errno_failure(kWriteFileFailed);
  return {};
}

// Each writer's copy has a name of its own (pid and a sequence number), so two services
// starting at once, or two threads, never rename or remove each other's copy.
std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> sequence{0};
  return name + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
}

// The pid in a copy's name, when the name is one of the copies of `name`.
std::optional<pid_t> writer_of(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || !entry.ends_with(".tmp")) return std::nullopt;
  entry.remove_prefix(name.size());
  entry.remove_suffix(4);
  if (!entry.starts_with('.')) return std::nullopt;
  entry.remove_prefix(1);
  const std::size_t dot = entry.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + dot, pid);
  if (error != std::errc{} || end != entry.data() + dot || pid <= 0) return std::nullopt;
  return pid;
}

// Copies left by runs that ended while writing; a live writer's copy is left alone.
void remove_abandoned_copies(int dir, const std::string& name) {
  ::unlinkat(dir, (name + ".tmp").c_str(), 0);  // the one copy name of earlier versions
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(entries);
  while (const dirent* entry = ::readdir(entries)) {
    const auto pid = writer_of(entry->d_name, name);
    if (pid && ::kill(*pid, 0) != 0 && errno == ESRCH) ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(entries);
}

// Writes a file beside and renames it over the name, so the name holds the old content or the
// whole new one whenever the process ends.
Result<void> replace_file(int dir, const std::string& name, std::string_view content) {
  if (auto replaceable = check_replaceable(dir, name); !replaceable) return replaceable;
  remove_abandoned_copies(dir, name);
  const std::string temporary = temporary_name(name);
  Result<void> replaced;
  {
    Descriptor file(
        ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.get() < 0) return errno_failure(kWriteFileFailed);
    replaced = write_durably(file.get(), content);
  }
  if (replaced && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
    replaced = errno_failure(kWriteFileFailed);
  if (!replaced) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return replaced;
  }
  if (::fsync(dir) != 0) return errno_failure(kWriteFileFailed);
  return {};
}

// A directory made here is synced into its parent, so a file renamed into it is not lost with
// the directory after a crash.
Result<void> sync_parent_of(const std::string& directory) {
  const std::size_t slash = directory.find_last_of('/', directory.find_last_not_of('/'));
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  Descriptor fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno_failure(kCreateDirectoryFailed);
  return {};
}

}  // namespace

std::string data_directory() {
  std::string directory = os::temporary_directory();
  if (directory.back() != '/') directory += '/';
  return directory + std::string(kDataFolder);
}

Result<void> write_file_in(const std::string& directory, std::string_view content, std::string_view name) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT) return errno_failure(kWriteFileFailed);
    // Another service starting at the same moment may make it first; the checks below hold either way.
    if (::mkdir(directory.c_str(), 0700) == 0) {
      if (auto synced = sync_parent_of(directory); !synced) return synced;
    } else if (errno != EEXIST) {
      return errno_failure(kCreateDirectoryFailed);
    }
  } else if (S_ISLNK(info.st_mode)) {
    return failure(kWriteFileFailed, kSymlinkedDirectory);
  }
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0)
    return errno == ELOOP ? failure(kWriteFileFailed, kSymlinkedDirectory) : errno_failure(kWriteFileFailed);
  if (auto checked = check_private_directory(dir.get()); !checked) return checked;
  return replace_file(dir.get(), std::string(name), content);
}

void write_data_file(std::string_view content, std::string_view name) {
  auto written = write_file_in(data_directory(), content, name);
  if (!written) {
    std::fprintf(stderr, "korvelServe: %s\n", written.error().message.c_str());
    std::exit(kStartFailureExit);
  }
}

void fail_start(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "korvelServe: %.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  std::exit(kStartFailureExit);
}

}  // namespace korvelServe
