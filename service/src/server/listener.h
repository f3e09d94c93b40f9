// The accept loop: every connection is told apart by its first bytes (the HTTP/2 client
// preface or not) and served on its own strand.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "os/peer_uid.h"
#include "server/body_budget.h"
#include "server/dispatch.h"
#include "server/limits.h"
#include "server/peer_slots.h"
#include "server/runtime.h"

namespace korvelServe::http {

// Serves until the runtime stops; acceptor (on the runtime's accepting context), site and limits
// must outlive it. Peers hold connections within limits' connection shares (peer_uid tells
// whose a connection is, once at accept; its requests carry that). Request bodies share
// `bodies`, by default a budget of limits' process_body_bytes.
void start_accepting(boost::asio::ip::tcp::acceptor& acceptor, runtime::IoRuntime& runtime, const Site& site,
                     const Limits& limits, os::PeerUidLookup peer_uid = os::peer_uid,
                     std::shared_ptr<BodyBudget> bodies = nullptr);

// The process's body budget that limits describe.
std::shared_ptr<BodyBudget> body_budget_of(
    const Limits& limits, std::function<void()> return_freed_memory = BodyBudget::return_freed_memory_to_system);

}  // namespace korvelServe::http
