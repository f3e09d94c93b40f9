// io_uring: every operation asked during a round is handed to the kernel with the wait that
// ends the round, and the round's completions come back together, so a loop serving many
// connections makes one system call where epoll makes one an operation. The ring is submitted
// to by its reactor's thread only, and the kernel's part of the work runs when that thread
// waits (no interrupting it meanwhile).
#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "server/reactor_backend.h"

namespace korvelServe::runtime {

namespace {

// A full queue is submitted early; completions past the ring wait in the kernel (NODROP).
constexpr unsigned kRingEntries = 1024;
constexpr std::uint64_t kWakeTag = 0;
enum Operation : std::uint64_t { receive_op = 1, send_op = 2, peek_op = 3 };
constexpr std::uint64_t kOperationBits = 3;
// The drain at the end waits this long at most for the kernel to give back what a closed
// socket still had outstanding.
constexpr long long kDrainNanoseconds = 1'000'000'000;

// From the fewest interruptions to what older kernels know; each a kernel refuses is EINVAL.
constexpr unsigned kSetupFlags[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN,
                                    0};

int set_up(io_uring& ring, unsigned entries) {
  int result = -EINVAL;
  for (unsigned flags : kSetupFlags) {
    io_uring_params params{};
    params.flags = flags;
    result = io_uring_queue_init_params(entries, &ring, &params);
    if (result != -EINVAL) break;
  }
  if (result < 0) return result;
  // Waiting with a timeout and keeping completions that overflow the queue.
  constexpr unsigned kNeeded = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
  if ((ring.features & kNeeded) != kNeeded) {
    io_uring_queue_exit(&ring);
    return -ENOTSUP;
  }
  return 0;
}

bool operations_supported(io_uring& ring) {
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  if (probe == nullptr) return false;
  bool all = true;
  for (int op : {IORING_OP_RECV, IORING_OP_SENDMSG, IORING_OP_READ}) all = all && io_uring_opcode_supported(probe, op);
  io_uring_free_probe(probe);
  return all;
}

}  // namespace

class UringBackend final : public ReactorBackend {
 public:
  explicit UringBackend(Reactor& reactor) : reactor_(reactor) {
    if (int result = set_up(ring_, kRingEntries); result < 0)
      throw std::system_error(-result, std::system_category(), "io_uring");
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
      std::error_code error(errno, std::system_category());
      io_uring_queue_exit(&ring_);
      throw std::system_error(error, "eventfd");
    }
    arm_wake();
  }
  ~UringBackend() override {
    io_uring_queue_exit(&ring_);
    ::close(wake_);
  }

  bool attach(Reactor::Socket&) override { return true; }

  void receive(Reactor::Socket& socket) override {
    io_uring_sqe* sqe = next_sqe();
    io_uring_prep_recv(sqe, socket.fd_, socket.receive_into_, socket.receive_size_, 0);
    issue(sqe, socket, receive_op);
  }

  void send(Reactor::Socket& socket) override {
    io_uring_sqe* sqe = next_sqe();
    io_uring_prep_sendmsg(sqe, socket.fd_, &socket.send_message_, MSG_NOSIGNAL);
    issue(sqe, socket, send_op);
  }

  void peek(Reactor::Socket& socket) override {
    io_uring_sqe* sqe = next_sqe();
    io_uring_prep_recv(sqe, socket.fd_, &peeked_byte_, 1, MSG_PEEK);
    issue(sqe, socket, peek_op);
  }

  // Shutting both ways ends every operation the kernel still holds for the socket (a receive
  // hears the end, a send fails), which closing the descriptor alone would not: the ring keeps
  // the socket open until they end. The descriptor itself stays until the last of them is
  // over: one still queued is bound to the number only when submitted, and a number closed
  // before that could by then be another connection's.
  void close(Reactor::Socket& socket) override {
    ::shutdown(socket.fd_, SHUT_RDWR);
    if (socket.in_flight_ == 0) let_go(socket);
  }

  void wake() override {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void wait(int timeout_ms) override {
    if (timeout_ms < 0) {
      io_uring_submit_and_wait(&ring_, 1);
      return;
    }
    __kernel_timespec timeout{timeout_ms / 1000, static_cast<long long>(timeout_ms % 1000) * 1'000'000};
    io_uring_cqe* cqe = nullptr;
    io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
  }

  bool complete() override {
    bool woken = false;
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      if (cqe->user_data == kWakeTag)
        woken = true;
      else
        report(cqe->user_data, cqe->res);
    }
    io_uring_cq_advance(&ring_, seen);
    if (woken) arm_wake();
    return woken;
  }

  void drain() override {
    __kernel_timespec timeout{0, kDrainNanoseconds};
    while (outstanding_ > 0) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr) < 0) return;
      complete();
    }
  }

 private:
  io_uring_sqe* next_sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void issue(io_uring_sqe* sqe, Reactor::Socket& socket, Operation op) {
    io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uint64_t>(&socket) | op);
    ++socket.in_flight_;
    ++outstanding_;
  }

  void let_go(Reactor::Socket& socket) {
    ::close(socket.fd_);
    socket.fd_ = -1;
    reactor_.forget(socket);
  }

  void arm_wake() {
    io_uring_sqe* sqe = next_sqe();
    io_uring_prep_read(sqe, wake_, &wake_count_, sizeof wake_count_, 0);
    io_uring_sqe_set_data64(sqe, kWakeTag);
  }

  void report(std::uint64_t tag, int result) {
    auto* socket = reinterpret_cast<Reactor::Socket*>(tag & ~kOperationBits);
    --outstanding_;
    --socket->in_flight_;
    if (socket->closed_) {
      if (socket->in_flight_ == 0) let_go(*socket);
      return;
    }
    switch (static_cast<Operation>(tag & kOperationBits)) {
      case receive_op:
        socket->receiving_ = false;
        return socket->received(result);
      case send_op:
        socket->sending_ = false;
        return socket->sent(result);
      case peek_op:
        socket->peeking_ = false;
        return socket->peeked(result);
    }
  }

  Reactor& reactor_;
  io_uring ring_{};
  int wake_ = -1;  // an eventfd: post() writes it when the queue was empty
  std::uint64_t wake_count_ = 0;
  char peeked_byte_ = 0;  // where peeks land; never read
  long outstanding_ = 0;
};

std::unique_ptr<ReactorBackend> make_uring_backend(Reactor& reactor) { return std::make_unique<UringBackend>(reactor); }

// Tried on a thread of its own: when a ring goes, the kernel interrupts every thread that
// used it (a blocking call there fails with EINTR), and the caller's thread may be one that
// blocks with a timeout.
bool uring_backend_usable() {
  static const bool usable = [] {
    bool supported = false;
    std::thread([&supported] {
      io_uring ring{};
      if (set_up(ring, kRingEntries) < 0) return;
      supported = operations_supported(ring);
      io_uring_queue_exit(&ring);
    }).join();
    return supported;
  }();
  return usable;
}

}  // namespace korvelServe::runtime
