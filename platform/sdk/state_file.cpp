#include "state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A file's bytes, or why it cannot be had; absent is told apart, being no failure.
struct FileText {
  bool absent = false;
  std::string text;
  std::string error;
};

std::string errno_text(const char* what) { return std::string(what) + std::strerror(errno); }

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

FileText read_bounded(const char* path) {
  FileText file;
  const int fd = open_regular(path, file.error);
  if (fd < 0) {
    file.absent = file.error.empty();
    return file;
  }
  file.error = read_to_end(fd, file.text);
  ::close(fd);
  return file;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The state file opened and locked against every other process's call on it, or why not; -1
// without an error when there is no file. A file replaced while this one waited is locked anew:
// a lock on the file it replaced keeps out nobody.
int open_locked(const char* path, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStateLockWaitSeconds);
  auto pause = std::chrono::microseconds(50);
  while (true) {
    const int fd = open_regular(path, error);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error = errno_text("cannot be locked: ");
      } else if (std::chrono::steady_clock::now() >= deadline) {
        error = "is held by another process for more than " + std::to_string(kStateLockWaitSeconds) + " s";
      } else {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
        continue;
      }
      ::close(fd);
      return -1;
    }
    struct stat locked, named;
    if (::fstat(fd, &locked) == 0 && ::stat(path, &named) == 0 && same_file(locked, named)) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "is replaced faster than it can be locked";
      return -1;
    }
  }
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
// killed between creating one and renaming it). Only while the file is locked: every live save
// of it holds that lock, so what is there then belongs to no one.
void remove_stale_temporaries(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string prefix = target.substr(slash + 1) + std::string(kTemporarySuffix.substr(0, 5));
  DIR* const entries = ::opendir(folder.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ::unlinkat(::dirfd(entries), entry->d_name, 0);
  }
  ::closedir(entries);
}

// Replaces the file whole through a temporary file of its own beside it, so a reader, a second
// process saving the same state or the next call after the service was killed sees the old
// state or the new one, never a part. The file keeps its mode; a new one is private. Not
// flushed to the disk: the stand-in is to answer at the real SDK's pace, not at the disk's.
// The new file's status goes to written, where given.
bool replace_whole(const char* path, std::string_view text, bool locked, struct stat* written = nullptr) {
  const auto target = write_target(path);
  if (!target) return false;
  if (locked) remove_stale_temporaries(*target);
  struct stat existing;
  const mode_t mode = ::stat(target->c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600;
  std::string temp = *target + std::string(kTemporarySuffix);
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::fchmod(fd, mode) == 0 && write_all(fd, text);
  if (done && written != nullptr) done = ::fstat(fd, written) == 0;
  done = ::close(fd) == 0 && done;
  if (done) done = std::rename(temp.c_str(), target->c_str()) == 0;
  if (!done) ::unlink(temp.c_str());
  return done;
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
  locked_fd_ = open_locked(path, error);
  if (locked_fd_ >= 0) {
    loaded_ = file.load(path, locked_fd_);
  } else if (!error.empty()) {
    report(path, error);
    loaded_.kind = LoadedState::Kind::refused;
  }
}

StateFile::Call::~Call() {
  if (locked_fd_ >= 0) ::close(locked_fd_);
}

bool StateFile::Call::save() {
  const nlohmann::json* changed = loaded_.state ? loaded_.state->changed() : nullptr;
  const char* path = path_of(file_->state_var_);
  return changed == nullptr || path == nullptr || file_->save(path, *changed);
}

LoadedState StateFile::load(const char* path, int fd) const {
  LoadedState loaded;
  struct stat status;
  std::string error;
  if (::fstat(fd, &status) != 0) error = errno_text("cannot be read: ");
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

bool StateFile::save(const char* path, const nlohmann::json& state) const {
  // Compared as text: the state's own equality takes 1 and 1.0 for one value, the SDK does not.
  std::string text = state.dump();
  if (text == known_->dump) return true;
  if (text.size() > kMaxStateBytes) {
    report(path, "would grow larger than " + std::to_string(kMaxStateBytes) + " bytes");
    return false;
  }
  struct stat written;
  if (!replace_whole(path, text, /*locked=*/true, &written)) return false;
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
  auto file = read_bounded(path);
  if (file.absent) return nlohmann::json::object();
  std::optional<nlohmann::json> seen;
  if (file.error.empty()) seen = parse_bounded(file.text, file.error);
  if (!seen) report(path, file.error);
  return seen;
}

bool StateFile::save_seen(const nlohmann::json& seen) const {
  const char* path = path_of(seen_var_);
  return path == nullptr || replace_whole(path, seen.dump(), /*locked=*/false);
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
