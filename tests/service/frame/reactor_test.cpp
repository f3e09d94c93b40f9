#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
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

class Reactors : public ::testing::TestWithParam<IoBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == IoBackend::io_uring && Reactor::best_backend() != IoBackend::io_uring)
      GTEST_SKIP() << "io_uring is not usable here";
  }
};

TEST_P(Reactors, RunsTasksPostedFromOtherThreadsOnItsThreadEachThreadsInOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 500;
  Reactor reactor(GetParam());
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
TEST_P(Reactors, DeadlinesFireAtTheirLastSettingInTheirOrder) {
  Reactor reactor(GetParam());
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

// A connected loopback TCP pair: the reactor's end and the test's.
struct Pair {
  Pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ours = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    timeval timeout{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Pair() { ::close(peer); }
  int ours = -1;  // handed to the reactor's socket, which closes it
  int peer = -1;
};

// Records what completes, on the reactor's thread; `asking` is set while a call asks.
class Recorder : public Reactor::Socket {
 public:
  using Socket::Socket;
  void received(long result) override { note('r', result); }
  void sent(long result) override { note('s', result); }
  void peeked(long result) override { note('p', result); }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<char, long>> seen;
  bool asking = false;
  bool completed_inside_a_call = false;
  std::array<char, 64> input{};

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return seen.size() >= count; });
  }

 private:
  void note(char what, long result) {
    std::lock_guard lock(mutex);
    completed_inside_a_call = completed_inside_a_call || asking;
    seen.emplace_back(what, result);
    changed.notify_all();
  }
};

// Runs task on the reactor's thread and waits for it.
void on_reactor(Reactor& reactor, const std::function<void()>& task) {
  std::promise<void> done;
  reactor.post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// A peek leaves the input for the receive after it; a send arrives whole; the peer's end reads
// as 0; nothing completes inside the call that asks, even with the input already there.
TEST_P(Reactors, ReceivesPeeksAndSendsCompleteLaterInTheirOrder) {
  Reactor reactor(GetParam());
  Pair pair;
  auto socket = std::make_shared<Recorder>(pair.ours);
  ASSERT_EQ(::send(pair.peer, "hello", 5, 0), 5);
  std::string reply = "world";
  iovec part{reply.data(), reply.size()};
  auto ask = [&](const std::function<void()>& call) {
    on_reactor(reactor, [&] {
      socket->asking = true;
      call();
      socket->asking = false;
    });
  };
  ask([&] {
    ASSERT_TRUE(reactor.attach(socket));
    reactor.peek(*socket);
  });
  ASSERT_TRUE(socket->wait_for(1));
  ask([&] { reactor.receive(*socket, socket->input); });
  ASSERT_TRUE(socket->wait_for(2));
  ask([&] { reactor.send(*socket, std::span(&part, 1)); });
  ASSERT_TRUE(socket->wait_for(3));
  char heard[8] = {};
  EXPECT_EQ(::recv(pair.peer, heard, sizeof heard, 0), 5);
  EXPECT_EQ(std::string_view(heard, 5), "world");
  ::shutdown(pair.peer, SHUT_WR);
  ask([&] { reactor.receive(*socket, socket->input); });
  ASSERT_TRUE(socket->wait_for(4));
  reactor.stop();

  std::vector<std::pair<char, long>> expected = {{'p', 1}, {'r', 5}, {'s', 5}, {'r', 0}};
  EXPECT_EQ(socket->seen, expected);
  EXPECT_EQ(std::string_view(socket->input.data(), 5), "hello");
  EXPECT_FALSE(socket->completed_inside_a_call);
}

// Closing a socket whose receive and peek are still waiting: neither completes, the peer hears
// the end, and the reactor lets the socket go.
TEST_P(Reactors, AClosedSocketHearsNothingMoreAndIsLetGo) {
  Reactor reactor(GetParam());
  Pair pair;
  auto socket = std::make_shared<Recorder>(pair.ours);
  on_reactor(reactor, [&] {
    ASSERT_TRUE(reactor.attach(socket));
    reactor.peek(*socket);
    reactor.receive(*socket, socket->input);
  });
  on_reactor(reactor, [&] { reactor.close(*socket); });
  char byte;
  EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), 0);
  (void)!::send(pair.peer, "late", 4, MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  on_reactor(reactor, [] {});
  on_reactor(reactor, [] {});  // the round that let it go is over
  EXPECT_EQ(socket.use_count(), 1) << "the reactor still holds the closed socket";
  EXPECT_TRUE(socket->seen.empty());
  reactor.stop();
}

