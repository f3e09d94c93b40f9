#include "server/tcp_connection.h"

namespace korvelServe::http {

namespace {

os::Ipv4Endpoint endpoint_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  return {endpoint.address().to_v4().to_bytes(), endpoint.port()};
}

}  // namespace

std::optional<os::TcpConnection> connection_of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code local_error, remote_error;
  auto local = socket.local_endpoint(local_error);
  auto remote = socket.remote_endpoint(remote_error);
  if (local_error || remote_error || !local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  return os::TcpConnection{endpoint_of(local), endpoint_of(remote)};
}

}  // namespace korvelServe::http
