// Two processes of one user on one stand-in state, each in an environment of its own: the second
// ends at its load with the held status, whatever temp and runtime folders it has, whatever name
// of the state it is given, in a private /tmp or in a user namespace, so it can undo no write of
// the first.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>

#include "headset/standin_state.h"

namespace {

using korvel::test::standin_sdk;

constexpr int kHeldExitStatus = 75;
constexpr int kCannotMake = 90;  // the second process could not make its environment

// A fresh folder outside /tmp, so that a private /tmp hides no state.
class StateFolder {
 public:
  StateFolder() {
    std::string pattern = (std::filesystem::current_path() / "standin-lock-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    std::ofstream(state()) << "{}";
    std::filesystem::create_directory(folder_ / "names");
  }
  ~StateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path state() const { return folder_ / "state.json"; }

 private:
  std::filesystem::path folder_;
};

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// A mount namespace of the process's own, whose mounts no other process sees.
bool own_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct Row {
  const char* name;
  // In the test, before the first process starts; may be empty.
  std::function<void(const StateFolder&)> make;
  // In the second process: its environment, and the path it names the state by; empty where the
  // machine cannot make it.
  std::function<std::string(const StateFolder&)> enter;
  const char* needs;  // what the machine must allow for the row
};

const Row kRows[] = {
    {"the same environment", {}, [](const StateFolder& f) { return f.state().string(); }, ""},
    {"another TMPDIR", {},
     [](const StateFolder& f) {
       std::filesystem::create_directory(f.folder() / "tmp");
       ::setenv("TMPDIR", (f.folder() / "tmp").c_str(), 1);
       return f.state().string();
     },
     ""},
    {"an XDG_RUNTIME_DIR", {},
     [](const StateFolder& f) {
       std::filesystem::create_directory(f.folder() / "run");
       ::setenv("XDG_RUNTIME_DIR", (f.folder() / "run").c_str(), 1);
       return f.state().string();
     },
     ""},
    {"an XDG_RUNTIME_DIR no one can write", {},
     [](const StateFolder& f) {
       ::setenv("XDG_RUNTIME_DIR", "/proc", 1);
       return f.state().string();
     },
     ""},
    {"a private /tmp", {},
     [](const StateFolder& f) {
       if (!own_mounts() || ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) return std::string();
       return f.state().string();
     },
     "a mount namespace and a tmpfs (root)"},
    {"a user namespace", {},
     [](const StateFolder& f) {
       const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
       if (::unshare(CLONE_NEWUSER) != 0 || !write_file("/proc/self/setgroups", "deny") ||
           !write_file("/proc/self/uid_map", "0 " + uid + " 1") || !write_file("/proc/self/gid_map", "0 " + gid + " 1"))
         return std::string();
       return f.state().string();
     },
     "unprivileged user namespaces"},
    {"a symlink in another folder",
     [](const StateFolder& f) { std::filesystem::create_symlink(f.state(), f.folder() / "names" / "link.json"); },
     [](const StateFolder& f) { return (f.folder() / "names" / "link.json").string(); }, ""},
    {"a hard link in another folder",
     [](const StateFolder& f) { std::filesystem::create_hard_link(f.state(), f.folder() / "names" / "hard.json"); },
     [](const StateFolder& f) { return (f.folder() / "names" / "hard.json").string(); }, ""},
    {"a bind mount of its folder",
     [](const StateFolder& f) { std::filesystem::create_directory(f.folder() / "mount"); },
     [](const StateFolder& f) {
       const auto mount = f.folder() / "mount";
       if (!own_mounts() || ::mount(f.folder().c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0)
         return std::string();
       return (mount / "state.json").string();
     },
     "a mount namespace and a bind mount (root)"},
};

// Loads the stand-in on the state in a process of its own and gives its exit status: the held
// status where the load ended it, 0 where it loaded.
// Where ready is given, the process says on it that it loaded, stays until the other end of
// until is closed and its pid is given instead; others are the test's ends of the two pipes.
int load_in_child(const char* library, const char* variable, const std::function<std::string()>& enter,
                  int ready = -1, int until = -1, std::initializer_list<int> others = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (const int fd : others) ::close(fd);
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string path = enter();
    if (path.empty()) ::_exit(kCannotMake);
    ::setenv(variable, path.c_str(), 1);
    if (::dlopen(standin_sdk(library).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) ::_exit(1);
    if (ready < 0) ::_exit(0);
    char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(1);
    while (::read(until, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  if (ready >= 0) return child;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StandinStateLock, ASecondProcessOnOneStateEndsWhateverItsEnvironment) {
  const struct {
    const char* library;
    const char* variable;
  } standins[] = {{"ab/AbVlorSDK.dll", "ABVLOR_SDK_STATE"}, {"zarn/yar/yar_ecd_api.dll", "YAR_SDK_STATE"}};
  for (const auto& standin : standins) {
    for (const auto& row : kRows) {
      const StateFolder folder;
      if (row.make) row.make(folder);
      int ready[2], until[2];
      ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(until, O_CLOEXEC), 0);
      const pid_t first = load_in_child(
          standin.library, standin.variable, [&folder] { return folder.state().string(); }, ready[1], until[0],
          {ready[0], until[1]});
      ::close(ready[1]);
      ::close(until[0]);
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << standin.library << ": the first process did not load";
      ::close(ready[0]);
      const int second = load_in_child(
          standin.library, standin.variable, [&] { return row.enter(folder); }, -1, -1, {until[1]});
      ::close(until[1]);
      int status = 0;
      ::waitpid(first, &status, 0);
      if (second == kCannotMake) {
        std::cout << "[ SKIPPED ] " << row.name << ": the machine allows no " << row.needs << "\n";
        continue;
      }
      EXPECT_EQ(second, kHeldExitStatus) << standin.library << ", the second with " << row.name;
    }
  }
}

}  // namespace
