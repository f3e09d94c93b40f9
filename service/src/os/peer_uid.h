// Whose program is at the other end of a local TCP connection: the uid owning the client's
// socket, asked of the kernel's socket diagnostics, else read from /proc/net/tcp.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvelServe::os {

struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};  // in wire order: 127.0.0.1 is {127, 0, 0, 1}
  std::uint16_t port = 0;
};

// One accepted connection as the service sees it.
struct TcpConnection {
  Ipv4Endpoint local;   // the service's end
  Ipv4Endpoint remote;  // the client's end
};

using PeerUidLookup = std::function<std::optional<unsigned>(const TcpConnection&)>;

// The uid of the client's socket: NETLINK_SOCK_DIAG for the exact 4-tuple, /proc/net/tcp only
// where that cannot tell; nullopt when neither knows it (the client is gone, or not on this host).
std::optional<unsigned> peer_uid(const TcpConnection& connection);
// The same, reading the table (the text of /proc/net/tcp) through `read_table`.
std::optional<unsigned> peer_uid_with_table(const TcpConnection& connection,
                                            const std::function<std::string()>& read_table);

// What the diagnostics said: whether they could tell, and the user of the client's socket if it
// is open (none when it closed or is gone).
struct SockDiagAnswer {
  bool answered = false;
  std::optional<unsigned> uid;
};
// Asked through the calling thread's own diagnostics socket.
SockDiagAnswer peer_uid_by_sock_diag(const TcpConnection& connection);
// Opens that socket now, so that the thread's lookups need no descriptor later: at the open-file
// limit, the connection looked up may hold the last one.
void open_sock_diag_for_thread();

// A socket of the kernel's socket diagnostics kept for many queries, by one thread at a time.
class SockDiag {
 public:
  SockDiag();
  // fd plays the kernel: a socket whose sends are the queries and whose receipts their answers.
  // A query waits `timeout` at most for its answer.
  explicit SockDiag(int fd, timeval timeout = {1, 0});
  ~SockDiag();
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  SockDiagAnswer peer_uid(const TcpConnection& connection);

 private:
  struct Diagnosis {
    enum class Told { nothing, no_such_socket, socket } told;
    inet_diag_msg socket{};
  };
  // The socket whose source is `from` and destination `to`; nothing told when the diagnostics
  // cannot be asked or answer with an error other than not knowing it.
  Diagnosis diagnose(const Ipv4Endpoint& from, const Ipv4Endpoint& to);
  static Diagnosis diagnosis_of(const nlmsghdr* header, unsigned remaining, const Ipv4Endpoint& from,
                                const Ipv4Endpoint& to);

  int fd_;
  std::uint32_t sequence_ = 0;
};
// table: the text of /proc/net/tcp.
std::optional<unsigned> peer_uid_in_proc_table(std::string_view table, const TcpConnection& connection);

// The service's own effective user, or root.
bool is_own_user_or_root(unsigned uid);

}  // namespace korvelServe::os
