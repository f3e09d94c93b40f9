#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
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

FileText read_bounded(const char* path) {
  FileText file;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      file.absent = true;
    else
      file.error = errno_text("cannot be opened: ");
    return file;
  }
  file.error = read_to_end(fd, file.text);
  ::close(fd);
  return file;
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

// Replaces the file whole through a temporary file of its own beside it, so a reader, a second
// process saving the same state or the next call after the service was killed sees the old
// state or the new one, never a part. The file keeps its mode; a new one is private. Not
// flushed to the disk: the stand-in is to answer at the real SDK's pace, not at the disk's.
bool replace_whole(const char* path, std::string_view text) {
  const auto target = write_target(path);
  if (!target) return false;
  struct stat existing;
  const mode_t mode = ::stat(target->c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600;
  std::string temp = *target + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::fchmod(fd, mode) == 0 && write_all(fd, text);
  written = ::close(fd) == 0 && written;
  if (written) written = std::rename(temp.c_str(), target->c_str()) == 0;
  if (!written) ::unlink(temp.c_str());
  return written;
}

const char* path_of(const char* var) {
  const char* path = std::getenv(var);
  return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace

LoadedState StateFile::load() const {
  LoadedState loaded;
  const char* path = path_of(state_var_);
  if (path == nullptr) return loaded;
  auto file = read_bounded(path);
  if (file.absent) return loaded;
  if (file.error.empty() && file.text != known_text_) {
    if (auto parsed = parse_bounded(file.text, file.error)) {
      known_text_ = std::move(file.text);
      known_state_ = std::move(*parsed);
      known_dump_ = known_state_.dump();
    }
  }
  if (!file.error.empty()) {
    report(path, file.error);
    loaded.kind = LoadedState::Kind::refused;
    return loaded;
  }
  loaded.kind = LoadedState::Kind::loaded;
  loaded.state = known_state_;
  return loaded;
}

bool StateFile::save(const nlohmann::json& state) const {
  const char* path = path_of(state_var_);
  if (path == nullptr) return true;
  // Compared as text: the state's own equality takes 1 and 1.0 for one value, the SDK does not.
  std::string text = state.dump();
  if (text == known_dump_) return true;
  if (text.size() > kMaxStateBytes) {
    report(path, "would grow larger than " + std::to_string(kMaxStateBytes) + " bytes");
    return false;
  }
  if (!replace_whole(path, text)) return false;
  known_text_ = text;
  known_dump_ = std::move(text);
  known_state_ = state;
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
  return path == nullptr || replace_whole(path, seen.dump());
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
