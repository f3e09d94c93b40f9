// Tests for the ctest runner to run (runner_test.sh), not for ctest itself: one passes, one
// fails, one crashes, one skips, in the order the runner meets them. Without
// KORVEL_RUNNER_SAMPLE they all pass, so a run by hand shows nothing alarming.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

bool Sampled(const char* what) {
  const char* asked = std::getenv("KORVEL_RUNNER_SAMPLE");
  return asked != nullptr && std::string(asked).find(what) != std::string::npos;
}

TEST(Sample, Passes) { SUCCEED(); }
TEST(Sample, Fails) { EXPECT_FALSE(Sampled("fail")); }
TEST(Sample, Crashes) {
  if (Sampled("crash")) std::raise(SIGSEGV);
}
TEST(Sample, ExitsMidway) {
  if (Sampled("exit")) std::exit(3);
}
TEST(Sample, Skips) {
  if (Sampled("skip")) GTEST_SKIP() << "asked to";
}
TEST(Sample, PassesLast) { SUCCEED(); }

}  // namespace
