// Edge-triggered epoll: the reactor keeps what each edge announced (input, room, the peer's
// end) and tries an operation only while its edge stands; an operation that can go at once
// waits for the next pass of the loop, so that no completion runs inside the call asking it.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "server/reactor_backend.h"

namespace korvelServe::runtime {

class EpollBackend final : public ReactorBackend {
 public:
  explicit EpollBackend(Reactor& reactor) : reactor_(reactor) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
      std::error_code error(errno, std::system_category());
      close_descriptors();
      throw std::system_error(error, "epoll");
    }
  }
  ~EpollBackend() override { close_descriptors(); }

  bool attach(Reactor::Socket& socket) override {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &socket;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket.fd_, &event) == 0;
  }

  void receive(Reactor::Socket& socket) override { queue_if(socket, socket.readable_); }
  void peek(Reactor::Socket& socket) override { queue_if(socket, socket.readable_); }
  void send(Reactor::Socket& socket) override { queue_if(socket, socket.writable_); }

  void close(Reactor::Socket& socket) override {
    std::erase(ready_, &socket);
    // A close alone leaves the file in epoll's set while another descriptor of it is open (a
    // child between fork and exec holds them all), and its events would name a freed socket.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket.fd_, nullptr);
    ::close(socket.fd_);
    socket.fd_ = -1;
    reactor_.forget(socket);
  }

  void wake() override {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void wait(int timeout_ms) override {
    if (!ready_.empty()) timeout_ms = 0;
    int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
    event_count_ = n > 0 ? n : 0;
  }

  bool complete() override {
    bool woken = false;
    // Only what was ready before this pass: an operation asked during it waits for the next.
    std::vector<Reactor::Socket*> ready;
    ready.swap(ready_);
    for (Reactor::Socket* socket : ready) run(*socket);
    for (int i = 0; i < event_count_; ++i) {
      auto* socket = static_cast<Reactor::Socket*>(events_[i].data.ptr);
      if (socket == nullptr) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        woken = true;
        continue;
      }
      std::uint32_t events = events_[i].events;
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) socket->readable_ = true;
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) socket->input_ends_ = true;
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) socket->writable_ = true;
      run(*socket);
    }
    event_count_ = 0;
    return woken;
  }

  void drain() override {}

 private:
  void queue_if(Reactor::Socket& socket, bool edge_stands) {
    if (edge_stands) ready_.push_back(&socket);
  }

  void run(Reactor::Socket& socket) {
    if (socket.closed_) return;
    if (socket.sending_ && socket.writable_) {
      if (auto result = try_send(socket)) {
        socket.sending_ = false;
        socket.sent(*result);
        if (socket.closed_) return;
      }
    }
    if (socket.receiving_ && socket.readable_) {
      if (auto result = try_receive(socket)) {
        socket.receiving_ = false;
        socket.received(*result);
        if (socket.closed_) return;
      }
    }
    if (socket.peeking_ && socket.readable_) {
      if (auto result = try_peek(socket)) {
        socket.peeking_ = false;
        socket.peeked(*result);
      }
    }
  }

  // Nothing while the socket would block: its edge is spent until epoll announces the next.
  template <typename Call>
  static std::optional<long> attempt(bool& edge, Call call) {
    for (;;) {
      ssize_t n = call();
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (!would_block()) return -errno;
      edge = false;
      return std::nullopt;
    }
  }

  // A read short of what it asked for emptied the socket, unless the peer's end is announced:
  // then reads go on until it shows, since no further edge will come.
  static std::optional<long> try_receive(Reactor::Socket& socket) {
    auto result = attempt(socket.readable_,
                          [&] { return ::recv(socket.fd_, socket.receive_into_, socket.receive_size_, MSG_DONTWAIT); });
    if (result > 0 && static_cast<std::size_t>(*result) < socket.receive_size_ && !socket.input_ends_)
      socket.readable_ = false;
    return result;
  }

  static std::optional<long> try_peek(Reactor::Socket& socket) {
    char byte;
    return attempt(socket.readable_, [&] { return ::recv(socket.fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
  }

  static std::optional<long> try_send(Reactor::Socket& socket) {
    return attempt(socket.writable_,
                   [&] { return ::sendmsg(socket.fd_, &socket.send_message_, MSG_NOSIGNAL | MSG_DONTWAIT); });
  }

  static bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  void close_descriptors() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  Reactor& reactor_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: post() writes it when the queue was empty
  std::array<epoll_event, 128> events_{};
  int event_count_ = 0;
  std::vector<Reactor::Socket*> ready_;  // operations that can go without waiting for an edge
};

std::unique_ptr<ReactorBackend> make_epoll_backend(Reactor& reactor) { return std::make_unique<EpollBackend>(reactor); }

}  // namespace korvelServe::runtime
