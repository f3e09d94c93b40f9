#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "server/runtime.h"

namespace korvelServe::runtime {
namespace {

namespace asio = boost::asio;

class RuntimeStop : public ::testing::TestWithParam<IoBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == IoBackend::io_uring && Reactor::best_backend() != IoBackend::io_uring)
      GTEST_SKIP() << "io_uring is not usable here";
  }
};

struct Everywhere {
  std::vector<asio::io_context*> contexts;
  std::vector<Reactor*> reactors;
};

// The runtime's contexts and reactors, each once, as the accepting thread hands them out.
Everywhere everywhere_in(IoRuntime& runtime, unsigned threads) {
  std::promise<Everywhere> handed;
  asio::post(runtime.accepting(), [&] {
    Everywhere all{{&runtime.accepting()}, {}};
    for (unsigned i = 0; i < threads; ++i) {
      all.contexts.push_back(&runtime.next());
      all.reactors.push_back(&runtime.next_reactor());
    }
    handed.set_value(all);
  });
  return handed.get_future().get();
}

// Work still held when the runtime goes that, as it goes, posts to every context and reactor: as a
// connection's going hands its budget's memory back on the first context, or grants another
// connection's ask on that one's thread.
class PostsAsItGoes {
 public:
  PostsAsItGoes(Everywhere everywhere, std::atomic_int& gone) : everywhere_(std::move(everywhere)), gone_(gone) {}
  ~PostsAsItGoes() {
    for (auto* context : everywhere_.contexts) asio::post(*context, [] {});
    for (auto* reactor : everywhere_.reactors) reactor->post([] {});
    ++gone_;
  }

 private:
  Everywhere everywhere_;
  std::atomic_int& gone_;
};

class HeldSocket final : public Reactor::Socket {
 public:
  HeldSocket(int fd, std::shared_ptr<PostsAsItGoes> held) : Socket(fd), held_(std::move(held)) {}
  void received(long) override {}
  void sent(long) override {}
  void peeked(long) override {}

 private:
  std::shared_ptr<PostsAsItGoes> held_;
};

// Whatever a context or a reactor holds at the end goes while every other one it may post to is
// still there, and none of it is kept.
TEST_P(RuntimeStop, WorkLeftAnywherePostsAnywhereAsItGoes) {
  constexpr unsigned kThreads = 3;
  auto runtime = std::make_unique<IoRuntime>(kThreads, GetParam());
  const Everywhere all = everywhere_in(*runtime, kThreads);
  std::atomic_int gone{0};
  std::vector<int> peers;
  for (Reactor* reactor : all.reactors) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    peers.push_back(pair[1]);
    auto socket = std::make_shared<HeldSocket>(pair[0], std::make_shared<PostsAsItGoes>(all, gone));
    std::promise<bool> attached;
    reactor->post([&] { attached.set_value(reactor->attach(socket)); });
    ASSERT_TRUE(attached.get_future().get());
  }
  runtime->stop();
  for (auto* context : all.contexts)
    asio::post(*context, [held = std::make_shared<PostsAsItGoes>(all, gone)] {});
  runtime.reset();
  EXPECT_EQ(gone.load(), static_cast<int>(all.contexts.size() + all.reactors.size()));
  for (int fd : peers) ::close(fd);
}

// What a caller frees once stop() returns (an acceptor, a site) is no longer in use on the
// runtime's own threads: stop waits for the handlers they run. The first context runs on the
// caller's thread, which run() returns to.
TEST_P(RuntimeStop, ReturnsOnceTheHandlersOnItsThreadsHaveEnded) {
  constexpr unsigned kThreads = 2;
  IoRuntime runtime(kThreads, GetParam());
  const Everywhere all = everywhere_in(runtime, kThreads);
  std::vector<asio::io_context*> threaded;
  for (auto* context : all.contexts)
    if (context != &runtime.first()) threaded.push_back(context);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic_int ended{0};
  std::vector<std::promise<void>> began(threaded.size());
  for (std::size_t i = 0; i < threaded.size(); ++i)
    asio::post(*threaded[i], [&, i] {
      began[i].set_value();
      released.wait();
      ++ended;
    });
  for (auto& one : began) one.get_future().wait();
  std::promise<int> ended_at_stop;
  std::thread stopping([&] {
    runtime.stop();
    ended_at_stop.set_value(ended.load());
  });
  auto stopped = ended_at_stop.get_future();
  // A stop that returns while the handlers still run is seen here; one that waits, as it must, is
  // let go on.
  stopped.wait_for(std::chrono::milliseconds(100));
  release.set_value();
  EXPECT_EQ(stopped.get(), static_cast<int>(threaded.size()));
  stopping.join();
}

INSTANTIATE_TEST_SUITE_P(Backends, RuntimeStop, ::testing::Values(IoBackend::io_uring, IoBackend::epoll),
                         [](const ::testing::TestParamInfo<IoBackend>& info) {
                           return info.param == IoBackend::io_uring ? "io_uring" : "epoll";
                         });

}  // namespace
}  // namespace korvelServe::runtime
