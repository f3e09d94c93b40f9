// A loop on a thread of its own that does the socket work of the HTTP/1.1 connections and runs
// their deadlines and the tasks posted to them. Its operations complete later, on its thread:
// through io_uring where the kernel allows it, so that a round of many connections' reads and
// writes costs one system call, else through edge-triggered epoll, where a read that returned
// less than it asked for is not tried again before the next edge. Everything but post() runs
// on the reactor's thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvelServe::runtime {

enum class IoBackend { io_uring, epoll };

class ReactorBackend;

class Reactor {
 public:
  using Clock = std::chrono::steady_clock;

  // A connected socket whose operations the reactor performs. At most one of each kind
  // (receive, peek, send) is outstanding at a time; each completes once, never inside the call
  // that asked for it, and not at all once the socket is closed.
  class Socket {
   public:
    explicit Socket(int fd) : fd_(fd) {}
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Bytes read; 0 at the peer's end; -errno.
    virtual void received(long result) = 0;
    // Bytes written (possibly fewer than asked); -errno.
    virtual void sent(long result) = 0;
    // Whether input is waiting, without taking it: 1 when some is, 0 at the peer's end, -errno.
    virtual void peeked(long result) = 0;

    int fd() const { return fd_; }

   private:
    friend class Reactor;
    friend class EpollBackend;
    friend class UringBackend;

    int fd_;
    bool closed_ = false;
    // What is outstanding, for the backend.
    char* receive_into_ = nullptr;
    std::size_t receive_size_ = 0;
    bool receiving_ = false;
    bool peeking_ = false;
    bool sending_ = false;
    msghdr send_message_{};
    int in_flight_ = 0;  // kernel operations not yet completed (io_uring)
    // What epoll last announced (edge-triggered): input not yet read, room for output, the end.
    bool readable_ = true;
    bool writable_ = true;
    bool input_ends_ = false;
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

  // Throws when the backend or the thread cannot be made.
  explicit Reactor(IoBackend backend);
  ~Reactor();  // stops, then drops every socket
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // io_uring where the kernel lets the reactor use it (its version, a sysctl or a seccomp
  // filter may not), else epoll.
  static IoBackend best_backend();
  IoBackend backend() const { return backend_; }

  // Runs task on the reactor's thread; safe from any thread. Tasks posted after stop() never run.
  void post(std::function<void()> task);
  // Ends the loop and waits for the thread; the sockets stay until destruction.
  void stop();
  // Stops, then lets every socket and every task not run go, the reactor staying: what they
  // hold may post to other reactors and contexts as it goes.
  void drop_sockets();

  // Takes the socket on, holding it until it is closed and nothing of it is outstanding;
  // false if the backend refuses it.
  bool attach(std::shared_ptr<Socket> socket);
  void receive(Socket& socket, std::span<char> into);
  // parts stay valid until sent().
  void send(Socket& socket, std::span<iovec> parts);
  void peek(Socket& socket);
  // Ends the socket's operations and closes its descriptor; nothing more completes for it.
  void close(Socket& socket);
  // When the current round of events began: one clock read a round, not one a deadline.
  Clock::time_point now() const { return now_; }

 private:
  friend class EpollBackend;
  friend class UringBackend;

  void run();
  // False once stopping: the loop ends without running them.
  bool run_posted();
  void run_due(Clock::time_point now);
  int wait_ms(Clock::time_point now) const;
  // Called by the backend once a closed socket has nothing outstanding.
  void forget(Socket& socket);

  IoBackend backend_;
  std::unique_ptr<ReactorBackend> io_;
  Clock::time_point now_ = Clock::now();
  std::multimap<Clock::time_point, Deadline*> deadlines_;
  std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
  std::vector<std::shared_ptr<Socket>> forgotten_;  // dropped once the round is done
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  bool stopping_ = false;  // under posted_mutex_
  std::thread thread_;
};

}  // namespace korvelServe::runtime
