#include "server/reactor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace korvelServe::runtime {

void Reactor::Deadline::expire_at(Clock::time_point at) {
  at_ = at;
  if (at_ == Clock::time_point::max()) return;
  if (armed_ && (*armed_)->first <= at_) return;
  disarm();
  arm();
}

void Reactor::Deadline::arm() { armed_ = reactor_.deadlines_.emplace(at_, this); }

void Reactor::Deadline::disarm() {
  if (!armed_) return;
  reactor_.deadlines_.erase(*armed_);
  armed_.reset();
}

// Armed earlier than the deadline now is, it arms again for the real one.
void Reactor::Deadline::fired(Clock::time_point now) {
  if (now >= at_) return expired_();
  if (at_ != Clock::time_point::max()) arm();
}

Reactor::Reactor() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
    std::error_code error(errno, std::system_category());
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(error, "reactor");
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::close(epoll_);
    ::close(wake_);
    throw;
  }
}

Reactor::~Reactor() {
  stop();
  watched_.clear();
  released_.clear();
  ::close(epoll_);
  ::close(wake_);
}

void Reactor::post(std::function<void()> task) {
  bool was_empty;
  {
    std::lock_guard lock(posted_mutex_);
    if (stopping_) return;
    was_empty = posted_.empty();
    posted_.push_back(std::move(task));
  }
  std::uint64_t one = 1;
  if (was_empty) (void)!::write(wake_, &one, sizeof one);
}

void Reactor::stop() {
  {
    std::lock_guard lock(posted_mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool Reactor::watch(int fd, std::shared_ptr<Watched> watched) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = watched.get();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  Watched* key = watched.get();
  watched_.emplace(key, std::move(watched));
  return true;
}

void Reactor::release(Watched& watched) {
  auto found = watched_.find(&watched);
  if (found == watched_.end()) return;
  released_.push_back(std::move(found->second));
  watched_.erase(found);
}

void Reactor::defer(std::function<void()> task) { deferred_.push_back(std::move(task)); }

void Reactor::run() {
  std::array<epoll_event, 128> events;
  for (;;) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms(Clock::now()));
    now_ = Clock::now();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr)
        woken = true;
      else
        static_cast<Watched*>(events[i].data.ptr)->on_events(events[i].events);
    }
    if (woken && !run_posted()) return;
    run_due(now_);
    run_deferred();
    released_.clear();
  }
}

// The wake is read before the queue is taken, so a task posted after that writes it again.
bool Reactor::run_posted() {
  std::uint64_t count;
  (void)!::read(wake_, &count, sizeof count);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(posted_mutex_);
    if (stopping_) return false;
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
  return true;
}

void Reactor::run_due(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Deadline* due = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    due->armed_.reset();
    due->fired(now);
  }
}

// Only the tasks deferred before this round began: one that defers again waits for the next.
void Reactor::run_deferred() {
  if (deferred_.empty()) return;
  std::vector<std::function<void()>> tasks;
  tasks.swap(deferred_);
  for (auto& task : tasks) task();
}

int Reactor::wait_ms(Clock::time_point now) const {
  if (!deferred_.empty()) return 0;
  if (deadlines_.empty()) return -1;
  auto due = deadlines_.begin()->first;
  if (due <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace korvelServe::runtime
