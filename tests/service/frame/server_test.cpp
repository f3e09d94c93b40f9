#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "handler/mod/routes.h"
#include "handler/mod/site.h"
#include "server/listener.h"

namespace korvelServe::http {
namespace {

using namespace std::chrono_literals;

// The server in this process with short time limits, on a free loopback port.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.request_head = 300ms;
    limits_.keep_alive_idle = 600ms;
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    start_accepting(acceptor_, runtime_, site_, limits_);
    thread_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    runtime_.stop();
    thread_.join();
  }

  // A client socket whose reads give up after 5 s, so no test can hang on the server.
  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  static void send_text(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), 0), ssize_t(text.size())); }
  // Everything until the server closes (or 5 s pass, reported as "<timeout>").
  static std::string read_to_end(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0) return all + "<timeout>";
      if (n == 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Limits limits_;
  handler::Router router_ = handler::root_router();
  Site site_{5800, handler::route_dispatch(router_)};
  runtime::IoRuntime runtime_{2};
  boost::asio::ip::tcp::acceptor acceptor_{runtime_.first()};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(Server, ClosesAKeptAliveConnectionAfterTheIdleTime) {
  int fd = connect_client();
  send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string answer = read_to_end(fd);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(answer.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_EQ(answer.substr(answer.size() - 12), "Korvel Serve");
  EXPECT_GE(waited, 500ms);
}

TEST_F(Server, ClosesAConnectionWhoseHeadDoesNotArrive) {
  for (std::string_view partial : {"", "G", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "PRI * HTTP/2.0\r\n"}) {
    int fd = connect_client();
    if (!partial.empty()) send_text(fd, partial);
    EXPECT_EQ(read_to_end(fd), "") << partial;
    ::close(fd);
  }
}

TEST_F(Server, TellsTheProtocolByteByByteOverSplitReads) {
  int h1 = connect_client();
  send_text(h1, "P");
  std::this_thread::sleep_for(50ms);
  send_text(h1, "OST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_to_end(h1).substr(0, 31), "HTTP/1.1 405 Method Not Allowed");
  ::close(h1);

  int h2 = connect_client();
  send_text(h2, "PRI * HTTP/2.0\r\n");
  std::this_thread::sleep_for(50ms);
  send_text(h2, std::string_view("\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 18));  // the preface's end, empty SETTINGS
  std::string answer = read_to_end(h2);  // the server's SETTINGS, then GOAWAY once idle
  ::close(h2);
  ASSERT_GE(answer.size(), 9u);
  EXPECT_EQ(answer[3], '\4') << "the first frame is the server's SETTINGS";
  EXPECT_NE(answer.find(std::string("\0\0\x08\x07", 4)), std::string::npos) << "an idle HTTP/2 connection ends with GOAWAY";
}

}  // namespace
}  // namespace korvelServe::http
