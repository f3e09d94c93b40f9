// Test main for everything that runs on the kernel stand-in: each test starts with fresh
// platform state and fails when it leaves anything unbalanced or breaks a kernel rule; a
// watchdog ends a test that hangs and names what it waits on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <testing/platform.h>

namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
 public:
  explicit Watchdog(int seconds) : seconds_(seconds) {
    std::thread([this] { Run(); }).detach();
  }
  void Arm(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    name_ = name;
    deadline_ = Clock::now() + std::chrono::seconds(seconds_);
    armed_ = true;
  }
  void Disarm() {
    std::lock_guard<std::mutex> guard(mutex_);
    armed_ = false;
  }

 private:
  void Run() {
    platform::DetachThreadFromClock();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::string name;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!armed_ || Clock::now() < deadline_) continue;
        name = name_;
      }
      fprintf(stderr, "watchdog: %s still runs after %d s\n", name.c_str(), seconds_);
      for (const std::string& line : platform::DescribeWaits()) fprintf(stderr, "  %s\n", line.c_str());
      fflush(stderr);
      std::abort();
    }
  }

  int seconds_;
  std::mutex mutex_;
  std::string name_;
  Clock::time_point deadline_;
  bool armed_ = false;
};

class PlatformListener : public testing::EmptyTestEventListener {
 public:
  explicit PlatformListener(Watchdog* watchdog) : watchdog_(watchdog) {}

  void OnTestStart(const testing::TestInfo& info) override {
    watchdog_->Arm(std::string(info.test_suite_name()) + "." + info.name());
    platform::ResetState();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    for (const std::string& problem : platform::CheckBalances())
      ADD_FAILURE() << "left over at the end of the test: " << problem;
    watchdog_->Disarm();
  }

 private:
  Watchdog* watchdog_;
};

int DeadlineSeconds() {
  const char* text = std::getenv("KORVEL_TEST_DEADLINE_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  platform::SetViolationHandler([](const std::string& message) { ADD_FAILURE() << message; });
  static Watchdog watchdog(DeadlineSeconds());
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  // Our checks must run before the printer reports the test's result.
  testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new PlatformListener(&watchdog));
  if (printer) listeners.Append(printer);
  return RUN_ALL_TESTS();
}
