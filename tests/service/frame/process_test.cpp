#include <gtest/gtest.h>

#include "os/process.h"

namespace korvelServe::os {
namespace {

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
  // More than a pipe holds on both streams, so reading one at a time would deadlock.
  auto output = run_process("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                                         "read line; echo \"stdin:$line\"; exit 3"});
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_EQ(output->standard_output.size(), 200000u + 7u);
  EXPECT_EQ(output->standard_output.substr(200000), "stdin:\n");
  EXPECT_EQ(output->standard_error, std::string(200000, 'e'));
}

TEST(RunProcess, PassesEachArgumentAsItIs) {
  auto output = run_process("printf", {"[%s]", "a b", "\"q\"", "", "$HOME"});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->standard_output, "[a b][\"q\"][][$HOME]");
}

TEST(RunProcess, ReportsAToolThatCannotStart) {
  auto output = run_process("korvel-no-such-tool", {});
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().message, "No such file or directory");
}

}  // namespace
}  // namespace korvelServe::os
