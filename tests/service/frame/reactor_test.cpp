#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "server/reactor.h"

namespace korvelServe::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = Reactor::Clock;

TEST(Reactor, RunsTasksPostedFromOtherThreadsOnItsThreadEachThreadsInOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 500;
  Reactor reactor;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the reactor's thread
  std::vector<std::thread::id> ran_on;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i)
        reactor.post([&, t, i] {
          seen[t].push_back(i);
          ran_on.push_back(std::this_thread::get_id());
        });
    });
  for (auto& poster : posters) poster.join();
  std::promise<void> done;
  reactor.post([&] { done.set_value(); });
  bool all_ran = done.get_future().wait_for(5s) == std::future_status::ready;
  reactor.stop();  // before anything the tasks touch goes
  ASSERT_TRUE(all_ran);

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(kTasks)) << "thread " << t;
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  for (auto id : ran_on) ASSERT_EQ(id, ran_on.front());
  EXPECT_NE(ran_on.front(), std::this_thread::get_id());
}

// A deadline moved later fires at its last time, one moved sooner at the sooner one, and a
// cleared one not at all.
TEST(Reactor, DeadlinesFireAtTheirLastSettingInTheirOrder) {
  Reactor reactor;
  Clock::time_point start;
  std::vector<std::pair<char, Clock::duration>> fired;  // on the reactor's thread
  std::promise<void> later_fired;
  struct Deadlines {
    Deadlines(Reactor& reactor, const std::function<std::function<void()>(char)>& record)
        : sooner(reactor, record('s')), later(reactor, record('l')), cleared(reactor, record('c')) {}
    Reactor::Deadline sooner, later, cleared;
  };
  std::optional<Deadlines> deadlines;
  auto record = [&](char name) -> std::function<void()> {
    return [&, name] {
      fired.emplace_back(name, Clock::now() - start);
      if (name == 'l') later_fired.set_value();
    };
  };
  reactor.post([&] {
    start = reactor.now();  // what the deadlines count from
    deadlines.emplace(reactor, record);
    deadlines->sooner.expire_after(400ms);
    deadlines->sooner.expire_after(50ms);
    deadlines->later.expire_after(50ms);
    deadlines->later.expire_after(200ms);
    deadlines->cleared.expire_after(50ms);
    deadlines->cleared.clear();
  });
  bool later_in_time = later_fired.get_future().wait_for(5s) == std::future_status::ready;
  std::this_thread::sleep_for(250ms);  // past the sooner one's first setting too
  reactor.stop();                      // before anything the deadlines touch goes
  ASSERT_TRUE(later_in_time);

  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, 's');
  EXPECT_GE(fired[0].second, 50ms);
  EXPECT_EQ(fired[1].first, 'l');
  EXPECT_GE(fired[1].second, 200ms);
}

}  // namespace
}  // namespace korvelServe::runtime
