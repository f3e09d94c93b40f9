// One HTTP/1.1 connection: keep-alive, pipelined requests answered in order, chunked bodies,
// Expect: 100-continue.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/accepted.h"
#include "server/dispatch.h"
#include "server/limits.h"
#include "server/reactor.h"

namespace korvelServe::http {

// Takes the socket out of Asio and serves it on the reactor's thread.
void serve_http1(boost::asio::ip::tcp::socket socket, Accepted accepted, runtime::Reactor& reactor, const Site& site,
                 const Limits& limits);

}  // namespace korvelServe::http
