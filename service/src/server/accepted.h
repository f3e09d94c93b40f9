// What the listener hands a connection's session along with its socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/body_budget.h"
#include "server/door.h"

namespace korvelServe::http {

struct Accepted {
  std::string received;  // the bytes read while telling the protocol apart
  // The first request's head must be whole this long after the connection's first byte.
  std::chrono::steady_clock::time_point first_byte = std::chrono::steady_clock::now();
  std::shared_ptr<void> slot;           // the peer's connection slot, given back when the session ends
  unsigned user = 0;                    // the peer's uid (peer_slots.h), which its requests carry
  bool own_user = false;                // the peer is the service's own user or root, as is each request
  std::shared_ptr<BodyAccount> bodies;  // the connection's part of the process's body budget
  std::shared_ptr<runtime::Door> door;  // through which other threads bring the connection work
  std::shared_ptr<void> context;        // the socket's, held while the session lives
};

}  // namespace korvelServe::http
