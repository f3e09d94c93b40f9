/*
 * Runs blocking bodies on detached threads that share one State with the pool object under one
 * mutex. submit queues a body in its lane and calls offer, which wakes an idle thread or starts a
 * new one when more bodies may run than idle or starting threads can take. Each thread loops in
 * work: take_next picks the first lane in turns that the family and user limits let run, the body
 * runs outside the lock, and finish gives back its counts. Threads idle past idle_exit leave, and
 * the last one out signals drained.
 */
#include "server/blocking_pool.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

namespace korvelServe::runtime {

namespace {

constexpr std::size_t kLightingThreads = 256;

SharedTotal share_of(std::size_t total, Sharing sharing) {
  return sharing == Sharing::by_user ? SharedTotal::shared(total) : SharedTotal::whole(total);
}

}  // namespace

// A pool of zero threads is raised to one, so that some thread can always run a body.
BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t max_queued,
                           Sharing sharing)
    : state_(std::make_shared<State>(std::max<std::size_t>(max_threads, 1),
                                     share_of(std::max<std::size_t>(max_threads, 1), sharing),
                                     share_of(max_queued, sharing), idle_exit)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  // Threads keep taking bodies after stopping is set and leave only when take_next finds none, so
  // this waits for queued bodies as well as running ones.
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

bool BlockingPool::may_run(const State& state, const LaneKey& key, const LaneQueue& lane) {
  const auto family = state.families_running.find(key.family);
  if (family != state.families_running.end() && family->second >= lane.at_once) return false;
  const auto user = state.users.find(key.user);
  return state.thread_share.room_for(user == state.users.end() ? 0 : user->second.running, state.all.running);
}

// Lanes never served come first, in the order they came; then those served, the least recently
// served first.
std::deque<BlockingPool::LaneKey>::iterator BlockingPool::first_served(State& state) {
  // Used as the insertion point of a new lane, which lands after every never-served lane and
  // before all served ones.
  return std::find_if(state.turns.begin(), state.turns.end(),
                      [&](const LaneKey& key) { return state.lanes.at(key).served; });
}

void BlockingPool::dequeued(State& state, const LaneKey& lane) {
  --state.users[lane.user].queued;
  --state.all.queued;
}

// A lane keeps its place while its bodies run, even with none queued, so one that arrives
// meanwhile goes before it.
std::optional<BlockingPool::Taken> BlockingPool::take_next(State& state) {
  for (auto turn = state.turns.begin(); turn != state.turns.end();) {
    const LaneKey key = *turn;
    LaneQueue& lane = state.lanes.at(key);
    // Abandoned bodies are dropped here only from the front of the lane, as they come up.
    while (!lane.queued.empty() && lane.queued.front().is_abandoned()) {
      lane.queued.pop_front();
      dequeued(state, key);
    }
    // A lane with nothing queued and nothing running is removed here, including one that
    // drop_abandoned emptied.
    if (lane.queued.empty() && lane.running == 0) {
      state.lanes.erase(key);
      turn = state.turns.erase(turn);
      continue;
    }
    if (lane.queued.empty() || !may_run(state, key, lane)) {
      ++turn;
      continue;
    }
    Taken taken{key, std::move(lane.queued.front())};
    lane.queued.pop_front();
    dequeued(state, key);
    ++lane.running;
    lane.served = true;
    ++state.users[key.user].running;
    ++state.families_running[key.family];
    ++state.all.running;
    state.turns.erase(turn);
    state.turns.push_back(key);
    return taken;
  }
  return std::nullopt;
}

void BlockingPool::finish(State& state, const LaneKey& lane) {
  --state.all.running;
  if (auto family = state.families_running.find(lane.family); --family->second == 0)
    state.families_running.erase(family);
  // A user's entry goes only once it has nothing running and nothing queued, the same rule submit
  // keeps.
  if (auto user = state.users.find(lane.user); --user->second.running == 0 && user->second.queued == 0)
    state.users.erase(user);
  auto queue = state.lanes.find(lane);
  if (--queue->second.running > 0 || !queue->second.queued.empty()) return;
  state.lanes.erase(queue);
  state.turns.erase(std::find(state.turns.begin(), state.turns.end(), lane));
}

std::size_t BlockingPool::runnable(const State& state) {
  std::size_t count = 0;
  for (const LaneKey& key : state.turns) {
    const LaneQueue& lane = state.lanes.at(key);
    if (!may_run(state, key, lane)) continue;
    const auto family = state.families_running.find(key.family);
    const std::size_t family_room =
        lane.at_once - (family == state.families_running.end() ? 0 : std::min(family->second, lane.at_once));
    count += std::min(lane.queued.size(), family_room);
  }
  return count;
}

void BlockingPool::offer(const std::shared_ptr<State>& state) {
  const std::size_t waiting = runnable(*state);
  if (waiting == 0) return;
  // Starting threads count as takers along with idle ones, so a thread that has been started but
  // is not yet in take_next does not cause another to start.
  if (state->idle + state->starting >= waiting || state->threads >= state->max_threads) return state->wake.notify_one();
  ++state->threads;
  ++state->starting;
  try {
    std::thread([state] { work(state); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the body waits in the queue for a running thread.
    --state->threads;
    --state->starting;
    std::fprintf(stderr, "blocking pool cannot start a thread: %s\n", e.what());
  }
}

void BlockingPool::drop_abandoned(State& state, unsigned user) {
  // Lanes are ordered by user first, and FamilyId{} is the lowest family, so this loop visits
  // exactly this user's lanes.
  for (auto lane = state.lanes.lower_bound({user, FamilyId{}}); lane != state.lanes.end() && lane->first.user == user;
       ++lane)
    std::erase_if(lane->second.queued, [&](const Queued& queued) {
      if (!queued.is_abandoned()) return false;
      dequeued(state, lane->first);
      return true;
    });
  // A lane left empty goes at its next turn.
}

bool BlockingPool::submit(const Lane& lane, std::function<void()> body, Abandoned abandoned) {
  std::lock_guard lock(state_->mutex);
  State& state = *state_;
  Load& user = state.users[lane.user];
  if (!state.queue_share.room_for(user.queued, state.all.queued)) {
    drop_abandoned(state, lane.user);
    if (!state.queue_share.room_for(user.queued, state.all.queued)) {
      // users[lane.user] above created the entry if it was absent; it is removed on refusal so
      // that users holds only users with bodies.
      if (user.queued == 0 && user.running == 0) state.users.erase(lane.user);
      return false;
    }
  }
  const LaneKey key{lane.user, lane.family.id};
  // An existing lane keeps its at_once; a new one enters the turns ahead of every served lane.
  auto [queue, added] = state.lanes.try_emplace(key, LaneQueue{lane.family.at_once});
  if (added) state.turns.insert(first_served(state), key);
  queue->second.queued.push_back({std::move(body), std::move(abandoned)});
  ++user.queued;
  ++state.all.queued;
  offer(state_);
  return true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  --state->starting;
  for (;;) {
    if (auto taken = take_next(*state)) {
      // Offered before the body runs, so another thread can take whatever else may run meanwhile.
      offer(state);
      lock.unlock();
      try {
        taken->queued.body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "blocking body failed: %s\n", e.what());
      }
      // Destroys the body and what it captured before the lock is taken again.
      taken->queued = {};
      lock.lock();
      finish(*state, taken->lane);
      continue;
    }
    // What waits now runs once a running body ends, on that body's thread.
    if (state->stopping) break;
    ++state->idle;
    bool woken = state->wake.wait_for(lock, state->idle_exit, [&] { return runnable(*state) > 0 || state->stopping; });
    --state->idle;
    // wait_for returns false only on a timeout with nothing runnable and no stop, and then the
    // thread leaves.
    if (!woken) break;
  }
  if (--state->threads == 0) state->drained.notify_all();
}

BlockingPool& blocking_pool() {
  // Never deleted, so its destructor never runs at process exit.
  static auto* pool = new BlockingPool(kHandlerThreads, std::chrono::seconds(10), kQueuedHandlers, Sharing::by_user);
  return *pool;
}

BlockingPool& lighting_pool() {
  static auto* pool = new BlockingPool(kLightingThreads);
  return *pool;
}

}  // namespace korvelServe::runtime
