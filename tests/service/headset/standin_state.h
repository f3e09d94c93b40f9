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

// The variable that names where a stand-in keeps what it saw: XYZ_SDK_STATE -> XYZ_SDK_SEEN.
inline std::string seen_variable_of(const std::string& state_variable) {
  return state_variable.substr(0, state_variable.rfind("_STATE")) + "_SEEN";
}

// Also asks the stand-in to keep what it sees (calls, writes, blobs outstanding, ...) beside
// the state, for seen() to read.
class StandinState {
 public:
  explicit StandinState(const char* env_var) : env_var_(env_var), seen_var_(seen_variable_of(env_var)) {
    char pattern[] = "/tmp/korvel-standin-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ / "state.json";
    seen_path_ = folder_ / "seen.json";
    setenv(env_var_, path_.c_str(), 1);
    setenv(seen_var_.c_str(), seen_path_.c_str(), 1);
  }
  ~StandinState() {
    unsetenv(env_var_);
    unsetenv(seen_var_.c_str());
    std::filesystem::remove_all(folder_);
  }
  StandinState(const StandinState&) = delete;
  StandinState& operator=(const StandinState&) = delete;

  // A new state, and nothing seen yet.
  void write(const nlohmann::json& state) const {
    std::ofstream(path_) << state.dump();
    std::filesystem::remove(seen_path_);
  }
  // The file's bytes exactly, JSON or not.
  void write_text(const std::string& text) const {
    std::ofstream(path_, std::ios::binary) << text;
    std::filesystem::remove(seen_path_);
  }
  nlohmann::json read() const { return nlohmann::json::parse(std::ifstream(path_)); }
  // What the stand-in is to take as seen so far, as after a long run.
  void write_seen(const nlohmann::json& seen) const { std::ofstream(seen_path_) << seen.dump(); }
  nlohmann::json seen() const {
    if (!std::filesystem::exists(seen_path_)) return nlohmann::json::object();
    return nlohmann::json::parse(std::ifstream(seen_path_));
  }
  int calls(const char* export_name) const { return seen().value("calls", nlohmann::json::object()).value(export_name, 0); }
  void remove() const { std::filesystem::remove(path_); }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  const char* env_var_;
  std::string seen_var_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::filesystem::path seen_path_;
};

}  // namespace korvel::test
