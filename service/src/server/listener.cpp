#include "server/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/http1_session.h"
#include "server/http2_session.h"
#include "server/tcp_connection.h"

namespace korvelServe::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// After a failure other than running out of descriptors, accepting again at once would spin.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
constexpr int kAcceptBatch = 64;

// Reads until the bytes either differ from the HTTP/2 client preface or hold all of it.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(asio::ip::tcp::socket socket, Accepted accepted, runtime::Reactor& reactor, const Site& site,
                   const Limits& limits)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        reactor_(reactor),
        site_(site),
        limits_(limits),
        accepted_(std::move(accepted)) {}

  void start() {
    deadline_.expires_after(limits_.request_head);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) {
        error_code ignored;
        self->socket_.close(ignored);
      }
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return;
      if (self->accepted_.received.empty()) self->accepted_.first_byte = std::chrono::steady_clock::now();
      self->accepted_.received.append(self->chunk_.data(), n);
      self->decide();
    });
  }

  void decide() {
    std::string_view received = accepted_.received;
    std::size_t compared = std::min(received.size(), kClientPreface.size());
    bool preface_so_far = received.substr(0, compared) == kClientPreface.substr(0, compared);
    if (preface_so_far && compared < kClientPreface.size()) return read();
    deadline_.cancel();
    if (preface_so_far)
      serve_http2(std::move(socket_), std::move(accepted_), site_, limits_);
    else
      serve_http1(std::move(socket_), std::move(accepted_), reactor_, site_, limits_);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  runtime::Reactor& reactor_;  // where the connection goes if it is HTTP/1.1
  const Site& site_;
  const Limits& limits_;
  std::array<char, 4096> chunk_{};
  Accepted accepted_;
};

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The budget asks to hand freed memory back as bytes come back to it, which is before the sessions
// that held them are gone: the allocator is told a moment later, once for every ask meanwhile.
class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  MemoryReturn(asio::any_io_executor executor, std::shared_ptr<runtime::Door> door)
      : executor_(std::move(executor)), door_(std::move(door)) {}

  // The timer lives in its own wait, so that none outlives the executor's context.
  void ask() {
    if (pending_.exchange(true)) return;
    door_->pass([&] {
      asio::post(executor_, [self = shared_from_this()] {
        auto timer = std::make_shared<asio::steady_timer>(self->executor_, kMemoryReturnDelay);
        timer->async_wait([self, timer](error_code) {
          self->pending_ = false;
          BodyBudget::return_freed_memory_to_system();
        });
      });
    });
  }

 private:
  static constexpr std::chrono::milliseconds kMemoryReturnDelay{100};
  asio::any_io_executor executor_;
  std::shared_ptr<runtime::Door> door_;
  std::atomic_bool pending_{false};
};

// Refused connections are closed on a connection thread, a batch at a time: the close of one whose
// client sent bytes resets it and takes both of its ends apart, most of what a refusal costs, and
// the accepting thread, which every client waits for, is spared it. At most kMostRefusedClosing
// descriptors wait so, for which the shares keep room; past that one is closed at once.
class Refusals {
 public:
  void refuse(int fd) {
    if (closing_->load() + batch_.size() >= kMostRefusedClosing) return (void)::close(fd);
    batch_.push_back(fd);
  }

  // The batch, to be closed on `context`; closed when the context ends without running it.
  void hand_over(asio::io_context& context) {
    if (batch_.empty()) return;
    asio::post(context, [batch = Batch(std::exchange(batch_, {}), closing_)]() mutable { batch.close(); });
  }

 private:
  class Batch {
   public:
    Batch(std::vector<int> fds, std::shared_ptr<std::atomic_size_t> closing)
        : fds_(std::move(fds)), closing_(std::move(closing)) {
      *closing_ += fds_.size();
    }
    Batch(Batch&&) noexcept = default;
    Batch& operator=(Batch&&) = delete;
    ~Batch() { close(); }
    void close() {
      for (int fd : fds_) ::close(fd);
      if (closing_) *closing_ -= fds_.size();
      fds_.clear();
    }

   private:
    std::vector<int> fds_;
    std::shared_ptr<std::atomic_size_t> closing_;
  };

  std::vector<int> batch_;
  std::shared_ptr<std::atomic_size_t> closing_ = std::make_shared<std::atomic_size_t>(0);
};

struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  AcceptLoop(asio::ip::tcp::acceptor& acceptor, runtime::IoRuntime& runtime, const Site& site, const Limits& limits,
             os::PeerUidLookup peer_uid, std::shared_ptr<BodyBudget> bodies)
      : acceptor(acceptor),
        protocol(acceptor.local_endpoint().protocol()),
        runtime(runtime),
        backoff(acceptor.get_executor()),
        site(site),
        limits(limits),
        peer_uid(std::move(peer_uid)),
        slots(std::make_shared<PeerSlots>(limits.connections)),
        bodies(bodies
                   ? std::move(bodies)
                   : body_budget_of(limits, [memory = std::make_shared<MemoryReturn>(
                                                 runtime.first().get_executor(), runtime.door())] { memory->ask(); })),
        reserve(open_reserve()) {}
  ~AcceptLoop() {
    if (reserve >= 0) ::close(reserve);
  }

  // Waits for the next connection only once none is left waiting: the acceptor's readiness is told
  // by its edges, and an edge the taking before it consumed would never come again.
  void accept() {
    acceptor.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->after_failure();
      self->take_waiting();
    });
  }

  // The connections already waiting are taken a batch a turn, the refused ones handed over at its
  // end; a full batch leaves more waiting, for the next turn.
  void take_waiting() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      const int error = errno;
      if (gone_before_taken(error)) continue;
      // Out of descriptors, the accept fails whether or not a connection waits: one that waits is
      // taken with the reserved descriptor and closed, so the queue keeps moving, and with none
      // waiting the loop waits for the next, rather than failing again at once.
      const int left = error == EMFILE || error == ENFILE ? shed_one() : error;
      if (left == 0 || gone_before_taken(left)) continue;
      refusals.hand_over(runtime.next());
      if (left == EAGAIN || left == EWOULDBLOCK) return accept();
      return after_failure();
    }
    refusals.hand_over(runtime.next());
    asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->take_waiting(); });
  }

  // A connection whose client reset it while it waited, or one the network failed: the next is
  // taken as if nothing happened.
  static bool gone_before_taken(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
           error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
           error == ENETUNREACH;
  }

  // A peer past its share is refused as the bare descriptor it was taken as: its connection holds
  // no descriptor for long, and costs no connection thread's reactor a registration and its
  // removal.
  void admit(int fd) {
    auto connection = connection_of(fd);
    Peer peer = peer_of(connection ? peer_uid(*connection) : std::nullopt);
    Accepted accepted;
    accepted.own_user = !peer.other;
    accepted.slot = slots->take(peer);
    if (!accepted.slot) return refusals.refuse(fd);
    auto context = runtime.next_shared();
    asio::ip::tcp::socket socket(*context);
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) return (void)::close(fd);
    accepted.bodies = bodies->open(peer.user, peer.other);
    accepted.user = peer.user;
    accepted.door = runtime.door();
    accepted.context = std::move(context);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::make_shared<ProtocolDetector>(std::move(socket), std::move(accepted), runtime.next_reactor(), site, limits)
        ->start();
  }

  // A failed accept ends nothing but that attempt.
  void after_failure() {
    if (!acceptor.is_open()) return;
    backoff.expires_after(kAcceptBackoff);
    backoff.async_wait([self = shared_from_this()](error_code) { self->take_waiting(); });
  }

  // The error of the accept made with the reserved descriptor's room; 0 when it took one.
  int shed_one() {
    if (reserve >= 0) ::close(reserve);
    int taken = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int error = taken >= 0 ? 0 : errno;
    if (taken >= 0) ::close(taken);
    reserve = open_reserve();
    return error;
  }

  asio::ip::tcp::acceptor& acceptor;
  asio::ip::tcp protocol;
  runtime::IoRuntime& runtime;
  asio::steady_timer backoff;
  const Site& site;
  const Limits& limits;
  os::PeerUidLookup peer_uid;
  std::shared_ptr<PeerSlots> slots;
  std::shared_ptr<BodyBudget> bodies;
  Refusals refusals;
  int reserve;  // a descriptor kept free for when the others run out
};

}  // namespace

void start_accepting(asio::ip::tcp::acceptor& acceptor, runtime::IoRuntime& runtime, const Site& site,
                     const Limits& limits, os::PeerUidLookup peer_uid, std::shared_ptr<BodyBudget> bodies) {
  // The accepting thread runs already: the loop starts there, so that only it uses the acceptor.
  // It takes what waits before it waits: the acceptor's edges before it began are gone.
  auto loop = std::make_shared<AcceptLoop>(acceptor, runtime, site, limits, std::move(peer_uid), std::move(bodies));
  asio::post(acceptor.get_executor(), [loop] {
    os::open_sock_diag_for_thread();
    error_code ignored;
    loop->acceptor.native_non_blocking(true, ignored);
    loop->take_waiting();
  });
}

std::shared_ptr<BodyBudget> body_budget_of(const Limits& limits, std::function<void()> return_freed_memory) {
  return std::make_shared<BodyBudget>(BodyBudget::Shape{limits.process_body_bytes, limits.connection_body_bytes(),
                                                        Limits::connection_floor() + kConnectionMemoryFloor},
                                      std::move(return_freed_memory));
}

}  // namespace korvelServe::http
