// Threads for work that blocks (SDK calls, child processes), kept off the I/O threads. The
// pool grows on demand up to its bound, queues a bounded number of bodies beyond it, and lets
// threads that stayed idle for a while go.
//
// Bodies queue by lane, the user they answer and their family, and the lanes take turns, the one
// least recently served first. A family runs at most its at_once bodies at a time: the rest wait
// in the queue, not on a thread, so a family that works one at a time holds one thread however
// many of its bodies wait. A pool shared
// by users gives each at most a share of its threads and of its queue (shares.h), so that one
// user's load leaves another's bodies room to wait and threads to run on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "server/shares.h"

namespace korvelServe::runtime {

// The handlers' pool: threads enough for the handlers that wait on the SDK or a child at once;
// beyond them a request waits in the queue, and beyond that it is refused rather than left to
// pile up.
inline constexpr std::size_t kHandlerThreads = 128;
inline constexpr std::size_t kQueuedHandlers = 1024;

// Set once nobody waits for a body's result any more: a queued body so marked never runs.
using Abandoned = std::shared_ptr<const std::atomic_bool>;

// The families of bodies, each named for what its bodies share (the route table says why they
// share it); bodies of no family share nothing.
enum class FamilyId : unsigned { none, headset_session, lighting_registry, brisel_device, logon_task };

// Bodies that share something: at most at_once of them run at a time.
struct Family {
  static constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();
  FamilyId id = FamilyId::none;
  std::size_t at_once = kAnyNumber;
};

// Whose a body is: the user it answers, and its family.
struct Lane {
  unsigned user = 0;
  Family family;
};

// Whether the pool's threads and queue are shared by users, or all of them anyone's.
enum class Sharing { whole, by_user };

class BlockingPool {
 public:
  static constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds idle_exit = std::chrono::seconds(10),
                        std::size_t max_queued = kUnboundedQueue, Sharing sharing = Sharing::whole);
  ~BlockingPool();  // waits for every queued and running body
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False, and body dropped, when the lane's user has no room left in the queue even after its
  // abandoned bodies left it.
  bool submit(const Lane& lane, std::function<void()> body, Abandoned abandoned = {});
  bool spawn(std::function<void()> body, Abandoned abandoned = {}) {
    return submit({}, std::move(body), std::move(abandoned));
  }
  std::size_t thread_count() const;

 private:
  struct Queued {
    std::function<void()> body;
    Abandoned abandoned;
    bool is_abandoned() const { return abandoned && abandoned->load(); }
  };
  struct LaneKey {
    unsigned user;
    FamilyId family;
    auto operator<=>(const LaneKey&) const = default;
  };
  struct LaneQueue {
    std::size_t at_once;
    std::deque<Queued> queued = {};
    std::size_t running = 0;
    bool served = false;  // once: its place in the turns is then where it was last served
  };
  struct Load {
    std::size_t running = 0;
    std::size_t queued = 0;
  };
  struct Taken {
    LaneKey lane;
    Queued queued;
  };
  // Shared with the threads, so a thread that has just announced its end never touches a
  // destroyed pool.
  struct State {
    State(std::size_t threads_most, SharedTotal threads_shared, SharedTotal queue_shared,
          std::chrono::milliseconds idle)
        : max_threads(threads_most), thread_share(threads_shared), queue_share(queue_shared), idle_exit(idle) {}
    std::size_t max_threads;
    SharedTotal thread_share;
    SharedTotal queue_share;
    std::chrono::milliseconds idle_exit;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::map<LaneKey, LaneQueue> lanes;  // those with bodies queued or running
    std::deque<LaneKey> turns;           // the same lanes, in the order of their next turn
    std::map<unsigned, Load> users;      // those with bodies queued or running
    std::map<FamilyId, std::size_t> families_running;
    Load all;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t starting = 0;  // started, and not yet looking for a body
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);
  static bool may_run(const State& state, const LaneKey& key, const LaneQueue& lane);
  // The first body whose lane may run, taken out of its lane, which goes to the back of the turns
  // (as last served).
  static std::optional<Taken> take_next(State& state);
  static std::deque<LaneKey>::iterator first_served(State& state);
  static void finish(State& state, const LaneKey& lane);
  // Bodies that may run now, or more: each lane that may run counts what its family still may.
  static std::size_t runnable(const State& state);
  // Wakes a thread, or starts one, for what may run and no idle thread takes.
  static void offer(const std::shared_ptr<State>& state);
  static void drop_abandoned(State& state, unsigned user);
  static void dequeued(State& state, const LaneKey& lane);

  std::shared_ptr<State> state_;
};

// The pool the request handlers run on, shared by users; it lives until the process ends.
BlockingPool& blocking_pool();
// The pool lighting runs live on, for their whole length: never the handlers' pool, so runs
// cannot keep a request from being answered.
BlockingPool& lighting_pool();

}  // namespace korvelServe::runtime
