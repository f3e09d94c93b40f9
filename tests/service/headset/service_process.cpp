#include "headset/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

// Passed to every spawn so each child inherits this process's environment as it stands at that
// moment.
extern char** environ;

namespace korvel::test {
namespace {

// How long the constructor waits for the service's first output line.
constexpr auto kStartDeadline = std::chrono::seconds(15);
// curl's --max-time; run_tool keeps reading 5 seconds beyond it.
constexpr int kCurlSeconds = 20;

// The pointers refer into the strings of arguments, so arguments must outlive the returned vector;
// the trailing null ends the list as exec expects.
std::vector<char*> argv_of(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads the child's output up to the deadline or its end.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline, const std::string& until = {}) {
  std::string out;
  char buffer[4096];
  // With until empty, this reads until end of output or the deadline; otherwise it stops once the
  // collected text contains until, possibly with bytes that followed it.
  while (until.empty() || out.find(until) == std::string::npos) {
    // The remaining time is recomputed each round, so the poll waits together never run past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // 0 means the child closed its output; a negative value is a read error.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void link_sdk(const std::filesystem::path& work, const std::string& variant, const char* relative) {
  // An empty variant links nothing, so no library exists at that path in the work folder.
  if (variant.empty()) return;
  const auto target = work / "src/lib" / relative;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::create_symlink(std::filesystem::path(KORVEL_STANDIN_SDK_DIR) / variant / relative, target);
}

}  // namespace

const char* name_of(Http version) { return version == Http::v2 ? "HTTP/2" : "HTTP/1.1"; }

ToolResult run_curl(const std::vector<std::string>& arguments) {
  // -sS hides progress but keeps curl's error messages, which go to the test's own stderr, since
  // only stdout is captured.
  std::vector<std::string> command = {"curl", "-sS", "--max-time", std::to_string(kCurlSeconds)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_tool(std::move(command));
}

ToolResult run_tool(std::vector<std::string> command) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child closes the read end it
  // inherited.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  auto argv = argv_of(command);
  const int spawned = posix_spawnp(&pid, command.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end so read sees end of output once the child exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + command.front());
  }
  ToolResult result;
  // The deadline is kCurlSeconds + 5, 25 seconds from now.
  result.out = read_all(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(kCurlSeconds + 5));
  close(out[0]);
  kill(pid, SIGKILL);  // past its deadline; harmless once it has ended
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 when the child did not exit normally, such as after the SIGKILL above.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ServiceProcess::ServiceProcess(const ServiceLayout& layout) {
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/korvel-headset-XXXXXX";
  folder_ = mkdtemp(pattern);
  const auto work = folder_ / "work";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(folder_ / "tmp");
  link_sdk(work, layout.effects_sdk, "ab/AbVlorSDK.dll");
  link_sdk(work, layout.second_sdk, "zarn/yar/yar_ecd_api.dll");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts in work, so relative paths such as src/lib resolve inside the temporary
  // folder.
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The SDK state variables are passed on from the test's own environment.
  const char* own_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = own_tmpdir ? std::optional<std::string>(own_tmpdir) : std::nullopt;
  // TMPDIR is changed in this process only around the spawn, because the child copies environ at
  // spawn time; afterwards the old value is restored, or removed if there was none.
  setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
  // Port 0 is passed; the port actually used comes from the listening line read below.
  std::vector<std::string> command = {KORVEL_SERVE_ON_PORT, "0"};
  auto argv = argv_of(command);
  const int spawned = posix_spawn(&pid_, KORVEL_SERVE_ON_PORT, &actions, nullptr, argv.data(), environ);
  if (saved_tmpdir) setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  else unsetenv("TMPDIR");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot start the service");
  const std::string line = read_all(out[0], std::chrono::steady_clock::now() + kStartDeadline, "\n");
  close(out[0]);
  // rfind at position 0 tests that the line starts with "listening ".
  if (line.rfind("listening ", 0) != 0) throw std::runtime_error("the service did not start: " + line);
  // 10 is the length of "listening "; atoi stops at the newline after the digits.
  port_ = std::atoi(line.c_str() + 10);
}

// Stops and reaps the service before deleting its folder; the error_code overload keeps a failed
// removal from throwing out of the destructor.
ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

ToolResult ServiceProcess::post(const std::string& path, const std::string& form, Http version) const {
  // --data-binary sends the form unchanged as the body; for HTTP/2, prior knowledge speaks HTTP/2
  // over plain TCP without an upgrade.
  return run_curl({version == Http::v2 ? "--http2-prior-knowledge" : "--http1.1", "-H",
                   "Content-Type: application/x-www-form-urlencoded", "--data-binary", form, url(path)});
}

nlohmann::json ServiceProcess::post_json(const std::string& path, const std::string& form, Http version) const {
  // Exceptions are off, so an unparsable body yields a discarded json value instead of throwing.
  return nlohmann::json::parse(post(path, form, version).out, nullptr, false);
}

}  // namespace korvel::test
