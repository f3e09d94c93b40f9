// One HTTP/2 connection (h2c with prior knowledge); its streams are served concurrently.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/accepted.h"
#include "server/dispatch.h"
#include "server/limits.h"

namespace korvelServe::http {

void serve_http2(boost::asio::ip::tcp::socket socket, Accepted accepted, const Site& site, const Limits& limits);

}  // namespace korvelServe::http
