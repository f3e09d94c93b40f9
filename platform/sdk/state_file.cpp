#include "state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace standin {

namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0 || !in.seekg(0)) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), size)) return std::nullopt;
  return text;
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

}  // namespace

std::optional<nlohmann::json> StateFile::load() const {
  const char* path = std::getenv(env_var_);
  if (path == nullptr || *path == '\0') return std::nullopt;
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  auto saved = std::exchange(saved_state_, std::nullopt);
  if (saved && *text == saved_text_) return saved;
  auto state = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) return std::nullopt;
  return state;
}

bool StateFile::save(nlohmann::json&& state) const {
  const char* path = std::getenv(env_var_);
  if (path == nullptr || *path == '\0') return true;
  std::string text = state.dump(2);
  // Write beside and rename only a complete file: a reader, or the next call after the service
  // was killed, sees the old state or the new one, never a part. Not flushed to the disk: the
  // stand-in is to answer at the real SDK's pace (microseconds), not at the disk's.
  const std::string temp = std::string(path) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = write_all(fd, text);
  written = ::close(fd) == 0 && written;
  if (written) written = std::rename(temp.c_str(), path) == 0;
  if (!written) {
    ::unlink(temp.c_str());
    return false;
  }
  saved_text_ = std::move(text);
  saved_state_ = std::move(state);
  return true;
}

std::optional<std::int32_t> StateFile::count_call(nlohmann::json& state, const char* export_name) {
  auto& calls = state["calls"];
  if (!calls.is_object()) calls = nlohmann::json::object();
  calls[export_name] = calls.value(export_name, 0) + 1;
  const auto results = state.find("results");
  if (results == state.end() || !results->is_object()) return std::nullopt;
  const auto injected = results->find(export_name);
  if (injected == results->end() || !injected->is_number_integer()) return std::nullopt;
  return injected->get<std::int32_t>();
}

void StateFile::throw_if_asked(const nlohmann::json& state, const char* export_name) {
  const auto asked = state.find("throws");
  if (asked != state.end() && asked->is_object() && asked->value(export_name, false))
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
bool is_list(const nlohmann::json& value) { return value.is_array() || value.is_null(); }

namespace {

bool is_object_of(const nlohmann::json& value, bool (nlohmann::json::*is)() const noexcept) {
  return value.is_object() && std::all_of(value.begin(), value.end(), [is](const auto& item) { return (item.*is)(); });
}

}  // namespace

bool is_number_map(const nlohmann::json& value) { return is_object_of(value, &nlohmann::json::is_number); }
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
