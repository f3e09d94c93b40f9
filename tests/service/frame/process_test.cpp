#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/process.h"

namespace korvelServe::os {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAmple = 10s;

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  // More than a pipe holds on both streams, so reading one at a time would deadlock.
  auto output = run_process("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                                         "read line; echo \"stdin:$line\"; exit 3"},
                            kAmple);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_EQ(output->standard_output.size(), 200000u + 7u);
  EXPECT_EQ(output->standard_output.substr(200000), "stdin:\n");
  EXPECT_EQ(output->standard_error, std::string(200000, 'e'));
}

TEST(RunProcess, PassesEachArgumentAsItIs) {
  auto output = run_process("printf", {"[%s]", "a b", "\"q\"", "", "$HOME"}, kAmple);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->standard_output, "[a b][\"q\"][][$HOME]");
}

TEST(RunProcess, ReportsAToolThatCannotStart) {
  auto output = run_process("korvel-no-such-tool", {}, kAmple);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().message, "No such file or directory");
}

// Running, or ended (a zombie that init has yet to reap counts as ended).
bool is_running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state_at = line.rfind(')') + 2;
  return state_at < line.size() && line[state_at] != 'Z';
}

// A tool that does not end by its limit is killed with all it started and reaped, however it
// hangs: itself, through a child left holding its output, or with its output closed.
TEST(RunProcess, KillsAndReapsAToolPastItsLimit) {
  const std::filesystem::path folder = testing::TempDir();
  const std::string pids = (folder / "korvel-process-pids").string();
  const std::pair<const char*, std::string> cases[] = {
      {"hangs", "echo $$ > " + pids + "; sleep 30"},
      {"leaves a child holding its output", "sleep 30 & echo $$ $! > " + pids + "; exit 0"},
      {"hangs with its output closed", "echo $$ > " + pids + "; exec >&- 2>&-; sleep 30"},
  };
  for (const auto& [name, script] : cases) {
    std::filesystem::remove(pids);
    const auto begun = std::chrono::steady_clock::now();
    auto output = run_process("sh", {"-c", script}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << name;
    ASSERT_FALSE(output.ok()) << name;
    EXPECT_EQ(output.error().message, "did not end within 300 ms and was killed") << name;
    std::ifstream listed(pids);
    std::string tool, child;
    listed >> tool >> child;
    ASSERT_FALSE(tool.empty()) << name;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + tool)) << name << ": the tool was not reaped";
    if (child.empty()) continue;
    for (int i = 0; i < 200 && is_running(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(is_running(child)) << name << ": what the tool started outlived it";
  }
  std::filesystem::remove(pids);
}

}  // namespace
}  // namespace korvelServe::os
