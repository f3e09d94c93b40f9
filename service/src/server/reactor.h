// An edge-triggered epoll loop on a thread of its own, under the HTTP/1.1 connections. Unlike
// Asio's reactor it tries no read the socket has not announced: after an answer the connection
// waits for the client's next request instead of first asking for it (and hearing EAGAIN),
// which is one system call less a request. Everything but post() runs on the reactor's thread.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvelServe::runtime {

class Reactor {
 public:
  using Clock = std::chrono::steady_clock;

  // A descriptor the reactor watches and owns until released.
  class Watched {
   public:
    virtual ~Watched() = default;
    // What epoll reported (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    virtual void on_events(std::uint32_t events) = 0;
  };

  // One deadline of a watched object; moving it later is free, only an earlier one re-arms.
  class Deadline {
   public:
    Deadline(Reactor& reactor, std::function<void()> expired) : reactor_(reactor), expired_(std::move(expired)) {}
    ~Deadline() { disarm(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void expire_at(Clock::time_point at);
    // Counted from the start of the reactor's current round (see now()).
    void expire_after(Clock::duration after) { expire_at(reactor_.now() + after); }
    // No deadline until the next expire_*.
    void clear() { at_ = Clock::time_point::max(); }

   private:
    friend class Reactor;
    void arm();
    void disarm();
    void fired(Clock::time_point now);

    Reactor& reactor_;
    std::function<void()> expired_;
    Clock::time_point at_ = Clock::time_point::max();
    std::optional<std::multimap<Clock::time_point, Deadline*>::iterator> armed_;
  };

  // Throws when the epoll or wake descriptor or the thread cannot be made.
  Reactor();
  ~Reactor();  // stops, then drops every watched object
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Runs task on the reactor's thread; safe from any thread. Tasks posted after stop() never run.
  void post(std::function<void()> task);
  // Ends the loop and waits for the thread; the watched objects stay until destruction.
  void stop();

  // Watches fd for input, output and the peer's end, edge-triggered; false if epoll refuses it.
  bool watch(int fd, std::shared_ptr<Watched> watched);
  // Drops the reactor's hold once the current round of events is done (the object may still be
  // among them); the owner closes the descriptor itself, which takes it out of epoll.
  void release(Watched& watched);
  // Runs task after the current round of events, before waiting again.
  void defer(std::function<void()> task);
  // When the current round of events began: one clock read a round, not one a deadline.
  Clock::time_point now() const { return now_; }

 private:
  void run();
  // False once stopping: the loop ends without running them.
  bool run_posted();
  void run_due(Clock::time_point now);
  void run_deferred();
  int wait_ms(Clock::time_point now) const;

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: post() writes it when the queue was empty
  Clock::time_point now_ = Clock::now();
  std::multimap<Clock::time_point, Deadline*> deadlines_;
  std::unordered_map<Watched*, std::shared_ptr<Watched>> watched_;
  std::vector<std::shared_ptr<Watched>> released_;
  std::vector<std::function<void()>> deferred_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  bool stopping_ = false;  // under posted_mutex_
  std::thread thread_;
};

}  // namespace korvelServe::runtime
