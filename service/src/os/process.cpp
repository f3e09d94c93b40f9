/*
 * Runs an external tool with posix_spawnp, with stdin on /dev/null and stdout and stderr on two
 * pipes, and collects both outputs and the exit code under one deadline. After spawning, the
 * parent closes its write ends and polls both pipes until both reach end of file, then reaps the
 * child. If draining or waiting for the exit outlasts the deadline, the tool's whole process group
 * is killed and reaped, and the call fails. A tool ended by a signal reports 128 plus the signal
 * number.
 */
#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

// The parent's environment, passed to the tool unchanged.
extern char** environ;

namespace korvelServe::os {

namespace {

// Owns both ends and closes whichever are still open. O_CLOEXEC keeps them out of the tool except
// where dup2 places them on 1 and 2.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    for (int fd : {read, write})
      if (fd >= 0) ::close(fd);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  // The parent must drop its write end; otherwise its own copy keeps the pipe open and reading
  // never sees end of file.
  void close_write() {
    ::close(write);
    write = -1;
  }
};

// Code 0 with the strerror text of errno or of the number posix_spawnp returned.
Failure<Error> spawn_error(int error) { return fail(0, std::strerror(error)); }

using Clock = std::chrono::steady_clock;

// Rounded up, so 0.2 ms left still polls 1 ms instead of spinning at 0. Capped at 60000 so a long
// limit cannot overflow the int.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads both pipes together until both end, so a tool filling one of them never blocks; false
// when the deadline came first.
bool drain(Pipe& out, Pipe& err, ProcessOutput& output, Clock::time_point deadline) {
  std::array<pollfd, 2> fds = {pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&output.standard_output, &output.standard_error};
  std::array<char, 4096> chunk{};
  // Pipes not yet at end of file; a finished pipe's fd becomes -1, which poll ignores.
  int open = 2;
  while (open > 0) {
    if (Clock::now() >= deadline) return false;
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR are read as well, so the read returns 0 or an error and retires that
      // pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return true;
}

// Status as a shell reports it: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The tool's exit code once it has ended, by the deadline (nothing when it has not), or at
// all when there is none.
Result<std::optional<int>> exit_by(pid_t pid, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int status = 0;
    // With a deadline, WNOHANG checks about once a millisecond; without one, waitpid blocks.
    const pid_t got = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (got == pid) return std::optional<int>(exit_code_of(status));
    if (got < 0 && errno != EINTR) return spawn_error(errno);
    if (deadline && Clock::now() >= *deadline) return std::optional<int>();
    if (deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit) {
  // One deadline covers draining and the wait for exit together.
  const auto deadline = Clock::now() + limit;
  Pipe out, err;
  if (!out.open() || !err.open()) return spawn_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads input sees end of file instead of the service's own stdin.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // A group of its own, so what the tool starts and leaves holding its pipes ends with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, the group that kill(-pid) targets below.
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number rather than setting errno.
  if (spawned != 0) return spawn_error(spawned);

  out.close_write();
  err.close_write();
  ProcessOutput output;
  // End of file on both pipes does not mean the tool has exited; it gets the rest of the deadline
  // to do so.
  if (drain(out, err, output, deadline)) {
    auto ended = exit_by(pid, deadline);
    if (!ended) return Failure{ended.error()};
    if (*ended) {
      output.exit_code = **ended;
      return output;
    }
  }
  // Unreaped, the tool keeps its pid and so its group's: the kill cannot reach another's.
  ::kill(-pid, SIGKILL);
  // A blocking reap after SIGKILL leaves no zombie; a reap error is returned in place of the
  // timeout.
  if (auto reaped = exit_by(pid, std::nullopt); !reaped) return Failure{reaped.error()};
  return fail(0, "did not end within " + std::to_string(limit.count()) + " ms and was killed");
}

}  // namespace korvelServe::os
