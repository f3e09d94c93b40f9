#pragma once
// A stand-in SDK's state file in a fresh folder, named to the stand-in through its variable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace korvel::test {

inline std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string hex;
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

inline std::string standin_sdk(const std::string& relative) {
  return std::string(KORVEL_STANDIN_SDK_DIR) + "/" + relative;
}

class StandinState {
 public:
  explicit StandinState(const char* env_var) : env_var_(env_var) {
    char pattern[] = "/tmp/korvel-standin-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ / "state.json";
    setenv(env_var_, path_.c_str(), 1);
  }
  ~StandinState() {
    unsetenv(env_var_);
    std::filesystem::remove_all(folder_);
  }
  StandinState(const StandinState&) = delete;
  StandinState& operator=(const StandinState&) = delete;

  void write(const nlohmann::json& state) const { std::ofstream(path_) << state.dump(); }
  nlohmann::json read() const { return nlohmann::json::parse(std::ifstream(path_)); }
  int calls(const char* export_name) const { return read().value("calls", nlohmann::json::object()).value(export_name, 0); }
  void remove() const { std::filesystem::remove(path_); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  const char* env_var_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace korvel::test
