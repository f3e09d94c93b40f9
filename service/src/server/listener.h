// The accept loop: every connection is told apart by its first bytes (the HTTP/2 client
// preface or not) and served on its own strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "os/peer_uid.h"
#include "server/dispatch.h"
#include "server/limits.h"
#include "server/peer_slots.h"
#include "server/runtime.h"

namespace korvelServe::http {

// Serves until the runtime stops; acceptor (on the runtime's first context), site and limits
// must outlive it. Each peer uid but the service's own holds at most limits'
// connections_per_other_user connections (peer_uid tells whose a connection is).
void start_accepting(boost::asio::ip::tcp::acceptor& acceptor, runtime::IoRuntime& runtime, const Site& site,
                     const Limits& limits, os::PeerUidLookup peer_uid = os::peer_uid);

}  // namespace korvelServe::http
