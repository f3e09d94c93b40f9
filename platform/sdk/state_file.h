#pragma once
// The JSON state file of a stand-in SDK: named by an environment variable, read afresh on
// every call and written back after it, so a test can set up a device, inject failures and
// later see what the service did. Only bytes other than the stand-in's own last save are parsed:
// a test's edit is seen on the next call, and the service's own calls cost no parse.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

class StateFile {
 public:
  explicit StateFile(const char* env_var) : env_var_(env_var) {}

  // The state, or nothing when the variable is unset or the file cannot be read or parsed.
  std::optional<nlohmann::json> load() const;
  // Replaces the file whole, or leaves the old one as it was and answers false. True when
  // there is no file to keep. A saved state is kept for the next load.
  bool save(nlohmann::json&& state) const;

  // Counts one call of an export and answers the result the test injected for it, if any.
  static std::optional<std::int32_t> count_call(nlohmann::json& state, const char* export_name);
  // Throws inside the export when the test asked for it ("throws": { "<export>": true }), so
  // the boundary that keeps exceptions in the module is seen at work.
  static void throw_if_asked(const nlohmann::json& state, const char* export_name);

  // Serialises all calls of one stand-in: the service may call it from several threads.
  std::mutex& mutex() const { return mutex_; }

 private:
  const char* env_var_;
  mutable std::mutex mutex_;
  // The last save's bytes and state (under mutex_, which every call holds).
  mutable std::string saved_text_;
  mutable std::optional<nlohmann::json> saved_state_;
};

// The type a member of the state must have where it is present.
struct MemberType {
  const char* name;
  bool (*fits)(const nlohmann::json& value);
};
// Whether every listed member is absent or fits. A state that fails is refused whole, so no
// export works on half of it and the file stays as it is.
bool members_fit(const nlohmann::json& state, std::initializer_list<MemberType> members);

bool is_number(const nlohmann::json& value);
bool is_text(const nlohmann::json& value);
// An array, or null (taken as an empty one).
bool is_list(const nlohmann::json& value);
// An object whose every value is a number, as "calls" is.
bool is_number_map(const nlohmann::json& value);
// An object whose every value is true or false, as "throws" is.
bool is_flag_map(const nlohmann::json& value);

std::string to_hex(const std::uint8_t* bytes, std::size_t size);
// Hex digits with optional separators ("-", " ") to bytes; nothing when malformed.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text);

}  // namespace standin

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
