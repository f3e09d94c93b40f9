// The door other threads bring work through: open it lets them in, shut it keeps them out, and
// shutting waits for whoever is already inside, however the threads interleave.
#include "server/door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace korvelServe::runtime {
namespace {

TEST(Door, LetsWorkInWhileOpenAndNoneOnceShut) {
  Door door;
  int brought = 0;
  door.pass([&] {
    ++brought;
    door.pass([&] { ++brought; });  // from within, as a grant that answers at once does
  });
  EXPECT_EQ(brought, 2);
  door.shut();
  door.pass([&] { ++brought; });
  EXPECT_EQ(brought, 2);
  door.shut();  // a second shut finds nobody inside
}

TEST(Door, ShuttingWaitsForWhoeverIsInside) {
  Door door;
  std::promise<void> inside, release;
  std::atomic_bool bringing_ended{false};
  std::jthread bringer([&] {
    door.pass([&] {
      inside.set_value();
      release.get_future().wait();
      bringing_ended = true;
    });
  });
  inside.get_future().wait();

  std::atomic_bool shut_returned{false};
  std::promise<bool> ended_when_shut;
  std::jthread shutter([&] {
    door.shut();
    shut_returned = true;
    ended_when_shut.set_value(bringing_ended.load());
  });
  // Once a pass finds the door shut, the shutter is waiting for the bringer, who is still inside.
  bool kept_out = false;
  while (!kept_out) {
    kept_out = true;
    door.pass([&] { kept_out = false; });
    std::this_thread::yield();
  }
  EXPECT_FALSE(shut_returned.load());
  release.set_value();
  EXPECT_TRUE(ended_when_shut.get_future().get());
}

}  // namespace
}  // namespace korvelServe::runtime
