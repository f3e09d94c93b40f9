// The 4-tuple of an accepted socket, for the site's questions about the peer.
#pragma once

#include <optional>

#include "os/peer_uid.h"

namespace korvelServe::http {

// nullopt when either end is not IPv4 (the listener is) or the socket is gone: a client that
// reset its connection while it waited to be taken has no end left to name.
std::optional<os::TcpConnection> connection_of(int fd);

}  // namespace korvelServe::http
