/*
 * Implements the reactor's loop on its own thread, which makes the backend and then, each round,
 * waits, reports completions, runs posted tasks and runs due deadlines. Deadlines sit in a
 * multimap keyed by time, and each Deadline keeps the iterator of its entry so it can leave early.
 * Attached sockets are owned by sockets_ until the backend calls forget(); they then stay in
 * forgotten_ until the round ends. stop() sets stopping_ under posted_mutex_ and wakes the
 * backend, and the loop ends on the next wake.
 */
#include "server/reactor.h"

#include <unistd.h>

#include <climits>
#include <future>
#include <stdexcept>
#include <utility>

#include "server/reactor_backend.h"

namespace korvelServe::runtime {

// The backend sets fd_ to -1 once it has closed it, so this closes only a descriptor no backend
// took.
Reactor::Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Reactor::Deadline::expire_at(Clock::time_point at) {
  at_ = at;
  if (at_ == Clock::time_point::max()) return;
  // An entry armed earlier stays: when it fires, fired() finds now < at_ and arms again. Example:
  // armed for 5s and moved to 8s, it fires at 5s and is armed again for 8s.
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

IoBackend Reactor::best_backend() { return uring_backend_usable() ? IoBackend::io_uring : IoBackend::epoll; }

// The backend is made on the reactor's thread: an io_uring that only one thread submits to
// must be set up by that thread.
Reactor::Reactor(IoBackend backend) : backend_(backend) {
  // The promise carries the backend's exception back to the constructing thread, which joins the
  // finished thread and rethrows it.
  std::promise<void> made;
  auto ready = made.get_future();
  thread_ = std::thread([this, &made] {
    try {
      io_ = backend_ == IoBackend::io_uring ? make_uring_backend(*this) : make_epoll_backend(*this);
    } catch (...) {
      made.set_exception(std::current_exception());
      return;
    }
    made.set_value();
    run();
  });
  try {
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

// The sockets go before the deadlines they hold (member order).
Reactor::~Reactor() { stop(); }

void Reactor::post(std::function<void()> task) {
  bool was_empty;
  {
    std::lock_guard lock(posted_mutex_);
    if (stopping_) return;
    was_empty = posted_.empty();
    posted_.push_back(std::move(task));
    // Under the lock: the loop lets its backend go only after it has seen stopping_.
    if (was_empty) io_->wake();
  }
}

void Reactor::stop() {
  {
    std::lock_guard lock(posted_mutex_);
    // Only the first stop() wakes. The loop's run_posted() then sees stopping_ and returns false.
    if (!stopping_) io_->wake();
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void Reactor::drop_sockets() {
  stop();
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(posted_mutex_);
    posted.swap(posted_);
  }
  posted.clear();
  forgotten_.clear();
  // sockets_ is emptied before the sockets are destroyed, so their destructors find the member
  // already empty.
  std::exchange(sockets_, {}).clear();
}

bool Reactor::attach(std::shared_ptr<Socket> socket) {
  if (!io_->attach(*socket)) return false;
  Socket* key = socket.get();
  sockets_.emplace(key, std::move(socket));
  return true;
}

void Reactor::receive(Socket& socket, std::span<char> into) {
  if (socket.closed_) return;
  socket.receive_into_ = into.data();
  socket.receive_size_ = into.size();
  socket.receiving_ = true;
  io_->receive(socket);
}

void Reactor::send(Socket& socket, std::span<iovec> parts) {
  if (socket.closed_) return;
  socket.send_message_ = {};
  socket.send_message_.msg_iov = parts.data();
  socket.send_message_.msg_iovlen = parts.size();
  socket.sending_ = true;
  io_->send(socket);
}

void Reactor::peek(Socket& socket) {
  if (socket.closed_ || socket.peeking_) return;
  socket.peeking_ = true;
  io_->peek(socket);
}

void Reactor::close(Socket& socket) {
  if (socket.closed_) return;
  socket.closed_ = true;
  socket.receiving_ = socket.peeking_ = socket.sending_ = false;
  io_->close(socket);
}

void Reactor::forget(Socket& socket) {
  auto found = sockets_.find(&socket);
  if (found == sockets_.end()) return;
  forgotten_.push_back(std::move(found->second));
  sockets_.erase(found);
}

// A socket forgotten during a round stays until the round is over: completions of that
// round may still name it.
void Reactor::run() {
  for (;;) {
    io_->wait(wait_ms(Clock::now()));
    now_ = Clock::now();
    bool woken = io_->complete();
    // A wake ends the loop only when stopping; otherwise it just brings posted tasks.
    if (woken && !run_posted()) break;
    run_due(now_);
    forgotten_.clear();
  }
  std::vector<Socket*> open;
  for (auto& [key, socket] : sockets_) open.push_back(key);
  // The keys are copied first because close() may call forget(), which erases from sockets_ during
  // iteration.
  for (Socket* socket : open) close(*socket);
  // Lets the backend wait for operations the kernel still holds before it goes.
  io_->drain();
  io_.reset();
}

bool Reactor::run_posted() {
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
    // Cleared before fired(), so that arm() can store a new entry.
    due->armed_.reset();
    due->fired(now);
  }
}

int Reactor::wait_ms(Clock::time_point now) const {
  if (deadlines_.empty()) return -1;
  auto due = deadlines_.begin()->first;
  if (due <= now) return 0;
  // Rounded up so the wait never ends before the deadline (1.2 ms waits 2), then clamped to int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace korvelServe::runtime
