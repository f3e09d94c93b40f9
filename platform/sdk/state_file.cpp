#include "state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <mutex>
#include <ratio>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace standin {

namespace {

std::string errno_text(const std::string& what, int error = errno) { return what + std::strerror(error); }

// What one stand-in may print in a minute: the two a service loads share the service's own
// bound for its log, 1 MiB a minute, so no flood of refused calls (another user's among them)
// fills the disk the log lies on.
constexpr double kLogBytesPerMinute = (1 << 20) / 2;

// Prints the line within the bound, refilled as time passes; a line beyond it is counted
// instead, and the count said before the next one printed.
void say(const std::string& line) {
  static std::mutex mutex;
  static double allowance = kLogBytesPerMinute;
  static auto refilled = std::chrono::steady_clock::now();
  static std::size_t unprinted = 0;
  const std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - refilled).count();
  allowance = std::min(kLogBytesPerMinute, allowance + minutes * kLogBytesPerMinute);
  refilled = now;
  const std::string text = unprinted == 0 ? line
                                          : "stand-in SDK: " + std::to_string(unprinted) +
                                                " lines beyond the log's bound not printed\n" + line;
  if (static_cast<double>(text.size()) > allowance) {
    ++unprinted;
    return;
  }
  allowance -= static_cast<double>(text.size());
  unprinted = 0;
  std::fputs(text.c_str(), stderr);
}

// Reads to the end, but never more than one byte past the limit, even from a file that grows
// while it is read. Empty, or what went wrong.
std::string read_to_end(int fd, std::string& text) {
  const std::string too_large = "is larger than " + std::to_string(kMaxStateBytes) + " bytes";
  struct stat status;
  if (::fstat(fd, &status) != 0) return errno_text("cannot be read: ");
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxStateBytes) return too_large;
  text.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t size = 0;
  while (true) {
    if (size == text.size()) {
      if (size > kMaxStateBytes) return too_large;
      text.resize(std::min(size * 2, kMaxStateBytes + 1));
    }
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("cannot be read: ");
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  return {};
}

// Opened without waiting for a writer, so a FIFO or a device in its place is refused at once
// instead of holding the call; -1 and why, or -1 and no error where there is no file.
int open_regular(const char* path, std::string& error) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = errno_text("cannot be opened: ");
    return -1;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0)
    error = errno_text("cannot be read: ");
  else if (!S_ISREG(status.st_mode))
    error = "is no regular file";
  else
    return fd;
  ::close(fd);
  return -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder of the user's lock files for states where none can stand beside them:
// $XDG_RUNTIME_DIR's, or one of the user's own in the temp folder. No other user may write it,
// so no other user can make, hold or remove a lock in it.
std::string lock_folder_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* temp = std::getenv("TMPDIR");
  const std::string base = runtime != nullptr && runtime[0] == '/' ? runtime
                           : temp != nullptr && temp[0] == '/'     ? temp
                                                                   : "/tmp";
  return base + "/korvel-standin-locks-" + std::to_string(::geteuid());
}

// The lock folder, made where it is not there yet; refused where it is not the user's own
// private folder (a symlink, another user's, one others may write), so whoever made it first
// takes no lock from the user. -1 and why.
int open_lock_folder(std::string& error) {
  const std::string folder = lock_folder_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text("has no lock folder: " + folder + " cannot be made: ");
    return -1;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text("has a lock folder " + folder + " that cannot be opened: ");
    return -1;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0)
    error = errno_text("has a lock folder " + folder + " that cannot be read: ");
  else if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    error = "has a lock folder " + folder + " that is not this user's own private folder";
  else
    return fd;
  ::close(fd);
  return -1;
}

// Which state a lock is for, whatever names it: the folder by device and inode (and birth,
// where the file system keeps it, as a removed folder's inode is soon another's), and the name
// in it. A save replaces the file, so the file's own inode names no state for long; a path, a
// symlink or another mount of the folder name the same state by these.
struct StateIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  statx_timestamp born{};
  std::string name;
};

