#include "state_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {

std::optional<nlohmann::json> StateFile::load() const {
  const char* path = std::getenv(env_var_);
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  auto state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) return std::nullopt;
  return state;
}

void StateFile::save(const nlohmann::json& state) const {
  const char* path = std::getenv(env_var_);
  if (path == nullptr || *path == '\0') return;
  // Write beside and rename, so a reader never sees half a file.
  const std::string temp = std::string(path) + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << state.dump(2);
    if (!out) return;
  }
  std::rename(temp.c_str(), path);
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
