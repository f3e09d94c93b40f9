// schtasks: /create, /delete and /query of logon tasks, kept as XDG autostart entries
// ($XDG_CONFIG_HOME/autostart/<task>.desktop). Nothing is ever run elevated.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace {

constexpr std::string_view kInvalidSyntax = "ERROR: Invalid syntax.";
constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.";
constexpr std::string_view kAccessDenied = "ERROR: Access is denied.";

int report_error(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Switches (lowercased, "/x") with their value; flags hold an empty value.
using Switches = std::map<std::string, std::string>;

std::optional<Switches> parse_switches(int argc, char** argv) {
  static const std::map<std::string_view, bool> known = {{"/create", false}, {"/delete", false}, {"/query", false},
                                                         {"/tn", true},      {"/tr", true},      {"/sc", true},
                                                         {"/rl", true},      {"/f", false}};
  Switches switches;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = known.find(name);
    if (it == known.end() || switches.count(name)) return std::nullopt;
    std::string value;
    if (it->second) {
      if (++i >= argc) return std::nullopt;
      value = argv[i];
    }
    switches.emplace(std::move(name), std::move(value));
  }
  return switches;
}

bool only(const Switches& switches, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : switches) {
    bool listed = false;
    for (auto a : allowed) listed = listed || name == a;
    if (!listed) return false;
  }
  return true;
}

bool valid_task_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::optional<std::string> autostart_directory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* user = getpwuid(getuid());
    if (!user || !user->pw_dir || user->pw_dir[0] != '/') return std::nullopt;
    home = user->pw_dir;
  }
  return std::string(home) + "/.config/autostart";
}

bool sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder made here is synced into its parent, so the entry renamed into it later cannot be
// lost with the folder after a crash.
bool make_directories(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (!sync_directory(parent_of(prefix))) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

std::string entry_path(const std::string& directory, std::string_view task) {
  return directory + "/" + std::string(task) + ".desktop";
}

// How far a change got: not made, made, or made but with its folder unsynced, so that a crash
// may still take it back.
enum class Change { refused, made, made_unsynced };

// A write holds the folder's lock from making its copy to its rename, so a run that holds it
// knows every copy there is one that a run cut short left. Waited for a bounded time only: any
// user who may list the folder may lock it too, and a write then goes on without its lock and
// leaves the copies for the next run. -1 where it is not held.
int lock_folder(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) break;
    ::usleep(10000);
  }
  ::close(fd);
  return -1;
}

constexpr std::string_view kCopySuffix = ".XXXXXX";

// Appended rather than joined with +: GCC's -Wrestrict misreads that at -O3.
std::string copy_prefix(std::string_view task) {
  std::string prefix = ".";
  prefix.append(task).append(".desktop");
  return prefix;
}

// Removes the copies of the task's entry that writes cut short (a run killed before its rename)
// left; only under the folder's lock.
void remove_stale_copies(const std::string& directory, std::string_view task) {
  const std::string prefix = copy_prefix(task) + ".";
  DIR* const entries = ::opendir(directory.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kCopySuffix.size() - 1 && name.starts_with(prefix))
      ::unlinkat(::dirfd(entries), entry->d_name, 0);
  }
  ::closedir(entries);
}

// Each writer's copy has a name of its own (hidden, so no session starts it), so two runs at once
// never rename each other's copy.
Change write_copy_and_rename(const std::string& directory, std::string_view task, const std::string& content) {
  std::string final_path = entry_path(directory, task);
  std::string temporary = directory + "/" + copy_prefix(task) + std::string(kCopySuffix);
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Change::refused;
  std::string_view rest = content;
  bool ok = true;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Durable before the rename, so the entry is the old one or the whole new one after any end.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), final_path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return Change::refused;
  }
  return sync_directory(directory) ? Change::made : Change::made_unsynced;
}