std::optional<StateIdentity> identity_of(const PlacedFile& placed) {
  struct statx folder;
  if (::statx(placed.folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &folder) != 0) return std::nullopt;
  StateIdentity identity{makedev(folder.stx_dev_major, folder.stx_dev_minor), folder.stx_ino, {}, placed.name};
  if ((folder.stx_mask & STATX_BTIME) != 0) identity.born = folder.stx_btime;
  return identity;
}

// The lock file's name in the lock folder. Name and birth are hashed to fit a file name; two
// states whose hashes collide share a lock, which keeps a second service out and loses nothing.
std::string lock_name_of(const StateIdentity& identity) {
  std::uint64_t hash = 0xcbf29ce484222325;
  const auto mix = [&hash](std::string_view bytes) {
    for (const unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3;
  };
  mix(identity.name);
  mix(std::to_string(identity.born.tv_sec) + "." + std::to_string(identity.born.tv_nsec));
  char name[96];
  std::snprintf(name, sizeof name, "%llx-%llx-%016llx.lock", static_cast<unsigned long long>(identity.device),
                static_cast<unsigned long long>(identity.inode), static_cast<unsigned long long>(hash));
  return name;
}

// The state's lock file in the user's lock folder, made private. -1 and why.
int open_lock_file(const StateIdentity& identity, std::string& lock_path, std::string& error) {
  const int folder = open_lock_folder(error);
  if (folder < 0) return -1;
  const std::string name = lock_name_of(identity);
  lock_path = lock_folder_path() + "/" + name;
  // Read only, so the lock keeps no one from making the folder's file system read-only.
  const int fd =
      ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) error = errno_text("has a lock file " + lock_path + " that cannot be made: ");
  ::close(folder);
  return fd;
}

// Removes the lock files no live process holds: a process that ended without letting its lock
// go (killed, or ended at once) leaves its file, and states in fresh folders never take it
// again. One taken just as it is removed is seen gone by its taker (hold), which takes anew.
void remove_stale_locks() {
  std::string error;
  const int folder = open_lock_folder(error);
  if (folder < 0) return;
  DIR* const entries = ::fdopendir(folder);
  if (entries == nullptr) {
    ::close(folder);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (!std::string_view(entry->d_name).ends_with(".lock")) continue;
    const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      ::unlinkat(folder, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(entries);
}

// The process whose lock of the file keeps this one out, as the kernel lists the locks taken;
// 0 where it lists none.
pid_t lock_holder(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return 0;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::FILE* const locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16], file[64];
    long pid = 0;
    // "1: FLOCK  ADVISORY  WRITE 6430 08:01:1234 0 EOF"; a waiter's line starts "1: -> FLOCK".
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %63s", kind, &pid, file) == 3 && std::string_view(kind) == "FLOCK" &&
        std::string_view(file) == wanted)
      holder = static_cast<pid_t>(pid);
  }
  std::fclose(locks);
  return holder;
}

// Takes the lock file at once or not at all, for as long as the descriptor stays open: the
// module keeps it open while it is loaded, and the kernel ends the lock with the process, so
// a process killed keeps no state from the next. Empty, or why not; held_elsewhere says that a
// live process holds it, not this one (another copy of the module in this process may).
std::string claim(int fd, bool& held_elsewhere) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno != EWOULDBLOCK) return errno_text("cannot be locked: ");
  const pid_t holder = lock_holder(fd);
  if (holder == ::getpid()) return "is held by another copy of the stand-in in this process";
  held_elsewhere = true;
  if (holder == 0) return "is held by another live process";
  return "is held by another live process (pid " + std::to_string(holder) + ")";
}

// Whether arrays and objects nest deeper than the limit, told without parsing, so a deep file
// costs one pass over its bytes.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxStateDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

constexpr std::string_view kNoJsonObject = "is no JSON object";

