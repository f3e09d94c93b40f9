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
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace standin {

namespace {

std::string errno_text(const std::string& what, int error = errno) { return what + std::strerror(error); }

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

// The folder of the user's lock files: $XDG_RUNTIME_DIR's, or one of the user's own in the temp
// folder. No other user may write it, so no other user can make, hold or remove a lock in it.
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

std::string folder_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

std::optional<StateIdentity> identity_of(const std::string& target) {
  struct statx folder;
  if (::statx(AT_FDCWD, folder_of(target).c_str(), 0, STATX_INO | STATX_BTIME, &folder) != 0) return std::nullopt;
  StateIdentity identity{
      makedev(folder.stx_dev_major, folder.stx_dev_minor), folder.stx_ino, {}, target.substr(target.rfind('/') + 1)};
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

// The parsed object, or why the text is none.
std::optional<nlohmann::json> parse_bounded(const std::string& text, std::string& error) {
  if (nests_too_deep(text)) {
    error = "nests deeper than " + std::to_string(kMaxStateDepth) + " levels";
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    error = "is no JSON object";
    return std::nullopt;
  }
  return parsed;
}

void report(const char* path, const std::string& error) {
  std::fprintf(stderr, "stand-in SDK: the state file %s %s; it is left as it is\n", path, error.c_str());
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

// The file a save replaces: a symlink's target, so the link stays a link; nothing for a link
// whose target is gone.
std::optional<std::string> write_target(const char* path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (resolved) return std::string(resolved.get());
  struct stat link;
  if (errno != ENOENT || ::lstat(path, &link) == 0) return std::nullopt;
  return std::string(path);
}

constexpr std::string_view kTemporarySuffix = ".tmp-XXXXXX";

// Removes the temporary files that saves of the file cut short left beside it (a process
// killed between creating one and renaming it). Only by a call that holds the state: every
// live save of it is such a call's, so what is there then belongs to no one.
void remove_stale_temporaries(const std::string& target) {
  const std::string folder = folder_of(target);
  const std::string prefix = target.substr(target.rfind('/') + 1) + std::string(kTemporarySuffix.substr(0, 5));
  DIR* const entries = ::opendir(folder.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ::unlinkat(::dirfd(entries), entry->d_name, 0);
  }
  ::closedir(entries);
}

// Syncs the folder a file was renamed into, so the rename itself outlives a power cut. Empty,
// or why not.
std::string sync_folder(const std::string& file) {
  const int fd = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_text("cannot be opened: ");
  const bool synced = ::fsync(fd) == 0;
  const int cause = errno;
  ::close(fd);
  return synced ? std::string() : errno_text("cannot be synced: ", cause);
}

// Replaces the target whole through a temporary file of its own beside it, so a reader, a
// second process saving the same file or the next call after the service was killed sees the
// old bytes or the new ones, never a part. They reach the disk before the rename and the rename
// the folder after it, so a power cut, too, leaves the old file or the new one: a rename that
// reaches the disk before the data it names leaves an empty file. The file keeps its mode; a new
// one is private. The new file's status goes to written, where given. Empty, or why it is left
// as it was.
std::string replace_whole(const std::string& target, std::string_view text, struct stat* written = nullptr) {
  struct stat existing;
  const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600;
  std::string temp = target + std::string(kTemporarySuffix);
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text("cannot be saved: a temporary file beside it cannot be made: ");
  std::string error;
  if (::fchmod(fd, mode) != 0)
    error = errno_text("cannot be saved: its mode cannot be kept: ");
  else if (!write_all(fd, text))
    error = errno_text("cannot be saved: ");
  else if (::fsync(fd) != 0)
    error = errno_text("cannot be saved: its bytes cannot be synced: ");
  else if (written != nullptr && ::fstat(fd, written) != 0)
    error = errno_text("cannot be saved: ");
  if (::close(fd) != 0 && error.empty()) error = errno_text("cannot be saved: ");
  if (error.empty() && std::rename(temp.c_str(), target.c_str()) != 0)
    error = errno_text("cannot be saved: the rename into place failed: ");
  if (!error.empty()) {
    ::unlink(temp.c_str());
    return error;
  }
  // The new file is in place and its bytes on the disk: a folder that cannot be synced may
  // bring the old one back after a power cut, never neither, so the save stands and says so.
  if (const std::string unsynced = sync_folder(target); !unsynced.empty())
    std::fprintf(stderr,
                 "stand-in SDK: the file %s is saved, but its folder %s; a power cut may bring the file before it "
                 "back\n",
                 target.c_str(), unsynced.c_str());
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

StateFile::Call::Call(const StateFile& file) : file_(&file), lock_(file.mutex_) {
  const char* path = path_of(file.state_var_);
  if (path == nullptr) return;
  std::string error;
  if (file.hold(path, target_, error) == HoldResult::held) {
    // The file the lock is for, not the path again: a symlink turned since names a state this
    // call does not hold.
    const int fd = open_regular(target_.c_str(), error);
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

}  // namespace

void StateFile::release() const {
  if (!held_) return;
  // Removed before it is let go, so whoever takes the file just after sees it gone and takes
  // the new one (hold), and no two processes hold two files of one name; a file of that name
  // that is not this one's is another process's to remove.
  if (still_named(held_->fd, held_->lock_path)) ::unlink(held_->lock_path.c_str());
  ::close(held_->fd);
  held_.reset();
}

StateFile::HoldResult StateFile::hold(const char* path, std::string& target, std::string& error) const {
  const auto resolved = write_target(path);
  const auto identity = resolved ? identity_of(*resolved) : std::nullopt;
  if (!identity) return HoldResult::no_folder;
  target = *resolved;
  const std::string lock_path = lock_folder_path() + "/" + lock_name_of(*identity);
  // A path that names another state now (a symlink turned, another variable) and a lock file
  // removed or replaced since are held by no one: this process takes the state the path names
  // now, or learns it cannot.
  if (held_ && held_->path == path && held_->lock_path == lock_path && still_named(held_->fd, lock_path))
    return HoldResult::held;
  release();
  for (int attempt = 0; attempt < 8; ++attempt) {
    Hold made{path, {}, -1};
    made.fd = open_lock_file(*identity, made.lock_path, error);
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
      return HoldResult::held;
    }
    ::close(made.fd);
  }
  error = "has a lock file " + lock_path + " that keeps being replaced";
  return HoldResult::refused;
}

void StateFile::hold_or_exit() const {
  std::lock_guard lock(mutex_);
  const char* path = path_of(state_var_);
  if (path == nullptr) return;
  std::string target, error;
  if (hold(path, target, error) != HoldResult::held_elsewhere) return;
  std::fprintf(stderr,
               "stand-in SDK: the state file %s %s; a second process on one state would undo its writes, so this "
               "one ends\n",
               path, error.c_str());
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

bool StateFile::save(const char* path, const std::string& target, const nlohmann::json& state) const {
  // Compared as text: the state's own equality takes 1 and 1.0 for one value, the SDK does not.
  std::string text = state.dump();
  if (text == known_->dump) return true;
  if (text.size() > kMaxStateBytes) {
    report(path, "would grow larger than " + std::to_string(kMaxStateBytes) + " bytes");
    return false;
  }
  remove_stale_temporaries(target);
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

std::optional<nlohmann::json> StateFile::load_seen() const {
  const char* path = path_of(seen_var_);
  if (path == nullptr) return nlohmann::json::object();
  std::string error;
  const int fd = open_regular(path, error);
  if (fd < 0) {
    if (error.empty()) return nlohmann::json::object();
    report(path, error);
    return std::nullopt;
  }
  std::string text;
  error = read_to_end(fd, text);
  ::close(fd);
  std::optional<nlohmann::json> seen;
  if (error.empty()) seen = parse_bounded(text, error);
  if (seen) return seen;
  // What a stand-in saw is no state: a file a power cut tore or zeroed is started anew rather
  // than failing every call, and the next save replaces it.
  std::fprintf(stderr, "stand-in SDK: the seen file %s %s; it is started anew\n", path, error.c_str());
  return nlohmann::json::object();
}

bool StateFile::save_seen(const nlohmann::json& seen) const {
  const char* path = path_of(seen_var_);
  if (path == nullptr) return true;
  const auto target = write_target(path);
  const std::string error = target ? replace_whole(*target, seen.dump()) : "is a symlink whose target is gone";
  if (error.empty()) return true;
  std::fprintf(stderr, "stand-in SDK: the seen file %s %s\n", path, error.c_str());
  return false;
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