// Under the folder's lock where it can be had, so the copies of runs cut short go first.
Change write_entry(const std::string& directory, std::string_view task, const std::string& content) {
  const int lock = lock_folder(directory);
  if (lock >= 0) remove_stale_copies(directory, task);
  const Change change = write_copy_and_rename(directory, task, content);
  if (lock >= 0) ::close(lock);
  return change;
}

// The tool's success line on the standard output; for a change whose folder could not be synced
// also a warning on the standard error stream, as the change is there but may not outlive a crash.
int report_change(Change change, const std::string& task, const char* done, const std::string& success_line) {
  std::printf("%s\n", success_line.c_str());
  if (change == Change::made_unsynced)
    std::fprintf(stderr,
                 "WARNING: The scheduled task \"%s\" has been %s, but the change may not be durable: its folder "
                 "could not be synced.\n",
                 task.c_str(), done);
  return 0;
}

bool entry_exists(const std::string& directory, std::string_view task) {
  struct stat info {};
  return ::lstat(entry_path(directory, task).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int create_task(const Switches& s, const std::string& directory) {
  if (!only(s, {"/create", "/tn", "/tr", "/sc", "/rl", "/f"}) || !s.count("/tn") || !s.count("/tr") ||
      !s.count("/sc") || !iequals(s.at("/sc"), "onlogon") || (s.count("/rl") && !iequals(s.at("/rl"), "highest")))
    return report_error(kInvalidSyntax);
  const std::string& task = s.at("/tn");
  auto arguments = schtasks::split_windows_command_line(s.at("/tr"));
  if (arguments.empty()) return report_error(kInvalidSyntax);
  if (!s.count("/f") && entry_exists(directory, task))
    return report_error("ERROR: Cannot create a file when that file already exists.");
  std::string content = "[Desktop Entry]\nType=Application\nName=" + task +
                        "\nExec=" + schtasks::desktop_exec_value(arguments) + "\nX-GNOME-Autostart-enabled=true\n";
  const Change change = make_directories(directory) ? write_entry(directory, task, content) : Change::refused;
  if (change == Change::refused) return report_error(kAccessDenied);
  return report_change(change, task, "created",
                       "SUCCESS: The scheduled task \"" + task + "\" has successfully been created.");
}

int delete_task(const Switches& s, const std::string& directory) {
  if (!only(s, {"/delete", "/tn", "/f"}) || !s.count("/tn")) return report_error(kInvalidSyntax);
  const std::string& task = s.at("/tn");
  if (!entry_exists(directory, task)) return report_error(kNotFound);
  if (::unlink(entry_path(directory, task).c_str()) != 0) return report_error(kAccessDenied);
  const Change change = sync_directory(directory) ? Change::made : Change::made_unsynced;
  return report_change(change, task, "deleted",
                       "SUCCESS: The scheduled task \"" + task + "\" was successfully deleted.");
}

int query_task(const Switches& s, const std::string& directory) {
  if (!only(s, {"/query", "/tn"}) || !s.count("/tn")) return report_error(kInvalidSyntax);
  const std::string& task = s.at("/tn");
  if (!entry_exists(directory, task)) return report_error(kNotFound);
  std::printf("\nFolder: \\\n%-40s %-22s %s\n%s %s %s\n%-40s %-22s %s\n", "TaskName", "Next Run Time", "Status",
              std::string(40, '=').c_str(), std::string(22, '=').c_str(), std::string(15, '=').c_str(), task.c_str(),
              "N/A", "Ready");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto switches = parse_switches(argc, argv);
  if (!switches) return report_error(kInvalidSyntax);
  int operations =
      static_cast<int>(switches->count("/create") + switches->count("/delete") + switches->count("/query"));
  if (operations != 1) return report_error(kInvalidSyntax);
  if (switches->count("/tn") && !valid_task_name(switches->at("/tn"))) return report_error(kInvalidSyntax);
  auto directory = autostart_directory();
  if (!directory) return report_error("ERROR: The system cannot find the path specified.");
  if (switches->count("/create")) return create_task(*switches, *directory);
  if (switches->count("/delete")) return delete_task(*switches, *directory);
  return query_task(*switches, *directory);
}