// The parsed object, or why the text is none.
std::optional<nlohmann::json> parse_bounded(const std::string& text, std::string& error) {
  if (nests_too_deep(text)) {
    error = "nests deeper than " + std::to_string(kMaxStateDepth) + " levels";
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    error = std::string(kNoJsonObject);
    return std::nullopt;
  }
  return parsed;
}

void report(const char* path, const std::string& error) {
  say("stand-in SDK: the state file " + std::string(path) + " " + error + "; it is left as it is\n");
}

void report_seen(const char* path, const std::string& error) {
  say("stand-in SDK: the seen file " + std::string(path) + " " + error + "; it is left as it is\n");
}

// Whether the text is what a save cut short may leave: nothing, zeros where a power cut lost
// the bytes, or an object that breaks off at its end. Anything else is no file of a stand-in's
// and is not replaced.
bool cut_short(const std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; })) return true;
  if (!text.starts_with('{')) return false;
  try {
    [[maybe_unused]] const nlohmann::json whole = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return error.byte > text.size();
  }
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;
// Symlinks followed on the way to one file at most, as the kernel's own bound.
constexpr int kMaxLinks = 40;

// A folder other users may write (one open to all, or another user's but root's): whatever
// stands in it may be theirs, whoever made the name.
bool shared_folder(int folder) {
  struct stat status;
  return ::fstat(folder, &status) != 0 || (status.st_mode & S_IWOTH) != 0 ||
         (status.st_uid != ::geteuid() && status.st_uid != 0);
}

std::string folder_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

// A path walked one name at a time from a folder held open, so no name is looked at in one
// folder and used in another.
class PathWalk {
 public:
  explicit PathWalk(PlacedFile& placed) : placed_(placed) {}

