#pragma once
// The JSON state file of a stand-in SDK: named by an environment variable, looked at on every
// call and written back only when the call changed it, so a test can set up a device, inject
// failures and later see what the service did. The file is parsed once per change: a test's
// edit is seen on the next call, and calls on an unchanged file cost no read and no parse.
//
// What the stand-in sees (calls per export and the like) is no part of the device: it is kept
// in a second file, named by another variable, and only where that variable is set, so a call
// that changes nothing writes nothing unless a test asks to watch it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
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
// The exit status of a process that loads a stand-in on a state another live process holds.
inline constexpr int kStateHeldExitStatus = 75;

// The state as one call sees it: the parsed file, shared with the calls before it, and a copy
// of its own only once the call changes it, so a call that only reads costs nothing per byte.
class CallState {
 public:
  explicit CallState(const nlohmann::json& known) : known_(&known) {}
  const nlohmann::json& get() const { return copy_ ? *copy_ : *known_; }
  nlohmann::json& change() {
    if (!copy_) copy_ = *known_;
    return *copy_;
  }
  const nlohmann::json* changed() const { return copy_ ? &*copy_ : nullptr; }

 private:
  const nlohmann::json* known_;
  std::optional<nlohmann::json> copy_;
};

struct LoadedState {
  enum class Kind { absent, refused, loaded };
  Kind kind = Kind::absent;
  std::optional<CallState> state;  // when loaded
};

// A file of the stand-in as its path reaches it: the folder it lies in, held open so that what a
// call reads and replaces lies in the folder that was checked, and its name there. A name in a
// folder other users may write is taken only as a regular file of this user's or as no file:
// a symlink there is not followed, another user's file not adopted.
struct PlacedFile {
  int folder = -1;
  std::string path;  // every symlink resolved
  std::string name;
  bool exists = false;
  struct stat status {};  // what stands under the name, where something does

  PlacedFile() = default;
  PlacedFile(PlacedFile&& other) noexcept;
  PlacedFile& operator=(PlacedFile&& other) noexcept;
  ~PlacedFile();
};

class StateFile {
 public:
  // usable: whether a parsed state has the members the stand-in takes; one that has not is
  // refused whole, so no export works on half of it. seen_usable: the same for what it saw.
  StateFile(const char* state_var, const char* seen_var, bool (*usable)(const nlohmann::json&),
            bool (*seen_usable)(const nlohmann::json&))
      : state_var_(state_var), seen_var_(seen_var), usable_(usable), seen_usable_(seen_usable) {}
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  // Lets the states go, at the module's unload or the process's end.
  ~StateFile();

  // One call of an export, under the stand-in's lock. A state belongs to the one loaded copy of
  // the stand-in that holds its lock file, for as long as it stays loaded: every call of a
  // service's requests on it is that service's alone, so no other process undoes its writes, and
  // no call ever waits for another process. The lock file lies beside the state, private, so
  // every process that reaches the state finds it whatever its environment; where another user's
  // name stands there in a folder others may write, or the folder takes no new file, it lies in
  // the user's own private lock folder ($XDG_RUNTIME_DIR or the temp folder), named by the
  // state's folder (device and inode) and its name there.
  class Call {
   public:
    // Absent when the variable is unset or names no file; refused, with the reason on the
    // standard error stream, when another live process holds the state, its lock folder is not
    // the user's own private folder or its lock file cannot be made, or the file is no regular
    // file, is reached through a symlink or is another user's in a folder other users may write
    // (PlacedFile), has more than one name (hard links), cannot be read or parsed, is beyond the
    // limits or is not usable. A path that names another file than at the last call (a symlink turned)
    // is taken anew, or refused as above.
    LoadedState& loaded() { return loaded_; }
    // What the stand-in has seen so far: an empty object where the seen variable is unset or its
    // file does not exist yet, or holds what a save cut short leaves (nothing, zeros, an object
    // cut off: said on the standard error stream); nothing, with the reason there, when that
    // file is refused as a state is or holds anything else.
    nlohmann::json* seen() { return seen_ ? &*seen_ : nullptr; }
    // Saves what was seen, then the state where the call changed it, so a call answered as
    // failed stored nothing of the device. Each is replaced whole and durably. False, with the
    // reason on the standard error stream and the state left as it was, when either cannot be
    // saved.
    bool save();

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    friend class StateFile;
    explicit Call(const StateFile& file);

