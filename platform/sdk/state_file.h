#pragma once
// The JSON state file of a stand-in SDK: named by an environment variable, read afresh on
// every call and written back only when the call changed it, so a test can set up a device,
// inject failures and later see what the service did. Only bytes other than the stand-in's own
// last save are parsed: a test's edit is seen on the next call, and the service's own calls
// cost no parse.
//
// What the stand-in sees (calls per export and the like) is no part of the device: it is kept
// in a second file, named by another variable, and only where that variable is set, so a call
// that changes nothing writes nothing unless a test asks to watch it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// A state file larger or nested deeper than this is refused: a sane state is a few kB deep
// in a handful of levels, and parsing is bounded by them.
inline constexpr std::size_t kMaxStateBytes = 1 << 20;
inline constexpr int kMaxStateDepth = 32;
// A list in what a stand-in saw keeps only its last entries, so the file stays far below
// kMaxStateBytes however long a test or a service runs.
inline constexpr std::size_t kSeenListLength = 64;

struct LoadedState {
  enum class Kind { absent, refused, loaded };
  Kind kind = Kind::absent;
  nlohmann::json state;  // when loaded
};

class StateFile {
 public:
  StateFile(const char* state_var, const char* seen_var) : state_var_(state_var), seen_var_(seen_var) {}

  // Absent when the variable is unset or names no file; refused, with the reason on the
  // standard error stream, when the file cannot be read or parsed, or is beyond the limits.
  LoadedState load() const;
  // Replaces the file whole when the state differs from what load() answered, else writes
  // nothing. False, and the file left as it was, when it cannot be written.
  bool save(const nlohmann::json& state) const;

  // What the stand-in has seen so far: an empty object where the seen variable is unset or its
  // file does not exist yet; nothing when that file cannot be read.
  std::optional<nlohmann::json> load_seen() const;
  // True where the seen variable is unset.
  bool save_seen(const nlohmann::json& seen) const;

  // Counts one call of an export in what was seen.
  static void count_call(nlohmann::json& seen, const char* export_name);
  // Appends the entry to a list of what was seen, dropping the oldest beyond kSeenListLength.
  static void note(nlohmann::json& seen, const char* list, nlohmann::json entry);
  // The result the test injected for the export ("results": { "<export>": n }), if any.
  static std::optional<std::int32_t> injected_result(const nlohmann::json& state, const char* export_name);
  // Throws inside the export when the test asked for it ("throws": { "<export>": true }), so
  // the boundary that keeps exceptions in the module is seen at work.
  static void throw_if_asked(const nlohmann::json& state, const char* export_name);

  // Serialises all calls of one stand-in: the service may call it from several threads.
  std::mutex& mutex() const { return mutex_; }

 private:
  const char* state_var_;
  const char* seen_var_;
  mutable std::mutex mutex_;
  // The file's bytes, state and state's compact text as last loaded or saved (under mutex_,
  // which every call holds).
  mutable std::optional<std::string> known_text_;
  mutable nlohmann::json known_state_;
  mutable std::string known_dump_;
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
// An object whose every value is an integer, as "results" is.
bool is_integer_map(const nlohmann::json& value);
// An object whose every value is true or false, as "throws" is.
bool is_flag_map(const nlohmann::json& value);

std::string to_hex(const std::uint8_t* bytes, std::size_t size);
// Hex digits with optional separators ("-", " ") to bytes; nothing when malformed.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text);

}  // namespace standin

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
