/*
 * Turns an accepted socket's descriptor into its local and remote IPv4 endpoints by asking the
 * kernel for both socket addresses and converting each one.
 */
#include "server/tcp_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace korvelServe::http {

namespace {

std::optional<os::Ipv4Endpoint> endpoint_of(const sockaddr_storage& address) {
  // Only AF_INET addresses are converted, so an IPv6 address at either end makes the whole
  // connection nullopt.
  if (address.ss_family != AF_INET) return std::nullopt;
  const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
  os::Ipv4Endpoint endpoint;
  // The four address bytes are copied as they lie, in network order; only the port is turned into
  // host order.
  std::memcpy(endpoint.address.data(), &ipv4.sin_addr.s_addr, endpoint.address.size());
  endpoint.port = ntohs(ipv4.sin_port);
  return endpoint;
}

}  // namespace

std::optional<os::TcpConnection> connection_of(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
    return std::nullopt;
  auto local_end = endpoint_of(local);
  auto remote_end = endpoint_of(remote);
  if (!local_end || !remote_end) return std::nullopt;
  return os::TcpConnection{*local_end, *remote_end};
}

}  // namespace korvelServe::http
