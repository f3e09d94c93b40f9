// How a reactor waits and does its sockets' work: the two ways the kernel offers.
#pragma once

#include <memory>

#include "server/reactor.h"

namespace korvelServe::runtime {

class ReactorBackend {
 public:
  virtual ~ReactorBackend() = default;

  virtual bool attach(Reactor::Socket& socket) = 0;
  // The socket's outstanding operation is set in it before these are called.
  virtual void receive(Reactor::Socket& socket) = 0;
  virtual void send(Reactor::Socket& socket) = 0;
  virtual void peek(Reactor::Socket& socket) = 0;
  // The socket is marked closed; the backend closes the descriptor and tells the reactor to
  // forget it once nothing of it is outstanding.
  virtual void close(Reactor::Socket& socket) = 0;
  // From any thread: makes a wait end.
  virtual void wake() = 0;
  // Waits up to timeout_ms (-1: without end) for something to complete.
  virtual void wait(int timeout_ms) = 0;
  // Reports what completed to the sockets; true when woken.
  virtual bool complete() = 0;
  // Waits until what is outstanding of the closed sockets is over (the reactor is ending).
  virtual void drain() = 0;
};

// Each throws std::system_error when the kernel refuses it; made on the thread that runs it.
std::unique_ptr<ReactorBackend> make_epoll_backend(Reactor& reactor);
std::unique_ptr<ReactorBackend> make_uring_backend(Reactor& reactor);
bool uring_backend_usable();

}  // namespace korvelServe::runtime