  // Starts at the path's first folder; false, with why, where it cannot be opened.
  bool start(std::string_view names, std::string& error) {
    if (names.starts_with('/')) {
      at_ = "/";
    } else {
      char* const cwd = ::getcwd(nullptr, 0);
      at_ = cwd != nullptr ? cwd : ".";
      std::free(cwd);
    }
    if (placed_.folder >= 0) ::close(placed_.folder);
    placed_.folder = ::open(at_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (placed_.folder < 0) {
      error = errno_text("cannot be opened: ");
      return false;
    }
    push(names);
    return true;
  }

  // Takes the next name: enters a folder, follows a symlink where that is allowed, or places
  // the last name. False, with why, where the walk is refused.
  bool step(std::string& error) {
    const std::string name = std::move(pending_.back());
    pending_.pop_back();
    if (name == ".") return true;
    struct stat status;
    const bool found = ::fstatat(placed_.folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) {
      error = errno_text("cannot be opened: ");
      return false;
    }
    if (found && S_ISLNK(status.st_mode)) return follow(name, error);
    if (pending_.empty() && name != "..") {
      placed_.path = joined(at_, name);
      placed_.name = name;
      placed_.exists = found;
      if (found) placed_.status = status;
      return true;
    }
    if (!found) {  // a folder on the way is not there yet
      ::close(placed_.folder);
      placed_.folder = -1;
      return true;
    }
    const int next = ::openat(placed_.folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      error = errno_text("cannot be opened: ");
      return false;
    }
    ::close(placed_.folder);
    placed_.folder = next;
    at_ = name == ".." ? folder_name_of(at_) : joined(at_, name);
    return true;
  }
  bool done() const { return placed_.folder < 0 || pending_.empty(); }

 private:
  void push(std::string_view names) {
    const std::size_t first = pending_.size();
    for (std::size_t start = 0; start <= names.size();) {
      const std::size_t end = std::min(names.find('/', start), names.size());
      if (end > start) pending_.emplace_back(names.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
  }

  bool follow(const std::string& name, std::string& error) {
    if (shared_folder(placed_.folder)) {
      error = "is reached through a symlink " + joined(at_, name) +
              " in a folder other users may write, which is "
              "not followed";
      return false;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(placed_.folder, name.c_str(), link.data(), link.size());
    if (size < 0 || ++links_ > kMaxLinks) {
      error = errno_text("cannot be opened: ", size < 0 ? errno : ELOOP);
      return false;
    }
    link.resize(static_cast<std::size_t>(size));
    if (link.starts_with('/')) return start(link, error);
    push(link);
    return true;
  }

  PlacedFile& placed_;
  std::vector<std::string> pending_;  // the names still to walk, the next one last
  std::string at_;                    // the folder's path, every symlink resolved
  int links_ = 0;
};

// Where the path reaches. A symlink is followed only where it lies in a folder no other user
// may write; the file's name in such a folder is taken only as a regular file of this user's.
// Refused (false) with why; placed with no folder where a folder on the way is not there yet.
bool place(const char* path, PlacedFile& placed, std::string& error) {
  placed = PlacedFile();
  if (std::string_view(path).ends_with('/')) {
    error = "is no regular file";
    return false;
  }
  PathWalk walk(placed);
  if (!walk.start(path, error)) return false;
  while (!walk.done())
    if (!walk.step(error)) return false;
  if (placed.folder < 0) return true;
  if (placed.name.empty() || (placed.exists && !S_ISREG(placed.status.st_mode))) {
    error = "is no regular file";
    return false;
  }
  if (placed.exists && placed.status.st_uid != ::geteuid() && shared_folder(placed.folder)) {
    error = "belongs to another user (uid " + std::to_string(placed.status.st_uid) +
            ") in a folder other users may write, so it is not taken";
    return false;
  }
  return true;
}

// The placed file opened for reading, without waiting for a writer, once it is still the file
// that was checked; -1 and why, or -1 and no error where there is no file.
int open_placed(const PlacedFile& placed, std::string& error) {
  if (!placed.exists) return -1;
  const int fd =
      ::openat(placed.folder, placed.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text("cannot be opened: ");
    return -1;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0)
    error = errno_text("cannot be read: ");
  else if (!same_file(status, placed.status))
    error = "was replaced while it was opened";
  else
    return fd;
  ::close(fd);
  return -1;
}

bool is_temporary_of(std::string_view entry, const std::string& name) {
  return entry.size() == name.size() + kTemporaryMark.size() + kTemporaryRandomLength && entry.starts_with(name) &&
         entry.substr(name.size(), kTemporaryMark.size()) == kTemporaryMark;
}

// Removes the temporary files that saves of the file cut short left beside it (a process
// killed between creating one and renaming it). Only by a call that holds the stand-in's
// files: every live save of them is such a call's, so what is there then belongs to no one.
void remove_stale_temporaries(const PlacedFile& placed) {
  const int listing = ::openat(placed.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* const entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries))
    if (is_temporary_of(entry->d_name, placed.name)) ::unlinkat(listing, entry->d_name, 0);
  ::closedir(entries);
}

// A temporary file of its own beside the placed one, made new (never one that was there). -1
// where it cannot be made.
int make_temporary(const PlacedFile& placed, std::string& temp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t random = 0;
    if (::getentropy(&random, sizeof random) != 0) return -1;
    temp = placed.name + std::string(kTemporaryMark);
    for (std::size_t i = 0; i < kTemporaryRandomLength; ++i, random /= sizeof kLetters - 1)
      temp += kLetters[random % (sizeof kLetters - 1)];
    const int fd = ::openat(placed.folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Syncs the folder a file was renamed into, so the rename itself outlives a power cut. Empty,
// or why not.
std::string sync_folder(const PlacedFile& placed) {
  const int fd = ::openat(placed.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_text("cannot be opened: ");
  const bool synced = ::fsync(fd) == 0;
  const int cause = errno;
  ::close(fd);
  return synced ? std::string() : errno_text("cannot be synced: ", cause);
}

// The temporary's bytes, on the disk; the file keeps its mode and its owner (a service run as
// root saves a user's file as the user's), and a new one is private. Empty, or why not.
std::string write_durably(int fd, const PlacedFile& placed, std::string_view text, struct stat* written) {
  if (::fchmod(fd, placed.exists ? placed.status.st_mode & 07777 : 0600) != 0)
    return errno_text("cannot be saved: its mode cannot be kept: ");
  if (placed.exists && (placed.status.st_uid != ::geteuid() || placed.status.st_gid != ::getegid()) &&
      ::fchown(fd, placed.status.st_uid, placed.status.st_gid) != 0)
    return errno_text("cannot be saved: its owner cannot be kept: ");
  if (!write_all(fd, text)) return errno_text("cannot be saved: ");
  if (::fsync(fd) != 0) return errno_text("cannot be saved: its bytes cannot be synced: ");
  if (written != nullptr && ::fstat(fd, written) != 0) return errno_text("cannot be saved: ");
  return {};
}

// Replaces the placed file whole through a temporary file of its own beside it, so a reader, a
// second process saving the same file or the next call after the service was killed sees the
// old bytes or the new ones, never a part. They reach the disk before the rename and the rename
// the folder after it, so a power cut, too, leaves the old file or the new one: a rename that
// reaches the disk before the data it names leaves an empty file. The new file's status goes to
// written, where given. Empty, or why it is left as it was.
std::string replace_whole(const PlacedFile& placed, std::string_view text, struct stat* written = nullptr) {
  remove_stale_temporaries(placed);
  std::string temp;
  const int fd = make_temporary(placed, temp);
  if (fd < 0) return errno_text("cannot be saved: a temporary file beside it cannot be made: ");
  std::string error = write_durably(fd, placed, text, written);
  if (::close(fd) != 0 && error.empty()) error = errno_text("cannot be saved: ");
  if (error.empty() && ::renameat(placed.folder, temp.c_str(), placed.folder, placed.name.c_str()) != 0)
    error = errno_text("cannot be saved: the rename into place failed: ");
  if (!error.empty()) {
    ::unlinkat(placed.folder, temp.c_str(), 0);
    return error;
  }
  // The new file is in place and its bytes on the disk: a folder that cannot be synced may
  // bring the old one back after a power cut, never neither, so the save stands and says so.
  if (const std::string unsynced = sync_folder(placed); !unsynced.empty())
    say("stand-in SDK: the file " + placed.path + " is saved, but its folder " + unsynced +
        "; a power cut may bring the file before it back\n");
  return {};
}

timespec now() {
  timespec time{};
  ::clock_gettime(CLOCK_REALTIME, &time);
  return time;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A file system stamps changes from a coarse clock: a change made within this much of the
// last look may carry the stamp the file had then, so only a stamp older than that tells.
constexpr time_t kStampSeconds = 1;

const char* path_of(const char* var) {
  const char* path = std::getenv(var);
  return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace

PlacedFile::PlacedFile(PlacedFile&& other) noexcept { *this = std::move(other); }

PlacedFile& PlacedFile::operator=(PlacedFile&& other) noexcept {
  if (this != &other) {
    if (folder >= 0) ::close(folder);
    folder = std::exchange(other.folder, -1);
    path = std::move(other.path);
    name = std::move(other.name);
    exists = other.exists;
    status = other.status;
  }
  return *this;
}

PlacedFile::~PlacedFile() {
  if (folder >= 0) ::close(folder);
}

StateFile::Call::Call(const StateFile& file) : file_(&file), lock_(file.mutex_) {
  seen_ = file.load_seen(seen_target_);
  const char* path = path_of(file.state_var_);
  if (path == nullptr) return;
  std::string error;
  if (file.hold(path, target_, error) == HoldResult::held) {
    // The file the lock is for, not the path again: a symlink turned since names a state this
    // call does not hold.
    const int fd = open_placed(target_, error);
    if (fd >= 0) {
      loaded_ = file.load(path, fd);
      ::close(fd);
    }
  }
  if (!error.empty()) {
    report(path, error);
    loaded_.kind = LoadedState::Kind::refused;
  }
}

bool StateFile::Call::save() {
  if (!seen_) return false;
  if (const char* seen_path = path_of(file_->seen_var_)) {
    if (const std::string error = replace_whole(seen_target_, seen_->dump()); !error.empty()) {
      report_seen(seen_path, error);
      return false;
    }
  }
  const nlohmann::json* changed = loaded_.state ? loaded_.state->changed() : nullptr;
  const char* path = path_of(file_->state_var_);
  return changed == nullptr || path == nullptr || file_->save(path, target_, *changed);
}

namespace {

// Whether the lock path still names the file the descriptor holds.
bool still_named(int fd, const std::string& lock_path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && same_file(held, named);
}

// The state's lock file beside it, <name>.lock, a private regular file of this user's own or
// made anew: every process that reaches the state reaches its folder, whatever its environment
// (temp folder, runtime folder, a private /tmp, a user namespace), so they all find the one lock
// there. -1 where none of the user's can stand there (another user's name in a folder others may
// write, a name of another kind, a folder that takes no new file).
int open_beside_lock(const PlacedFile& state, std::string& lock_path) {
  const std::string name = state.name + ".lock";
  lock_path = state.path + ".lock";
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat named;
    if (::fstatat(state.folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -1;
      // Read only, so the lock keeps no one from making the folder's file system read-only.
      const int fd = ::openat(state.folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) return fd;
      continue;
    }
    if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return -1;
    const int fd = ::openat(state.folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return -1;
    struct stat opened;
    const bool same = ::fstat(fd, &opened) == 0 && same_file(opened, named);
    // Private, as whoever may open it may lock it.
    if (same && ((opened.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0)) return fd;
    ::close(fd);
    if (same) return -1;
  }
  return -1;
}

// The state's lock file: beside it where it can stand there, else in the user's lock folder.
int open_lock(const PlacedFile& state, const StateIdentity& identity, std::string& lock_path, std::string& error) {
  if (const int beside = open_beside_lock(state, lock_path); beside >= 0) return beside;
  remove_stale_locks();
  return open_lock_file(identity, lock_path, error);
}

}  // namespace

void StateFile::release() const {
  if (!held_) return;
  // Removed before it is let go, so whoever takes the file just after sees it gone and takes
  // the new one (hold), and no two processes hold two files of one name; a file of that name
  // that is not this one's is another process's to remove.
  if (still_named(held_->fd, held_->lock_path)) ::unlink(held_->lock_path.c_str());
  ::close(held_->fd);
  if (held_->file_fd >= 0) ::close(held_->file_fd);
  held_.reset();
}

StateFile::HoldResult StateFile::hold(const char* path, PlacedFile& target, std::string& error) const {
  if (!place(path, target, error)) return HoldResult::refused;
  const auto identity = target.folder >= 0 ? identity_of(target) : std::nullopt;
  if (!identity) return HoldResult::no_folder;
  const std::string state = lock_name_of(*identity);
  // A path that names another state now (a symlink turned, another variable) and a lock file
  // removed or replaced since are held by no one: this process takes the state the path names
  // now, or learns it cannot.
  if (held_ && held_->path == path && held_->state == state && still_named(held_->fd, held_->lock_path))
    return hold_every_name(target, error);
  release();
  std::string lock_path;
  for (int attempt = 0; attempt < 8; ++attempt) {
    Hold made{path, state, {}, -1, -1};
    made.fd = open_lock(target, *identity, made.lock_path, error);
    if (made.fd < 0) return HoldResult::refused;
    bool held_elsewhere = false;
    error = claim(made.fd, held_elsewhere);
    if (!error.empty()) {
      ::close(made.fd);
      return held_elsewhere ? HoldResult::held_elsewhere : HoldResult::refused;
    }
    // Taken just as its holder let it go and removed it: the lock is the file of that name now.
    if (still_named(made.fd, made.lock_path)) {
      held_ = std::move(made);
      return hold_every_name(target, error);
    }
    ::close(made.fd);
    lock_path = std::move(made.lock_path);
  }
  error = "has a lock file " + lock_path + " that keeps being replaced";
  return HoldResult::refused;
}

// A file with a second name (a hard link) may be reached through another folder, beside which
// lies another lock: while it has one, the file itself is locked too. Its calls are refused
// (load), so no save replaces it under that lock.
StateFile::HoldResult StateFile::hold_every_name(const PlacedFile& target, std::string& error) const {
  struct stat locked;
  if (held_->file_fd >= 0 && ::fstat(held_->file_fd, &locked) == 0 && target.exists && same_file(locked, target.status))
    return HoldResult::held;
  if (held_->file_fd >= 0) ::close(std::exchange(held_->file_fd, -1));
  if (!target.exists || target.status.st_nlink < 2) return HoldResult::held;
  const int fd = open_placed(target, error);
  if (fd < 0) return HoldResult::refused;
  bool held_elsewhere = false;
  error = claim(fd, held_elsewhere);
  if (!error.empty()) {
    ::close(fd);
    return held_elsewhere ? HoldResult::held_elsewhere : HoldResult::refused;
  }
  held_->file_fd = fd;
  return HoldResult::held;
}

void StateFile::hold_or_exit() const {
  std::lock_guard lock(mutex_);
  const char* path = path_of(state_var_);
  if (path == nullptr) return;
  PlacedFile target;
  std::string error;
  if (hold(path, target, error) != HoldResult::held_elsewhere) return;
  say("stand-in SDK: the state file " + std::string(path) + " " + error +
      "; a second process on one state would undo its writes, so this one ends\n");
  std::_Exit(kStateHeldExitStatus);
}

StateFile::~StateFile() { release(); }

LoadedState StateFile::load(const char* path, int fd) const {
  LoadedState loaded;
  struct stat status;
  std::string error;
  if (::fstat(fd, &status) != 0)
    error = errno_text("cannot be read: ");
  else if (status.st_nlink > 1)
    // A save replaces one name only: the others would keep the state before it, and a second
    // service on one of them would hold a lock of its own.
    error = "has " + std::to_string(status.st_nlink) + " names (hard links); a save would split it";
  const bool unchanged = error.empty() && known_ && known_->device == status.st_dev && known_->inode == status.st_ino &&
                         known_->size == status.st_size && same_time(known_->modified, status.st_mtim) &&
                         known_->modified.tv_sec + kStampSeconds < known_->checked.tv_sec;
  if (error.empty() && !unchanged) {
    std::string text;
    error = read_to_end(fd, text);
    if (error.empty()) {
      if (!known_ || text != known_->text) {
        Known parsed;
        if (auto state = parse_bounded(text, parsed.error)) {
          parsed.state = std::move(*state);
          if (usable_(parsed.state))
            parsed.dump = parsed.state.dump();
          else
            parsed.error = "has a member of another type than the stand-in takes";
        }
        parsed.text = std::move(text);
        known_ = std::move(parsed);
      }
      known_->device = status.st_dev;
      known_->inode = status.st_ino;
      known_->size = status.st_size;
      known_->modified = status.st_mtim;
      known_->checked = now();
    }
  }
  if (error.empty()) error = known_->error;
  if (!error.empty()) {
    report(path, error);
    loaded.kind = LoadedState::Kind::refused;
    return loaded;
  }
  loaded.kind = LoadedState::Kind::loaded;
  loaded.state.emplace(known_->state);
  return loaded;
}

bool StateFile::save(const char* path, const PlacedFile& target, const nlohmann::json& state) const {
  // Compared as text: the state's own equality takes 1 and 1.0 for one value, the SDK does not.
  std::string text = state.dump();
  if (text == known_->dump) return true;
  if (text.size() > kMaxStateBytes) {
    report(path, "would grow larger than " + std::to_string(kMaxStateBytes) + " bytes");
    return false;
  }
  struct stat written;
  if (const std::string error = replace_whole(target, text, &written); !error.empty()) {
    report(path, error);
    return false;
  }
  known_->device = written.st_dev;
  known_->inode = written.st_ino;
  known_->size = written.st_size;
  known_->modified = written.st_mtim;
  known_->checked = now();
  known_->text = text;
  known_->dump = std::move(text);
  known_->state = state;
  return true;
}

std::optional<nlohmann::json> StateFile::load_seen(PlacedFile& target) const {
  const char* path = path_of(seen_var_);
  if (path == nullptr) return nlohmann::json::object();
  std::string error;
  if (place(path, target, error) && target.folder < 0) error = "lies in a folder that is not there";
  const int fd = error.empty() ? open_placed(target, error) : -1;
  if (fd < 0) {
    if (error.empty()) return nlohmann::json::object();
    report_seen(path, error);
    return std::nullopt;
  }
  std::string text;
  error = read_to_end(fd, text);
  ::close(fd);
  std::optional<nlohmann::json> seen;
  if (error.empty()) seen = parse_bounded(text, error);
  if (seen && !seen_usable_(*seen)) {
    seen.reset();
    error = "has a member of another type than the stand-in keeps";
  } else if (!seen && error == kNoJsonObject && cut_short(text)) {
    // What a stand-in saw is no state: what a save cut short by a power cut leaves is started
    // anew rather than failing every call, and the next save replaces it.
    say("stand-in SDK: the seen file " + std::string(path) + " is no JSON object; it is started anew\n");
    return nlohmann::json::object();
  }
  if (!seen) report_seen(path, error);
  return seen;
}

void StateFile::report_state(const std::string& error) const {
  if (const char* path = path_of(state_var_)) report(path, error);
}

void StateFile::count_call(nlohmann::json& seen, const char* export_name) {
  auto& calls = seen["calls"];
  if (calls.is_null()) calls = nlohmann::json::object();
  calls[export_name] = calls.value(export_name, 0) + 1;
}

void StateFile::note(nlohmann::json& seen, const char* list, nlohmann::json entry) {
  auto& entries = seen[list];
  if (!entries.is_array()) entries = nlohmann::json::array();
  entries.push_back(std::move(entry));
  if (entries.size() > kSeenListLength)
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kSeenListLength));
}

std::optional<std::int32_t> StateFile::injected_result(const nlohmann::json& state, const char* export_name) {
  const auto results = state.find("results");
  if (results == state.end()) return std::nullopt;
  const auto injected = results->find(export_name);
  if (injected == results->end()) return std::nullopt;
  return injected->get<std::int32_t>();
}

void StateFile::throw_if_asked(const nlohmann::json& state, const char* export_name) {
  const auto asked = state.find("throws");
  if (asked != state.end() && asked->value(export_name, false))
    throw std::runtime_error(std::string(export_name) + " failed inside");
}

bool members_fit(const nlohmann::json& state, std::initializer_list<MemberType> members) {
  for (const auto& member : members) {
    const auto found = state.find(member.name);
    if (found != state.end() && !member.fits(*found)) return false;
  }
  return true;
}

bool is_regular_file(const char* path) {
  std::string error;
  const int fd = open_regular(path, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_number(const nlohmann::json& value) { return value.is_number(); }
bool is_text(const nlohmann::json& value) { return value.is_string(); }
bool is_list(const nlohmann::json& value) { return value.is_array(); }

namespace {

bool is_object_of(const nlohmann::json& value, bool (nlohmann::json::*is)() const noexcept) {
  return value.is_object() && std::all_of(value.begin(), value.end(), [is](const auto& item) { return (item.*is)(); });
}

}  // namespace

bool is_integer_map(const nlohmann::json& value) { return is_object_of(value, &nlohmann::json::is_number_integer); }
bool is_flag_map(const nlohmann::json& value) { return is_object_of(value, &nlohmann::json::is_boolean); }

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    if (c == '-' || c == ' ' || c == '{' || c == '}') continue;
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace standin
