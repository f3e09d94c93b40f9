/*
 * Checks client_text, which shows at most kShownBytes bytes of a client's text with control,
 * non-ASCII and backslash bytes written as lowercase \xNN. It also checks LineLimiter, which
 * admits lines per kind (their prefix) on a clock the test moves, caps each line at kLineBytes,
 * and reports how many lines of a kind it held back ahead of the next line of that kind it prints.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "utils/common/log_line.h"

namespace korvelServe::logging {
namespace {

using namespace std::chrono_literals;

TEST(ClientText, ShowsItsFirstBytesEscapedAndTheLengthOfWhatItCut) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"Keyboard K2", "Keyboard K2"},
      {std::string("a\0b\n\r\x1b\x7f\\\"", 9), "a\\x00b\\x0a\\x0d\\x1b\\x7f\\x5c\""},
      {"T\xC3\xB6ne", "T\\xc3\\xb6ne"},
      {std::string(kShownBytes, 'x'), std::string(kShownBytes, 'x')},
      {std::string(kShownBytes + 1, 'x'), std::string(kShownBytes, 'x') + "... (49 bytes)"},
      {std::string(1 << 20, '\x01'),
       [] {
         std::string shown;
         // The cut counts source bytes, not shown ones: each of the kShownBytes bytes of \x01
         // becomes four characters.
         for (std::size_t i = 0; i < kShownBytes; ++i) shown += "\\x01";
         // The number is the whole text's length, which is why the case above reads 49 for
         // kShownBytes + 1 bytes.
         return shown + "... (1048576 bytes)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(client_text(c.text), c.shown) << c.shown;
}

// A clock the test moves.
struct TestClock {
  std::chrono::steady_clock::time_point now{};
  LineLimiter::Clock clock() {
    // The lambda reads now through this, so moving now moves the limiter's time, and the TestClock
    // must outlive the limiter.
    return [this] { return now; };
  }
};

TEST(LineLimiter, PrintsABurstOfAKindThenCountsWhatItDoesNotPrint) {
  TestClock time;
  LineLimiter limiter({3, 1s}, time.clock());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("Cleaned up device ", "1_2_K"), "Cleaned up device 1_2_K\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.admit("Cleaned up device ", "1_2_K"), std::nullopt);
  EXPECT_EQ(limiter.admit("Error: ", "x"), "Error: x\n") << "each kind has its own share";
  time.now += 1s;
  // After one second, the held-back count comes out as its own line ahead of the admitted line, in
  // the same returned string, and only one more line is admitted, not a new burst.
  EXPECT_EQ(limiter.admit("Cleaned up device ", "1_2_K"),
            "korvelServe: 5 more lines of \"Cleaned up device \" not printed\nCleaned up device 1_2_K\n");
  EXPECT_EQ(limiter.admit("Cleaned up device ", "1_2_K"), std::nullopt);
  time.now += 1h;
  // An hour's wait gives back the burst of three but no more.
  for (int i = 0; i < 3; ++i) EXPECT_NE(limiter.admit("Cleaned up device ", ""), std::nullopt) << "a burst, no more";
  EXPECT_EQ(limiter.admit("Cleaned up device ", ""), std::nullopt);
}

TEST(LineLimiter, ALineIsOneLineOfAtMostItsBound) {
  TestClock time;
  LineLimiter limiter({}, time.clock());
  EXPECT_EQ(limiter.admit("Error: ", "a\nb\x1b"), "Error: a\\x0ab\\x1b\n");
  const auto line = limiter.admit("Error: ", std::string(1 << 20, 'e'));
  ASSERT_TRUE(line);
  // The bound counts the 7-byte prefix but not the newline, and the cut detail carries no length
  // marker.
  EXPECT_EQ(*line, "Error: " + std::string(kLineBytes - 7, 'e') + "\n");
}

// A client flooding the service with long lines of many kinds at once has it write at most 1 MiB in
// any minute, and every kind still has lines printed.
TEST(LineLimiter, AnyMinuteOfLinesOfEveryKindStaysWithinOneMebibyte) {
  TestClock time;
  LineLimiter limiter({}, time.clock());
  std::vector<std::string> kinds;
  for (int k = 0; k < 100; ++k) kinds.push_back("korvelServe::handler::route_" + std::to_string(k) + " failed: ");
  const std::string detail(1 << 10, '\x01');
  std::vector<std::size_t> each_tick;  // bytes written in each 100 ms
  std::map<std::string, std::size_t> printed;
  for (int tick = 0; tick < 1200; ++tick, time.now += 100ms) {
    each_tick.push_back(0);
    for (const auto& kind : kinds)
      for (int i = 0; i < 4; ++i)
        if (const auto line = limiter.admit(kind, detail)) {
          each_tick.back() += line->size();
          ++printed[kind];
        }
  }
  // Windows of 600 ticks, one minute each, start every 50 ticks, which gives 13 of them across the
  // two minutes run.
  for (std::size_t from = 0; from + 600 <= each_tick.size(); from += 50) {
    std::size_t minute = 0;
    for (std::size_t t = from; t < from + 600; ++t) minute += each_tick[t];
    EXPECT_LE(minute, std::size_t{1} << 20) << "the minute from tick " << from;
  }
  // Every one of the 100 kinds had at least one line printed, since printed only holds kinds that
  // were.
  EXPECT_EQ(printed.size(), kinds.size());
}

}  // namespace
}  // namespace korvelServe::logging
