// The accept loop: every connection is told apart by its first bytes (the HTTP/2 client
// preface or not) and served on its own strand.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/dispatch.h"
#include "server/limits.h"

namespace korvelServe::http {

// Serves until the io_context stops; site and limits must outlive it.
void start_accepting(boost::asio::ip::tcp::acceptor& acceptor, const Site& site, const Limits& limits);

}  // namespace korvelServe::http
