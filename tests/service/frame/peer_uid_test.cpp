#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "os/peer_uid.h"

namespace korvelServe::os {
namespace {

using namespace std::chrono_literals;

Ipv4Endpoint endpoint_of(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// A loopback connection made in this process: the client's end, and the accepted end as the
// service would see it.
class LoopbackConnection {
 public:
  // dual_stack: the client's socket is IPv6, connecting to the IPv4 address mapped into IPv6.
  explicit LoopbackConnection(bool dual_stack = false) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (dual_stack) {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = address.sin_port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      client_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    } else {
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    accepted_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    sockaddr_in local{}, remote{};
    length = sizeof local;
    ::getsockname(accepted_, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(accepted_, reinterpret_cast<sockaddr*>(&remote), &length);
    connection_ = {endpoint_of(local), endpoint_of(remote)};
  }
  ~LoopbackConnection() {
    close_client();
    ::close(accepted_);
  }
  void close_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }
  const TcpConnection& connection() const { return connection_; }

 private:
  int client_ = -1;
  int accepted_ = -1;
  TcpConnection connection_;
};

std::string proc_net_tcp() {
  std::ifstream file("/proc/net/tcp");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(PeerUid, BothSourcesNameTheUserOfTheClientsSocket) {
  LoopbackConnection loopback;
  const unsigned own = ::geteuid();
  EXPECT_EQ(peer_uid_by_sock_diag(loopback.connection()).uid, own);
  EXPECT_EQ(peer_uid_in_proc_table(proc_net_tcp(), loopback.connection()), own);
  EXPECT_EQ(peer_uid(loopback.connection()), own);
}

TEST(PeerUid, ADualStackClientIsToldToo) {
  LoopbackConnection loopback(true);
  EXPECT_EQ(peer_uid_by_sock_diag(loopback.connection()).uid, ::geteuid());
}

// A closed socket is reported as root's: it must not pass for the service's user.
TEST(PeerUid, AClientThatClosedItsSocketHasNoUser) {
  LoopbackConnection loopback;
  loopback.close_client();
  std::this_thread::sleep_for(50ms);  // the kernel turns the orphan into a time-wait entry
  EXPECT_EQ(peer_uid_by_sock_diag(loopback.connection()).uid, std::nullopt);
  EXPECT_EQ(peer_uid_in_proc_table(proc_net_tcp(), loopback.connection()), std::nullopt);
}

TEST(PeerUid, NoConnectionOfThatTupleHasNoUser) {
  LoopbackConnection loopback;
  TcpConnection elsewhere = loopback.connection();
  elsewhere.remote.port = static_cast<std::uint16_t>(elsewhere.remote.port + 1);
  EXPECT_EQ(peer_uid(elsewhere), std::nullopt);
}

// The diagnostics tell an open client and a client that closed its socket alone: neither costs a
// read of the table, which under a flood holds thousands of rows for each of thousands of closed
// connections waiting to be accepted. A tuple they know neither end of is read from the table: a
// kernel without TCP diagnostics answers so for every client.
TEST(PeerUid, TheDiagnosticsAloneTellAClientOpenOrClosed) {
  LoopbackConnection open, closed, other;
  closed.close_client();
  std::this_thread::sleep_for(50ms);  // an orphan, then a time-wait entry
  TcpConnection unknown = other.connection();
  unknown.remote.port = static_cast<std::uint16_t>(unknown.remote.port + 1);
  const struct {
    const char* client;
    TcpConnection connection;
    std::optional<unsigned> uid;
    int tables_read;
  } cases[] = {
      {"open", open.connection(), ::geteuid(), 0},
      {"closed", closed.connection(), std::nullopt, 0},
      {"unknown at both ends", unknown, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    int tables_read = 0;
    EXPECT_EQ(peer_uid_with_table(c.connection,
                                  [&] {
                                    ++tables_read;
                                    return proc_net_tcp();
                                  }),
              c.uid)
        << c.client;
    EXPECT_EQ(tables_read, c.tables_read) << c.client;
  }
}

// The kernel's side of a diagnostics socket, played over a datagram pair: it reads each query and
// answers for the socket asked about, as the user it is told.
class ScriptedDiagnostics {
 public:
  ScriptedDiagnostics() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends_), 0); }
  ~ScriptedDiagnostics() { ::close(ends_[1]); }
  int service_end() const { return ends_[0]; }  // the SockDiag takes it

  struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
  };
  Query next_query() const {
    Query query{};
    EXPECT_EQ(::recv(ends_[1], &query, sizeof query, 0), static_cast<ssize_t>(sizeof query));
    return query;
  }
  void answer(const Query& query, unsigned uid) const {
    struct {
      nlmsghdr header;
      inet_diag_msg message;
    } answer{};
    answer.header.nlmsg_len = sizeof answer;
    answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    answer.header.nlmsg_seq = query.header.nlmsg_seq;
    answer.message.idiag_family = AF_INET;
    answer.message.id = query.request.id;
    answer.message.idiag_uid = uid;
    answer.message.idiag_inode = 4242;
    EXPECT_EQ(::send(ends_[1], &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
  }

 private:
  int ends_[2] = {-1, -1};
};

// One socket serves every query of its thread, so an answer that came after its query gave up is
// still there when the next query reads: it must not be taken for the next one's, though it names
// the same socket.
TEST(PeerUid, AnAnswerThatCameLateIsNotTakenForTheNextQuerys) {
  ScriptedDiagnostics kernel;
  SockDiag diagnostics(kernel.service_end(), {0, 200'000});
  const TcpConnection connection{{{127, 0, 0, 1}, 5800}, {{127, 0, 0, 1}, 54321}};
  auto late = std::async(std::launch::async, [&] {
    ScriptedDiagnostics::Query unanswered = kernel.next_query();
    ScriptedDiagnostics::Query next = kernel.next_query();
    kernel.answer(unanswered, 1111);
    kernel.answer(next, 2222);
  });
  SockDiagAnswer gave_up = diagnostics.peer_uid(connection);
  EXPECT_FALSE(gave_up.answered);
  EXPECT_EQ(diagnostics.peer_uid(connection).uid, 2222u);
  late.get();
}

TEST(PeerUid, ReadsOnlyTheClientsRowOfTheProcTable) {
  // 127.0.0.1:5800 is the service, 127.0.0.1:54321 (D431) the client.
  const TcpConnection connection{{{127, 0, 0, 1}, 5800}, {{127, 0, 0, 1}, 54321}};
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string service_row =
      "   0: 0100007F:16A8 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 111 1 0 20 4 30 10 "
      "-1\n";
  struct Case {
    const char* name;
    std::string rows;
    std::optional<unsigned> uid;
  };
  const Case cases[] = {
      {"the client's row",
       service_row +
           "   1: 0100007F:D431 0100007F:16A8 01 00000000:00000000 00:00000000 00000000 65534        0 222 1\n",
       65534},
      {"only the service's own row", service_row, std::nullopt},
      {"a closed socket",
       "   1: 0100007F:D431 0100007F:16A8 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n",
       std::nullopt},
      {"another client port",
       "   1: 0100007F:D432 0100007F:16A8 01 00000000:00000000 00:00000000 00000000  1000        0 333 1\n",
       std::nullopt},
      {"a malformed uid",
       "   1: 0100007F:D431 0100007F:16A8 01 00000000:00000000 00:00000000 00000000   x1        0 444 1\n",
       std::nullopt},
      {"a uid past 32 bits",
       "   1: 0100007F:D431 0100007F:16A8 01 00000000:00000000 00:00000000 00000000 4294967296 0 555 1\n",
       std::nullopt},
      {"a cut row", "   1: 0100007F:D431 0100007F:16A8 01\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_uid_in_proc_table(header + c.rows, connection), c.uid) << c.name;
}

TEST(PeerUid, TheServicesOwnUserAndRootAreItsOwn) {
  EXPECT_TRUE(is_own_user_or_root(::geteuid()));
  EXPECT_TRUE(is_own_user_or_root(0));
  EXPECT_FALSE(is_own_user_or_root(::geteuid() == 65534 ? 65533 : 65534));
}

}  // namespace
}  // namespace korvelServe::os