    const StateFile* file_;
    std::unique_lock<std::mutex> lock_;
    PlacedFile target_;  // the file the path named when the call took its lock
    LoadedState loaded_;
    PlacedFile seen_target_;
    std::optional<nlohmann::json> seen_;
  };
  Call call() const { return Call(*this); }

  // Takes the state the variable names for this process, at the module's load: a process that
  // loads the stand-in on a state another live process holds ends there, with the reason on the
  // standard error stream and kStateHeldExitStatus, before it can undo that process's writes.
  void hold_or_exit() const;

  // Says on the standard error stream why the state cannot serve a call though it was taken.
  void report_state(const std::string& error) const;

  // Counts one call of an export in what was seen.
  static void count_call(nlohmann::json& seen, const char* export_name);
  // Appends the entry to a list of what was seen, dropping the oldest beyond kSeenListLength.
  static void note(nlohmann::json& seen, const char* list, nlohmann::json entry);
  // The result the test injected for the export ("results": { "<export>": n }), if any.
  static std::optional<std::int32_t> injected_result(const nlohmann::json& state, const char* export_name);
  // Throws inside the export when the test asked for it ("throws": { "<export>": true }), so
  // the boundary that keeps exceptions in the module is seen at work.
  static void throw_if_asked(const nlohmann::json& state, const char* export_name);

 private:
  // The file as last read or saved: which file it was and when it was changed, so that an
  // unchanged file is neither read nor parsed again, and what it held.
  struct Known {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec checked{};  // when the bytes were last compared or written
    std::string text;
    std::string error;  // why the text is refused, if it is
    nlohmann::json state;
    std::string dump;  // the state's compact text
  };

  // The lock file of the state a path names and the descriptor that holds it while the module
  // is loaded.
  struct Hold {
    std::string path;
    std::string state;  // which state, by its folder's identity and its name there
    std::string lock_path;
    int fd = -1;
    int file_fd = -1;  // the state file itself, locked while it has a second name
  };
  enum class HoldResult { held, no_folder, refused, held_elsewhere };
  // Holds the lock of the state the path names now (again, should it name another state or its
  // lock file have been removed or replaced since), and gives the file it names; why not, where
  // it is not held.
  HoldResult hold(const char* path, PlacedFile& target, std::string& error) const;
  // Locks the held state's file too while it has a second name; why not, where it is not held.
  HoldResult hold_every_name(const PlacedFile& target, std::string& error) const;
  // Lets the held lock go and removes its file.
  void release() const;

  LoadedState load(const char* path, int fd) const;
  bool save(const char* path, const PlacedFile& target, const nlohmann::json& state) const;
  std::optional<nlohmann::json> load_seen(PlacedFile& target) const;

  const char* state_var_;
  const char* seen_var_;
  bool (*usable_)(const nlohmann::json&);
  bool (*seen_usable_)(const nlohmann::json&);
  // Serialises all calls of one stand-in: the service may call it from several threads.
  mutable std::mutex mutex_;
  mutable std::optional<Known> known_;  // under mutex_
  mutable std::optional<Hold> held_;    // under mutex_
};

// The type a member of the state must have where it is present.
struct MemberType {
  const char* name;
  bool (*fits)(const nlohmann::json& value);
};
// Whether every listed member is absent or fits. A state that fails is refused whole, so no
// export works on half of it and the file stays as it is.
bool members_fit(const nlohmann::json& state, std::initializer_list<MemberType> members);

// Whether the path names a regular file that can be opened for reading, told at once: a FIFO
// or a device in its place is not waited on.
bool is_regular_file(const char* path);

bool is_number(const nlohmann::json& value);
bool is_text(const nlohmann::json& value);
bool is_list(const nlohmann::json& value);
// An object whose every value is an integer, as "results" is.
bool is_integer_map(const nlohmann::json& value);
// An object whose every value is true or false, as "throws" is.
bool is_flag_map(const nlohmann::json& value);

std::string to_hex(const std::uint8_t* bytes, std::size_t size);
// Hex digits with optional separators ("-", " ") to bytes; nothing when malformed.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text);

}  // namespace standin

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
