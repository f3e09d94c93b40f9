#include "os/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace korvelServe::os {

namespace {

std::uint32_t wire_address(const Ipv4Endpoint& endpoint) {
  std::uint32_t address;
  std::memcpy(&address, endpoint.address.data(), sizeof address);
  return address;
}

// The socket whose source is `from` and destination `to`: the client's has the connection's remote
// end as its source, the service's its local end.
inet_diag_req_v2 socket_request(const Ipv4Endpoint& from, const Ipv4Endpoint& to) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(from.port);
  request.id.idiag_dport = htons(to.port);
  request.id.idiag_src[0] = wire_address(from);
  request.id.idiag_dst[0] = wire_address(to);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The client's address as diagnostics name it: an IPv4 socket by the address itself, a dual-stack
// IPv6 socket by the address mapped into IPv6 (::ffff:a.b.c.d).
bool names_address(const inet_diag_msg& message, const __be32 (&address)[4], std::uint32_t ipv4) {
  if (message.idiag_family == AF_INET) return address[0] == ipv4;
  return message.idiag_family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF) &&
         address[3] == ipv4;
}

bool names_socket(const inet_diag_msg& message, const Ipv4Endpoint& from, const Ipv4Endpoint& to) {
  return message.id.idiag_sport == htons(from.port) && message.id.idiag_dport == htons(to.port) &&
         names_address(message, message.id.idiag_src, wire_address(from)) &&
         names_address(message, message.id.idiag_dst, wire_address(to));
}

std::optional<unsigned long> number_field(std::string_view text, int base) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}
std::optional<unsigned long> hex_field(std::string_view text) { return number_field(text, 16); }
std::optional<unsigned long> decimal_field(std::string_view text) { return number_field(text, 10); }

// "0100007F:D431": the address as the kernel's 32-bit word in hexadecimal, the port in host order.
bool names_endpoint(std::string_view text, const Ipv4Endpoint& endpoint) {
  auto colon = text.find(':');
  if (colon != 8) return false;
  auto address = hex_field(text.substr(0, colon));
  auto port = hex_field(text.substr(colon + 1));
  return address && port && *address == wire_address(endpoint) && *port == endpoint.port;
}

std::string read_file(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

SockDiag::SockDiag() : SockDiag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

SockDiag::SockDiag(int fd, timeval timeout) : fd_(fd) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

SockDiag::~SockDiag() {
  if (fd_ >= 0) ::close(fd_);
}

// The answer is the one whose sequence number is the query's: an answer that came after its query
// gave up is still in the socket, and is passed over. Without an address the query goes to the
// kernel.
SockDiag::Diagnosis SockDiag::diagnose(const Ipv4Endpoint& from, const Ipv4Endpoint& to) {
  constexpr Diagnosis kUntold{Diagnosis::Told::nothing};
  if (fd_ < 0) return kUntold;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++sequence_;
  query.request = socket_request(from, to);
  if (::send(fd_, &query, sizeof query, MSG_NOSIGNAL) < 0) return kUntold;

  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    ssize_t length = ::recv(fd_, answer, sizeof answer, 0);
    if (length <= 0) return kUntold;
    auto remaining = static_cast<unsigned>(length);
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    if (!NLMSG_OK(header, remaining) || header->nlmsg_seq != query.header.nlmsg_seq) continue;
    return diagnosis_of(header, remaining, from, to);
  }
}

SockDiag::Diagnosis SockDiag::diagnosis_of(const nlmsghdr* header, unsigned remaining, const Ipv4Endpoint& from,
                                           const Ipv4Endpoint& to) {
  constexpr Diagnosis kUntold{Diagnosis::Told::nothing};
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
        static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT)
      return {Diagnosis::Told::no_such_socket};
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return kUntold;  // another error or the end
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return kUntold;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (names_socket(*message, from, to)) return {Diagnosis::Told::socket, *message};
  }
  return kUntold;
}

// A socket its program has closed keeps no owner (the kernel reports root for it), so only one
// that is still open, and so has an inode, names its user. A client whose socket they do not know
// is gone only if they know the service's end: a kernel without TCP diagnostics answers so too.
SockDiagAnswer SockDiag::peer_uid(const TcpConnection& connection) {
  const Diagnosis client = diagnose(connection.remote, connection.local);
  switch (client.told) {
    case Diagnosis::Told::socket:
      if (client.socket.idiag_inode == 0) return {true, std::nullopt};
      return {true, client.socket.idiag_uid};
    case Diagnosis::Told::no_such_socket:
      return {diagnose(connection.local, connection.remote).told == Diagnosis::Told::socket, std::nullopt};
    case Diagnosis::Told::nothing:
      break;
  }
  return {false, std::nullopt};
}

namespace {
// Each thread that asks keeps a socket of its own: the accepting thread asks for every connection,
// and a socket opened and closed for each cost it as much as the query.
SockDiag& thread_sock_diag() {
  thread_local SockDiag diagnostics;
  return diagnostics;
}
}  // namespace

SockDiagAnswer peer_uid_by_sock_diag(const TcpConnection& connection) {
  return thread_sock_diag().peer_uid(connection);
}

void open_sock_diag_for_thread() { thread_sock_diag(); }

// Rows: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
// ..."; as with the netlink answer, a row without an inode is a closed socket.
std::optional<unsigned> peer_uid_in_proc_table(std::string_view table, const TcpConnection& connection) {
  std::istringstream rows{std::string(table)};
  std::string row;
  std::getline(rows, row);  // the column names
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (!names_endpoint(local, connection.remote) || !names_endpoint(remote, connection.local)) continue;
    auto value = decimal_field(uid);
    auto open_inode = decimal_field(inode);
    if (!value || *value > std::numeric_limits<unsigned>::max() || !open_inode || *open_inode == 0) return std::nullopt;
    return static_cast<unsigned>(*value);
  }
  return std::nullopt;
}

// The table is read only where the diagnostics cannot tell: it names every socket of the host, and
// reading it for each client that left before its connection was taken would keep the clients
// queued behind it waiting.
std::optional<unsigned> peer_uid_with_table(const TcpConnection& connection,
                                            const std::function<std::string()>& read_table) {
  if (SockDiagAnswer client = peer_uid_by_sock_diag(connection); client.answered) return client.uid;
  return peer_uid_in_proc_table(read_table(), connection);
}

std::optional<unsigned> peer_uid(const TcpConnection& connection) {
  return peer_uid_with_table(connection, [] { return read_file("/proc/net/tcp"); });
}

bool is_own_user_or_root(unsigned uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace korvelServe::os