// A socket closed in the round that asked a send and a receive of it: its descriptor's number
// is not free for another connection (as an accept on another thread would take it) while they
// may still run, so neither lands on that connection.
TEST_P(Reactors, AClosedSocketsOperationsNeverReachTheConnectionTakingItsNumber) {
  Reactor reactor(GetParam());
  Pair first;
  Pair second;
  auto closing = std::make_shared<Recorder>(first.ours);
  std::shared_ptr<Recorder> next;
  std::string secret = "secret";
  iovec part{secret.data(), secret.size()};
  on_reactor(reactor, [&] {
    ASSERT_TRUE(reactor.attach(closing));
    int number = closing->fd();
    reactor.send(*closing, std::span(&part, 1));
    reactor.receive(*closing, closing->input);
    reactor.close(*closing);
    next = std::make_shared<Recorder>(::fcntl(second.ours, F_DUPFD, number));  // the lowest free number
    ::close(second.ours);
    ASSERT_TRUE(reactor.attach(next));
    reactor.receive(*next, next->input);
  });
  ASSERT_EQ(::send(second.peer, "hello", 5, 0), 5);
  EXPECT_TRUE(next->wait_for(1)) << "the closed socket's receive took the input";
  timeval brief{0, 300'000};
  ::setsockopt(second.peer, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char heard[16] = {};
  long n = ::recv(second.peer, heard, sizeof heard, 0);
  reactor.stop();
  EXPECT_LE(n, 0) << "the closed socket's send went to another connection: " << std::string_view(heard, n > 0 ? n : 0);
  EXPECT_EQ(next->seen, (std::vector<std::pair<char, long>>{{'r', 5}}));
}

// A descriptor another process still holds (a child between fork and exec holds them all)
// keeps its file in epoll's set after the reactor closes its own: the peer's next bytes must not
// name the socket the reactor has let go.
TEST_P(Reactors, AClosedSocketWhoseDescriptorIsHeldElsewhereHearsNothingMore) {
  Reactor reactor(GetParam());
  Pair pair;
  auto socket = std::make_shared<Recorder>(pair.ours);
  std::weak_ptr<Recorder> watched = socket;
  const int held = ::dup(pair.ours);
  on_reactor(reactor, [&] {
    ASSERT_TRUE(reactor.attach(socket));
    reactor.receive(*socket, socket->input);
    reactor.close(*socket);
  });
  socket.reset();
  on_reactor(reactor, [] {});
  on_reactor(reactor, [] {});  // the round that let it go is over
  EXPECT_TRUE(watched.expired()) << "the reactor still holds the closed socket";
  watched.reset();  // the socket's memory goes with its last weak reference
  ASSERT_EQ(::send(pair.peer, "late", 4, MSG_NOSIGNAL), 4);
  ::shutdown(pair.peer, SHUT_WR);
  std::this_thread::sleep_for(100ms);
  on_reactor(reactor, [] {});
  on_reactor(reactor, [] {});
  reactor.stop();
  ::close(held);
}

INSTANTIATE_TEST_SUITE_P(Backends, Reactors, ::testing::Values(IoBackend::io_uring, IoBackend::epoll),
                         [](const ::testing::TestParamInfo<IoBackend>& info) {
                           return info.param == IoBackend::io_uring ? "io_uring" : "epoll";
                         });

}  // namespace
}  // namespace korvelServe::runtime
