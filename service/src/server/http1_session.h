// One HTTP/1.1 connection: keep-alive, pipelined requests answered in order, chunked bodies,
// Expect: 100-continue.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/accepted.h"
#include "server/dispatch.h"
#include "server/limits.h"

namespace korvelServe::http {

void serve_http1(boost::asio::ip::tcp::socket socket, Accepted accepted, const Site& site, const Limits& limits);

}  // namespace korvelServe::http
