#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <nghttp2/nghttp2.h>

#include "handler/mod/routes.h"
#include "handler/mod/site.h"
#include "server/listener.h"

namespace korvelServe::http {
namespace {

using namespace std::chrono_literals;

// A small HTTP/2 client on nghttp2's client session over a blocking socket; it sends the client
// preface itself.
class H2Client {
 public:
  struct Exchange {
    std::optional<unsigned> status;
    std::map<std::string, std::string> fields;  // the answer's header fields but :status
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's end: NGHTTP2_NO_ERROR, or the reset's code
  };

  H2Client(int fd, std::uint32_t initial_window) : fd_(fd) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // body: none for a request without one; endless: the body is sent and then never ended.
  std::int32_t request(std::string method, std::string path, std::optional<std::string> body, bool endless = false,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::move(method)}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "127.0.0.1"}};
    if (body) fields.emplace_back("content-type", "application/x-www-form-urlencoded");
    for (auto& field : extra) fields.push_back(std::move(field));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    if (!body) return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    auto& source = bodies_.emplace_back(Body{std::move(*body), 0, endless, gate_});
    nghttp2_data_provider provider{};
    provider.source.ptr = &source;
    provider.read_callback = read_body;
    source.stream = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    return source.stream;
  }

  // The bodies of the requests that follow stop after `bytes` until their stream is opened;
  // nullopt: they go whole.
  void gate_bodies(std::optional<std::size_t> bytes) { gate_ = bytes; }
  void open(std::int32_t id) {
    for (auto& body : bodies_)
      if (body.stream == id) body.gate.reset();
    nghttp2_session_resume_data(session_, id);
  }

  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Every stream's window set anew, the connection's opened as far.
  void open_windows(std::uint32_t window) {
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window));
  }

  // DATA frames of `bytes` bytes on a stream, sent past the client's own flow control.
  void send_data_past_flow_control(std::int32_t id, std::size_t bytes) {
    std::string frames;
    for (std::size_t left = bytes; left > 0;) {
      std::size_t n = std::min<std::size_t>(left, 16384);
      const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), 0, 0,
                            static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                            static_cast<char>(id)};
      frames.append(head, sizeof head).append(n, 'x');
      left -= n;
    }
    ::send(fd_, frames.data(), frames.size(), MSG_NOSIGNAL);
  }

  // Exchanges frames until the client has had nothing more to send for `quiet`.
  void pump_until_quiet(std::chrono::milliseconds quiet) {
    auto until = std::chrono::steady_clock::now() + 5s;
    auto last = body_sent_;
    auto since = std::chrono::steady_clock::now();
    while (!ended_ && std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - since < quiet) {
      pump();
      if (body_sent_ != last) {
        last = body_sent_;
        since = std::chrono::steady_clock::now();
      }
    }
  }

  // What is queued goes out, and nothing is read: the server's frames are not seen yet.
  void send_queued() {
    hold();
    ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL);
    held_.clear();
  }

  // Frames the session has queued, kept back for the next pump to send with what follows.
  void hold() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      held_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // Body bytes the server's windows have let this client send so far.
  std::size_t body_sent() const { return body_sent_; }
  std::optional<std::uint32_t> goaway_error() const { return goaway_error_; }
  bool ended() const { return ended_; }

  // Exchanges frames until the stream ends, the server closes, or `limit` passes.
  const Exchange& wait(std::int32_t id, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exchanges_[id].closed && !ended_ && std::chrono::steady_clock::now() < until) pump();
    return exchanges_[id];
  }

  // Exchanges frames until `body_bytes` of request bodies have gone out, then ends the client's
  // sending side behind what is queued (shutdown(SHUT_WR), a FIN): from then on it only reads.
  void end_sending(std::size_t body_bytes) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (body_sent_ < body_bytes && !ended_ && std::chrono::steady_clock::now() < until) pump();
    send_queued();
    ::shutdown(fd_, SHUT_WR);
    sending_ended_ = true;
  }

  // Reads until the server ends the connection, or `limit` passes; whether it ended it.
  bool wait_for_close(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) pump();
    return ended_;
  }

 private:
  struct Body {
    std::string data;
    std::size_t sent;
    bool endless;
    std::optional<std::size_t> gate;
    std::int32_t stream = 0;
  };

  // What is queued goes out in one write, with whatever hold() kept back.
  void pump() {
    hold();
    if (!sending_ended_ && !held_.empty() && ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL) != ssize_t(held_.size()))
      ended_ = true;
    held_.clear();
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 20) <= 0) return;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return;  // a handler's child ended
    if (n <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(chunk), static_cast<std::size_t>(n)) < 0)
      ended_ = true;
  }

  static H2Client& self_of(void* user_data) { return *static_cast<H2Client*>(user_data); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    auto& exchange = self_of(user_data).exchanges_[frame->hd.stream_id];
    std::string field(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (field == ":status")
      exchange.status = std::stoul(text);
    else
      exchange.fields[field] = text;
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                     void* user_data) {
    self_of(user_data).exchanges_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self_of(user_data).goaway_error_ = frame->goaway.error_code;
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
    auto& exchange = self_of(user_data).exchanges_[id];
    exchange.closed = true;
    exchange.error_code = error_code;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void* user_data) {
    auto* body = static_cast<Body*>(source->ptr);
    std::size_t end = std::min(body->data.size(), body->gate.value_or(body->data.size()));
    std::size_t n = std::min(length, end - std::min(end, body->sent));
    std::memcpy(buffer, body->data.data() + body->sent, n);
    body->sent += n;
    self_of(user_data).body_sent_ += n;
    if (body->sent < body->data.size()) return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
    if (!body->endless) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Exchange> exchanges_;
  std::list<Body> bodies_;
  std::string held_;
  std::optional<std::size_t> gate_;
  std::size_t body_sent_ = 0;
  std::optional<std::uint32_t> goaway_error_;
  bool ended_ = false;
  bool sending_ended_ = false;
};

// What the reactors under HTTP/1.1 run on: each test runs on both, io_uring where this kernel
// lets it be used.
runtime::IoBackend backend_here(runtime::IoBackend wanted) {
  return wanted == runtime::IoBackend::io_uring ? runtime::Reactor::best_backend() : wanted;
}

std::string backend_name(const ::testing::TestParamInfo<runtime::IoBackend>& info) {
  return info.param == runtime::IoBackend::io_uring ? "io_uring" : "epoll";
}

// The server in this process with short time limits, on a free loopback port.
class Server : public ::testing::TestWithParam<runtime::IoBackend> {
 protected:
  Server() {
    limits_.request_head = 300ms;
    limits_.keep_alive_idle = 600ms;
    limits_.linger = 200ms;
  }
  void SetUp() override {
    if (runtime_.backend() != GetParam()) GTEST_SKIP() << "io_uring is not usable here";
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    os::PeerUidLookup answered = [this](const os::TcpConnection&) { return looked_up_peer_uid(); };
    start_accepting(acceptor_, runtime_, site_, limits_, kernel_peer_lookup_ ? os::peer_uid : answered, bodies_);
    thread_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    runtime_.stop();
    if (thread_.joinable()) thread_.join();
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
      if (n < 0 && errno == EINTR) continue;  // a handler's child ended
      if (n < 0) return all + "<timeout>";
      if (n == 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

  enum class Protocol { http1, http2 };
  static constexpr Protocol kProtocols[] = {Protocol::http1, Protocol::http2};
  static const char* name_of(Protocol protocol) { return protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2"; }
  struct Asked {
    std::string method;
    std::string path;
    std::optional<std::string> form;
  };
  struct Answered {
    std::optional<unsigned> status;
    std::string body;
    bool closed = false;  // the server ended the connection behind the answer
  };

  // A client that sends one request, then ends its sending side (shutdown(SHUT_WR), a FIN) and
  // only reads.
  class HalfClosedClient {
   public:
    HalfClosedClient(Protocol protocol, int fd, const Asked& asked) : fd_(fd) {
      if (protocol == Protocol::http2) {
        h2_.emplace(fd, 65535);
        stream_ = h2_->request(asked.method, asked.path, asked.form);
        h2_->end_sending(asked.form ? asked.form->size() : 0);
        return;
      }
      std::string text = asked.method + " " + asked.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (asked.form)
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(asked.form->size()) + "\r\n";
      send_text(fd, text + "\r\n" + asked.form.value_or(""));
      ::shutdown(fd, SHUT_WR);
    }
    ~HalfClosedClient() {
      h2_.reset();
      ::close(fd_);
    }
    HalfClosedClient(const HalfClosedClient&) = delete;
    HalfClosedClient& operator=(const HalfClosedClient&) = delete;

    // What arrives until the server ends the connection, or 5 s pass (then not closed).
    Answered answer() {
      if (h2_) {
        const auto& exchange = h2_->wait(stream_, 5s);
        return {exchange.status, exchange.body, h2_->wait_for_close(5s)};
      }
      constexpr std::string_view kTimeout = "<timeout>";
      std::string text = read_to_end(fd_);
      Answered answered;
      answered.closed = !text.ends_with(kTimeout);
      if (!answered.closed) text.resize(text.size() - kTimeout.size());
      if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) answered.status = std::stoul(text.substr(9, 3));
      if (auto head_end = text.find("\r\n\r\n"); head_end != std::string::npos) answered.body = text.substr(head_end + 4);
      return answered;
    }

   private:
    int fd_;
    std::optional<H2Client> h2_;
    std::int32_t stream_ = 0;
  };

  Limits limits_;
  std::shared_ptr<BodyBudget> bodies_;  // none: the one limits_ describe
  handler::Router router_ = handler::root_router();
  // What the peer lookups (the listener's and the site's) answer; set between connections, read
  // on the server's threads.
  void answer_peer_uid(std::optional<unsigned> uid) {
    std::lock_guard lock(peer_mutex_);
    peer_uid_ = uid;
  }
  // What a lookup answers, counted.
  std::optional<unsigned> looked_up_peer_uid() {
    std::lock_guard lock(peer_mutex_);
    ++peer_lookups_;
    return peer_uid_;
  }
  int peer_lookups() {
    std::lock_guard lock(peer_mutex_);
    return std::exchange(peer_lookups_, 0);
  }
  std::mutex peer_mutex_;
  std::optional<unsigned> peer_uid_ = ::geteuid();
  int peer_lookups_ = 0;
  bool kernel_peer_lookup_ = false;  // the listener asks the kernel whose each connection is
  Site site_ = handler::make_site(router_, 5800);
  static constexpr unsigned kThreads = 2;
  runtime::IoRuntime runtime_{kThreads, backend_here(GetParam())};
  boost::asio::ip::tcp::acceptor acceptor_{runtime_.accepting()};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_P(Server, ClosesAKeptAliveConnectionAfterTheIdleTime) {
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

TEST_P(Server, ClosesAConnectionWhoseHeadDoesNotArrive) {
  for (std::string_view partial : {"", "G", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "PRI * HTTP/2.0\r\n"}) {
    int fd = connect_client();
    if (!partial.empty()) send_text(fd, partial);
    EXPECT_EQ(read_to_end(fd), "") << partial;
    ::close(fd);
  }
}

TEST_P(Server, TellsTheProtocolByteByByteOverSplitReads) {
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

// Every answer given before the body is read ends the connection; nothing sent behind the
// refused request is served, and a declared body is not waited for.
TEST_P(Server, RefusalsAnswerBeforeTheBodyAndCloseTheConnection) {
  const std::string pipelined = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string auto_launch_head =
      "POST /com/auto-launch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::optional<unsigned> peer_uid;
    std::string request;
    const char* status_line;
  };
  const unsigned other = ::geteuid() == 65534 ? 65533 : 65534;
  const Case cases[] = {
      {"another user, body not sent", other, auto_launch_head + "Content-Length: 1000\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"another user, 100-continue refused", other,
       auto_launch_head + "Content-Length: 20\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"unknown user", std::nullopt, auto_launch_head + "Content-Length: 20\r\n\r\npath=/tmp/evil&typ=1" + pipelined,
       "HTTP/1.1 403 Forbidden"},
      {"foreign host", ::geteuid(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n" + pipelined, "HTTP/1.1 403 Forbidden"},
      {"HTTP/1.1 without Host", ::geteuid(), "GET / HTTP/1.1\r\n\r\n" + pipelined, "HTTP/1.1 400 Bad Request"},
      {"header list too large", ::geteuid(),
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n" + pipelined,
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    answer_peer_uid(c.peer_uid);
    int fd = connect_client();
    send_text(fd, c.request);
    std::string answer = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.name << ": nothing after the refusal is answered";
    EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << c.name << ": the connection is closed";
  }
}

TEST_P(Server, RefusesTransferCodingsOtherThanChunked) {
  struct Case {
    std::string codings;  // the Transfer-Encoding lines
    const char* status_line;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"Transfer-Encoding: Chunked\r\n", "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    send_text(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.codings + "\r\n0\r\n\r\n" +
                      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = read_to_end(fd);
    ::close(fd);
    bool refused = std::string_view(c.status_line).find("400") != std::string_view::npos;
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.codings << answer.substr(0, 60);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), refused ? 0u : 1u) << c.codings;
  }
}

// A chunk's size line with its extensions, and the trailer, are held to the head's limit, whether
// they arrive whole or still wait for their end: one past it is refused at once, and the connection
// ends, instead of waiting for more.
TEST_P(Server, HoldsAChunkLineOrTrailerToTheHeadLimit) {
  const std::size_t limit = limits_.header_bytes;
  struct Case {
    const char* name;
    std::string body;  // what follows the head
    bool refused;
  };
  const Case cases[] = {
      {"size line", "1" + std::string(limit, '0'), true},
      {"extension", "1;name=" + std::string(limit - 6, 'v'), true},
      {"a later chunk's extension", "5\r\nhello\r\n1;name=" + std::string(limit - 6, 'v'), true},
      {"trailer", "0\r\nX-Trailer: " + std::string(limit - 13, 'v'), true},
      {"a whole size line", std::string(limit, '0') + "1\r\na\r\n0\r\n\r\n", true},
      {"a whole extension", "1;name=" + std::string(limit, 'v') + "\r\na\r\n0\r\n\r\n", true},
      {"a whole trailer", "1\r\na\r\n0\r\nX-Trailer: " + std::string(limit, 'v') + "\r\n\r\n", true},
      {"both within the limit",
       "1;name=" + std::string(limit - 16, 'v') + "\r\na\r\n0\r\nX-Trailer: " + std::string(limit - 32, 'v') +
           "\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    send_text(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    std::string answer = read_to_end(fd);
    ::close(fd);
    if (c.refused) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name << ": " << answer.substr(0, 40);
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << c.name << ": " << answer.substr(0, 40);
      EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 1u) << c.name;
    }
    EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << c.name;
  }
}

// An absolute-form target names the authority that is checked, whatever Host says.
TEST_P(Server, ChecksAndRoutesAbsoluteFormTargets) {
  struct Case {
    const char* target;
    const char* host;
    const char* status_line;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5800/", "evil.example", "HTTP/1.1 200 OK"},
      {"HTTP://LOCALHOST:5800/?x=1", "127.0.0.1", "HTTP/1.1 200 OK"},
      {"http://localhost", "127.0.0.1", "HTTP/1.1 200 OK"},
      {"http://127.0.0.1:5800/v3/info", "127.0.0.1", "HTTP/1.1 404 Not Found"},
      {"http://127.0.0.1:5800/com/auto-launch", "127.0.0.1", "HTTP/1.1 405 Method Not Allowed"},
      {"http://evil.example:5800/", "127.0.0.1", "HTTP/1.1 403 Forbidden"},
      {"http://127.0.0.1:5801/", "127.0.0.1:5800", "HTTP/1.1 403 Forbidden"},
      {"http://user@127.0.0.1:5800/", "127.0.0.1", "HTTP/1.1 403 Forbidden"},
      {"http:///", "127.0.0.1", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    send_text(fd, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    std::string answer = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.target << ": " << answer.substr(0, 40);
  }
}

// Thousands of requests pipelined behind each other, to a client with a tiny receive buffer
// that reads late: answers that fit the socket at once and answers that wait for room must
// both come whole and in order, a HEAD's without its body (GET is the greeting's only method).
TEST_P(Server, AnswersPipelinedRequestsInOrderWhenTheClientReadsLate) {
  struct Kind {
    std::string request;
    std::string answer;  // its first line, and for a GET its body's end
  };
  const Kind kinds[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK|Korvel Serve"},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed|"},
      {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found|Not Found"},
  };
  constexpr int kRequests = 3000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += kinds[i % 3].request;
  requests += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::thread sender([&] { ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL); });
  std::this_thread::sleep_for(100ms);  // the server fills the socket meanwhile
  std::string answers = read_to_end(fd);
  sender.join();
  ::close(fd);

  std::size_t at = 0;
  for (int i = 0; i <= kRequests; ++i) {
    std::string_view expected = kinds[i % 3].answer;
    if (i == kRequests) expected = kinds[0].answer;
    auto bar = expected.find('|');
    ASSERT_EQ(answers.compare(at, bar, expected.substr(0, bar)), 0) << "answer " << i << ": " << answers.substr(at, 40);
    auto head_end = answers.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << "answer " << i;
    std::string_view body = expected.substr(bar + 1);
    ASSERT_EQ(answers.compare(head_end + 4, body.size(), body), 0) << "answer " << i;
    at = head_end + 4 + body.size();
  }
  EXPECT_EQ(at, answers.size()) << "nothing follows the last answer";
}

// The connection waits for the socket to announce input instead of reading after each answer:
// a request sent the instant the answer lands, or whose head comes in two parts, must still
// wake it. Several clients at once, so that their requests share the reactors' rounds.
TEST_P(Server, AnswersRequestsSentTheMomentTheAnswerBeforeLands) {
  constexpr int kClients = 4;
  constexpr int kRequests = 300;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = connect_client();
      for (int i = 0; i < kRequests; ++i) {
        if ((i + c) % 7 == 0) {  // a head split over two sends
          send_text(fd, std::string_view(request).substr(0, 9));
          std::this_thread::sleep_for(1ms);
          send_text(fd, std::string_view(request).substr(9));
        } else {
          send_text(fd, request);
        }
        std::string answer;
        char chunk[512];
        while (answer.find("\r\n\r\nKorvel Serve") == std::string::npos) {
          ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;  // closed, or 5 s without an answer
          answer.append(chunk, static_cast<std::size_t>(n));
        }
        if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || !answer.ends_with("Korvel Serve")) break;
        ++answered;
      }
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
}

// A client that sends its requests and at once ends its side gets every answer and then the
// connection's end, not the idle time's: the end came with the requests, in the same edge.
TEST_P(Server, ClosesAtOnceWhenTheClientEndedItsSideBehindItsRequests) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int requests : {1, 2}) {
    int fd = connect_client();
    send_text(fd, request);
    char chunk[512];
    std::string first;
    while (first.find("Korvel Serve") == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0);
      first.append(chunk, static_cast<std::size_t>(n));
    }
    std::string all;
    for (int i = 0; i < requests; ++i) all += request;
    send_text(fd, all);
    ::shutdown(fd, SHUT_WR);
    auto start = std::chrono::steady_clock::now();
    std::string answers = read_to_end(fd);
    auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK"), std::size_t(requests)) << answers;
    EXPECT_LT(waited, limits_.keep_alive_idle / 2) << requests << " requests";
  }
}

// A FIN says only that the client sends no more: a client that ends its side behind a request
// to a pool route still reads, and is answered, over either protocol.
TEST_P(Server, AnswersPoolRoutesToAClientThatHalfClosedBehindItsRequest) {
  struct Case {
    const char* name;
    Asked asked;
  };
  const Case cases[] = {
      {"rhythm status", {"GET", "/v1/rhythm/status", std::nullopt}},
      {"auto-launch check", {"GET", "/com/auto-launch/check", std::nullopt}},
      {"headphone info", {"POST", "/v1/headphone/info", "vid=4660&pid=4285"}},
      {"property write",
       {"POST", "/v1/headphone/property", "vid=4660&pid=4285&device_type=0&pro_str=MutingState&pro_val=1"}},
  };
  for (Protocol protocol : kProtocols) {
    for (const auto& c : cases) {
      for (int round = 0; round < 3; ++round) {
        HalfClosedClient client(protocol, connect_client(), c.asked);
        Answered answer = client.answer();
        EXPECT_EQ(answer.status, 200u) << name_of(protocol) << " " << c.name << ": " << answer.body.substr(0, 60);
        EXPECT_TRUE(answer.body.starts_with("{\"code\":")) << name_of(protocol) << " " << c.name;
        EXPECT_TRUE(answer.closed) << name_of(protocol) << " " << c.name;
      }
    }
  }
}

// A request no route takes as asked: a route's path with another method, or a prefix of routes'
// paths, is 405 with the methods its routes take there; any other path is 404, with no Allow.
TEST_P(Server, AnswersAPrefixOfRoutesAndAWrongMethod405AndAnUnknownPath404) {
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/v1", 405, ""},
      {"GET", "/v1/", 405, ""},
      {"POST", "/v2", 405, ""},
      {"GET", "/v1/headphone", 405, ""},
      {"GET", "/v1/headphone/info", 405, "POST"},
      {"POST", "/v1/head", 404, std::nullopt},
      {"GET", "/v3", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    send_text(fd, std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string text = read_to_end(fd);
    ::close(fd);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.method << " " << c.path << ": " << text;
    auto allow = text.find("\r\nAllow: ");
    auto allow_end = text.find("\r\n", allow + 2);
    std::optional<std::string> allowed;
    if (allow != std::string::npos) allowed = text.substr(allow + 9, allow_end - allow - 9);
    EXPECT_EQ(allowed, c.allow) << "HTTP/1.1 " << c.method << " " << c.path;
  }
  int fd = connect_client();
  H2Client client(fd, 65535);
  for (const auto& c : cases) {
    const auto& exchange = client.wait(client.request(c.method, c.path, std::nullopt), 5s);
    EXPECT_EQ(exchange.status, c.status) << "HTTP/2 " << c.method << " " << c.path;
    auto allow = exchange.fields.find("allow");
    auto allowed = allow == exchange.fields.end() ? std::nullopt : std::optional<std::string>(allow->second);
    EXPECT_EQ(allowed, c.allow) << "HTTP/2 " << c.method << " " << c.path;
  }
  ::close(fd);
}

// Whose a connection is, is asked once, at accept: the requests of the service's own user's routes
// it then carries read the answer from there, over either protocol and whoever asks.
TEST_P(Server, LooksUpThePeerOnceAConnectionForAllItsOwnUserRequests) {
  constexpr int kRequests = 3;
  const std::string kOwnUserRoute = "/v1/headphone/speaker_test";  // an empty form is refused, nothing played
  const unsigned own = ::geteuid();
  const unsigned other = own == 65534 ? 65533 : 65534;
  struct Case {
    Protocol protocol;
    unsigned uid;
    unsigned status;
  };
  const Case cases[] = {{Protocol::http1, own, 200}, {Protocol::http2, own, 200}, {Protocol::http2, other, 403}};
  for (const auto& c : cases) {
    answer_peer_uid(c.uid);
    peer_lookups();
    int fd = connect_client();
    if (c.protocol == Protocol::http1) {
      std::string requests;
      for (int i = 0; i < kRequests; ++i)
        requests += "POST " + kOwnUserRoute + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" +
                    (i + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
      send_text(fd, requests);
      EXPECT_EQ(count_of(read_to_end(fd), "HTTP/1.1 200 OK\r\n"), std::size_t{kRequests}) << name_of(c.protocol);
    } else {
      H2Client client(fd, 65535);
      for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(client.wait(client.request("POST", kOwnUserRoute, std::string()), 5s).status, c.status)
            << name_of(c.protocol) << " " << c.uid;
    }
    ::close(fd);
    EXPECT_EQ(peer_lookups(), 1) << name_of(c.protocol) << " " << c.uid;
  }
}

// An HTTP/2 request whose body has not ended by the client's FIN never will: its stream is reset,
// the request already whole on the connection is answered, and the connection then ends.
TEST_P(Server, ResetsAnHttp2StreamCutShortByTheClientsEndAndAnswersTheRest) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  auto whole = client.request("GET", "/", std::nullopt);
  auto cut_short = client.request("POST", "/v1/headphone/info", "vid=4660", /*endless=*/true);
  client.end_sending(8);
  const auto& answered = client.wait(whole, 5s);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, "Korvel Serve");
  const auto& reset = client.wait(cut_short, 5s);
  EXPECT_TRUE(reset.closed);
  EXPECT_FALSE(reset.status.has_value());
  EXPECT_EQ(reset.error_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_TRUE(client.wait_for_close(5s));
  ::close(fd);
}

// Each answer says what becomes of the connection where the version's default does not, and
// what follows a kept connection is answered.
TEST_P(Server, AnswersSayWhetherTheConnectionStaysOpen) {
  struct Case {
    const char* request;
    const char* connection_field;  // nullptr: none
    std::size_t answers;           // with the closing request sent behind it
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nullptr, 2},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "Connection: close", 1},
      {"GET / HTTP/1.0\r\n\r\n", nullptr, 1},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive", 2},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    send_text(fd, std::string(c.request) + "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answers = read_to_end(fd);
    ::close(fd);
    std::string first = answers.substr(0, answers.find("Korvel Serve"));
    EXPECT_NE(first.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.request;
    EXPECT_NE(first.find("\r\nContent-Length: 12\r\n\r\n"), std::string::npos) << c.request;
    if (c.connection_field)
      EXPECT_NE(first.find(std::string("\r\n") + c.connection_field + "\r\n"), std::string::npos) << c.request;
    else
      EXPECT_EQ(first.find("Connection:"), std::string::npos) << c.request;
    EXPECT_EQ(count_of(answers, "Korvel Serve"), c.answers) << c.request;
    EXPECT_EQ(answers.find("<timeout>"), std::string::npos) << c.request;
  }
}

TEST_P(Server, ResetsAnHttp2StreamWhoseBodyNeverEndsAndKeepsTheConnection) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  auto stalled = client.request("POST", "/com/auto-launch", "path=", true);
  const auto& exchange = client.wait(stalled, 5s);
  EXPECT_TRUE(exchange.closed);
  EXPECT_EQ(exchange.error_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_FALSE(exchange.status.has_value()) << "the handler never ran";

  const auto& next = client.wait(client.request("GET", "/", std::nullopt), 5s);
  EXPECT_EQ(next.status, 200u);
  EXPECT_EQ(next.body, "Korvel Serve");
  ::close(fd);
}

// A client that opens no window is idle: its stream is reset after the idle time.
TEST_P(Server, ResetsAnHttp2AnswerStalledByFlowControl) {
  int fd = connect_client();
  H2Client client(fd, 0);
  const auto& exchange = client.wait(client.request("GET", "/", std::nullopt), 5s);
  EXPECT_EQ(exchange.status, 200u);
  EXPECT_EQ(exchange.body, "");
  EXPECT_TRUE(exchange.closed);
  EXPECT_EQ(exchange.error_code, std::uint32_t{NGHTTP2_CANCEL});
  ::close(fd);
}

TEST_P(Server, ClosesAnHttp2ConnectionWhoseHeaderBlockNeverEnds) {
  int fd = connect_client();
  send_text(fd, kPreface);
  send_text(fd, std::string_view("\0\0\0\4\0\0\0\0\0", 9));  // empty SETTINGS
  // HEADERS of stream 1 without END_HEADERS: GET, /, http from the static table; no CONTINUATION follows.
  send_text(fd, std::string_view("\0\0\3\1\1\0\0\0\1\x82\x84\x86", 12));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_end(fd).find("<timeout>"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "closed by the head time, not at once";
  ::close(fd);
}

TEST_P(Server, AnswersARefusedHttp2StreamAndKeepsTheConnection) {
  answer_peer_uid(::geteuid() == 65534 ? 65533 : 65534);
  int fd = connect_client();
  H2Client client(fd, 65535);
  const auto& refused = client.wait(client.request("POST", "/com/auto-launch", "path=/tmp/evil&typ=1"), 5s);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "Forbidden");
  const auto& before_its_body = client.wait(client.request("POST", "/com/auto-launch", "path=", true), 5s);
  EXPECT_EQ(before_its_body.status, 403u);
  const auto& next = client.wait(client.request("GET", "/", std::nullopt), 5s);
  EXPECT_EQ(next.status, 200u);
  ::close(fd);
}

// The head deadline runs from the connection's first byte, through the protocol detection.
TEST_P(Server, TheFirstHeadIsDueFromTheConnectionsFirstByte) {
  int fd = connect_client();
  std::this_thread::sleep_for(20ms);
  send_text(fd, "P");  // could still be the HTTP/2 preface
  std::this_thread::sleep_for(230ms);
  send_text(fd, "OST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::this_thread::sleep_for(200ms);  // 430 ms after the first byte: past the 300 ms head time
  const std::string_view rest = "Content-Length: 0\r\n\r\n";
  ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

TEST_P(Server, RefusesAnHttp2HostThatIsNotItsAuthority) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  struct Case {
    const char* host;
    unsigned status;
  };
  for (const Case& c : {Case{"evil.example", 403}, Case{"127.0.0.1", 200}}) {
    const auto& exchange = client.wait(client.request("GET", "/", std::nullopt, false, {{"host", c.host}}), 5s);
    EXPECT_EQ(exchange.status, c.status) << c.host;
  }
  ::close(fd);
}

TEST_P(Server, SendsTheGoawayOfAProtocolErrorBeforeClosing) {
  int fd = connect_client();
  send_text(fd, kPreface);
  send_text(fd, std::string_view("\0\0\0\4\0\0\0\0\0", 9));  // empty SETTINGS
  // HEADERS of stream 1 whose one field names an index past both tables: a compression error.
  send_text(fd, std::string_view("\0\0\2\1\5\0\0\0\1\xff\x7f", 11));
  std::string answer = read_to_end(fd);
  ::close(fd);
  const std::string goaway_compression_error = std::string("\x07\0\0\0\0\0\0\0\0\x01\0\0\0\x09", 14);
  EXPECT_NE(answer.find(goaway_compression_error), std::string::npos) << "no GOAWAY frame";
  EXPECT_EQ(answer.find("<timeout>"), std::string::npos);
}

// HTTP/2 frames and HPACK blocks built by hand, for header blocks no client library sends.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16),     static_cast<char>(n >> 8),      static_cast<char>(n),
                        static_cast<char>(type),        static_cast<char>(flags),       static_cast<char>(stream >> 24),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return std::string(head, sizeof head).append(payload);
}
constexpr std::uint8_t kHeadersFrame = 1, kEndStream = 1, kEndHeaders = 4;

std::string hpack_integer(std::uint8_t flags, int prefix_bits, std::size_t value) {
  const std::size_t most = (std::size_t{1} << prefix_bits) - 1;
  if (value < most) return std::string(1, static_cast<char>(flags | value));
  std::string out(1, static_cast<char>(flags | most));
  for (value -= most; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  return out + static_cast<char>(value);
}

// A field with a new name, entered into the decoder's table when `indexed`.
std::string hpack_literal(std::string_view name, std::string_view value, bool indexed = false) {
  return std::string(1, indexed ? '\x40' : '\0') + hpack_integer(0, 7, name.size()) + std::string(name) +
         hpack_integer(0, 7, value.size()) + std::string(value);
}

// GET or POST of / on http://127.0.0.1, from the static table.
std::string hpack_request(bool post) {
  return std::string(post ? "\x83" : "\x82") + "\x84\x86\x01\x09" + "127.0.0.1";
}

// `count` small fields: past the header limit as nghttp2 counts them (32 bytes a field), in
// few bytes on the wire.
std::string hpack_many_fields(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += hpack_literal("x-f", "v");
  return out;
}

// A large table entry, then `count` one-byte references to it: a block that decodes large.
std::string hpack_entry_named_again(std::size_t count) {
  return hpack_literal("x-big", std::string(4000, 'a'), true) + std::string(count, '\xBE');
}

// The server's frames on a hand-built connection: each stream's status (decoded as the client's
// table sees it), resets, GOAWAY and the settings.
class H2Frames {
 public:
  explicit H2Frames(int fd) : fd_(fd) {
    nghttp2_hd_inflate_new(&inflater_);
    std::string opening(kPreface);
    opening += h2_frame(4, 0, 0, "");  // empty SETTINGS
    ::send(fd_, opening.data(), opening.size(), MSG_NOSIGNAL);
  }
  ~H2Frames() { nghttp2_hd_inflate_del(inflater_); }
  H2Frames(const H2Frames&) = delete;
  H2Frames& operator=(const H2Frames&) = delete;

  void send(const std::string& frames) { ::send(fd_, frames.data(), frames.size(), MSG_NOSIGNAL); }

  // Reads until `stream` has an answer or a reset, the connection ends, or 5 s pass.
  void wait(std::uint32_t stream) {
    while (!status.count(stream) && !reset.count(stream) && !ended) read_some();
  }
  void wait_end() {
    while (!ended) read_some();
  }
  // Reads the server's settings and acknowledges them: they hold from here on.
  void acknowledge_settings() {
    while (settings.empty() && !ended) read_some();
    send(h2_frame(4, 1, 0, ""));
  }

  std::map<std::uint32_t, unsigned> status;
  std::map<std::uint32_t, std::uint32_t> reset;  // the reset's code
  std::map<std::uint16_t, std::uint32_t> settings;
  std::optional<std::uint32_t> goaway;
  bool ended = false;

 private:
  static std::uint32_t be32(std::string_view s) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(s[i]);
    return value;
  }

  void read_some() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended = true;
      return;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    while (in_.size() >= 9) {
      const std::size_t length = be32(std::string(1, '\0') + in_.substr(0, 3));
      if (in_.size() < 9 + length) break;
      take(static_cast<std::uint8_t>(in_[3]), be32(in_.substr(5, 4)) & 0x7FFFFFFF, in_.substr(9, length));
      in_.erase(0, 9 + length);
    }
  }

  void take(std::uint8_t type, std::uint32_t stream, std::string_view payload) {
    if (type == kHeadersFrame) decode_status(stream, payload);
    if (type == 3) reset[stream] = be32(payload);
    if (type == 7) goaway = be32(payload.substr(4));
    if (type == 4)
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6)
        settings[static_cast<std::uint16_t>(be32(std::string(2, '\0') + std::string(payload.substr(at, 2))))] =
            be32(payload.substr(at + 2, 4));
  }

  void decode_status(std::uint32_t stream, std::string_view block) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status")
        status[stream] = std::stoul(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) return (void)nghttp2_hd_inflate_end_headers(inflater_);
      if (used == 0 && left == 0) return;
    }
  }

  int fd_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
};

// A client that opens more streams than the settings allow loses the one past them, reset as safe to
// retry; the connection serves on and answers the streams within the limit.
TEST_P(Server, RefusesAStreamPastTheLimitAloneAndAnswersTheOthers) {
  int fd = connect_client();
  H2Frames frames(fd);
  frames.acknowledge_settings();
  const std::uint32_t limit = limits_.concurrent_streams;
  std::string opened;  // heads whose request has not ended: each stream stays open
  for (std::uint32_t i = 0; i <= limit; ++i)
    opened += h2_frame(kHeadersFrame, kEndHeaders, 2 * i + 1, hpack_request(false));
  frames.send(opened);
  const std::uint32_t past = 2 * limit + 1;
  frames.wait(past);
  EXPECT_EQ(frames.reset[past], std::uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_EQ(frames.goaway, std::nullopt);
  std::string ended;
  for (std::uint32_t i = 0; i < limit; ++i) ended += h2_frame(0, kEndStream, 2 * i + 1, "");
  frames.send(ended);
  std::size_t answered = 0;
  for (std::uint32_t i = 0; i < limit; ++i) {
    frames.wait(2 * i + 1);
    answered += frames.status[2 * i + 1] == 200;
  }
  EXPECT_EQ(answered, limit);
  EXPECT_EQ(frames.settings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], limit);
  ::close(fd);
}

// A header block past the limit, head or trailers, is answered 431; one that decodes on far past
// it is reset at once; either way the connection serves on. The settings say the limits.
// A client that sends requests and resets them at once costs the service alone: the connection
// serves on within the guard's resets and ends past them, long before the guard's rate gives back
// as many.
TEST_P(Server, EndsAnHttp2ConnectionThatResetsStreamsPastTheGuard) {
  int fd = connect_client();
  H2Frames frames(fd);
  std::uint32_t stream = 1;
  auto request_and_reset = [&](std::uint64_t count) {
    std::string flood;
    for (std::uint64_t i = 0; i < count; ++i, stream += 2) {
      flood += h2_frame(kHeadersFrame, kEndHeaders | kEndStream, stream, hpack_request(false));
      flood += h2_frame(3, 0, stream, std::string("\0\0\0\x08", 4));  // RST_STREAM, CANCEL
    }
    frames.send(flood);
  };
  request_and_reset(http::kStreamResetBurst);
  const std::uint32_t probe = stream;
  stream += 2;
  frames.send(h2_frame(kHeadersFrame, kEndHeaders | kEndStream, probe, hpack_request(false)));
  frames.wait(probe);
  EXPECT_EQ(frames.status[probe], 200u);
  EXPECT_FALSE(frames.goaway.has_value());
  request_and_reset(http::kStreamResetBurst);
  frames.wait_end();
  EXPECT_EQ(frames.goaway, std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  ::close(fd);
}

TEST_P(Server, AnswersOrResetsHttp2HeaderBlocksPastTheLimit) {
  const std::size_t past_limit = limits_.header_bytes / 32;  // fields of 36 bytes each
  struct Case {
    const char* name;
    std::string frames;
    std::optional<unsigned> status;  // nullopt: reset with ENHANCE_YOUR_CALM
  };
  const std::string body_begun = h2_frame(kHeadersFrame, kEndHeaders, 1, hpack_request(true)) + h2_frame(0, 0, 1, "x");
  const Case cases[] = {
      {"head within the limit", h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_request(false)), 200},
      {"head past the limit",
       h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_request(false) + hpack_many_fields(past_limit)), 431},
      {"head naming an entry again and again",
       h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_request(false) + hpack_entry_named_again(2000)),
       std::nullopt},
      {"trailers within the limit",
       body_begun + h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_many_fields(10)), 405},
      {"trailers past the limit",
       body_begun + h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_many_fields(past_limit)), 431},
      {"trailers naming an entry again and again",
       body_begun + h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_entry_named_again(2000)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    H2Frames server(fd);
    server.send(c.frames);
    server.wait(1);
    if (c.status) {
      EXPECT_EQ(server.status[1], *c.status) << c.name;
    } else {
      EXPECT_FALSE(server.status.count(1)) << c.name << ": answered " << server.status[1];
      EXPECT_EQ(server.reset[1], std::uint32_t{NGHTTP2_ENHANCE_YOUR_CALM}) << c.name;
    }
    server.send(h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 3, hpack_request(false)));
    server.wait(3);
    EXPECT_EQ(server.status[3], 200u) << c.name << ": the connection serves on";
    EXPECT_EQ(server.settings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], limits_.header_bytes) << c.name;
    EXPECT_EQ(server.settings[NGHTTP2_SETTINGS_HEADER_TABLE_SIZE], kHpackTableBytes) << c.name;
    ::close(fd);
  }
}

TEST_P(Server, EndsAnHttp2ConnectionThatKeepsSendingHeaderBlocksPastTheLimit) {
  int fd = connect_client();
  H2Frames server(fd);
  const std::string block = hpack_request(false) + hpack_many_fields(limits_.header_bytes / 32);
  std::uint32_t stream = 1;
  for (std::size_t i = 0; i < kHeaderBlocksPastLimit; ++i, stream += 2) {
    server.send(h2_frame(kHeadersFrame, kEndHeaders | kEndStream, stream, block));
    server.wait(stream);
    EXPECT_EQ(server.status[stream], 431u) << "block " << i + 1;
  }
  server.send(h2_frame(kHeadersFrame, kEndHeaders | kEndStream, stream, block));
  server.wait_end();
  EXPECT_FALSE(server.status.count(stream));
  EXPECT_EQ(server.goaway, std::uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  ::close(fd);
}

// Handlers that block until released (10 s at most).
class Holds {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++holding_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
  }
  bool wait_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return holding_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Holds anew, once the handlers held before have left.
  void arm() {
    std::lock_guard lock(mutex_);
    released_ = false;
    holding_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

// A site whose handler pool has one thread and room for one waiting request: /hold blocks
// until released, /count counts the runs of its handler.
class BusyServer : public Server {
 protected:
  BusyServer() {
    handler::Router hold("/hold");
    hold.goal("GET", std::make_shared<handler::Handler>("korvelServe::handler::test::hold", [this](const Request&, Response& r) {
      holds_.hold();
      r.body = "held";
    }, handler::Runs::on_blocking_pool));
    handler::Router count("/count");
    count.goal("GET", std::make_shared<handler::Handler>("korvelServe::handler::test::count", [this](const Request&, Response& r) {
      r.body = std::to_string(++counted_);
    }, handler::Runs::on_blocking_pool));
    busy_router_.add(std::move(hold));
    busy_router_.add(std::move(count));
    site_ = handler::make_site(busy_router_, 5800, pool_);
  }
  ~BusyServer() override { release(); }

  bool wait_holding() { return holds_.wait_holding(); }
  void release() { holds_.release(); }

  Holds holds_;  // outlives the pool, whose end waits for its runs
  runtime::BlockingPool pool_{1, 10s, 1};
  handler::Router busy_router_;
  std::atomic<int> counted_{0};
};

// A full pool refuses at once; a stream reset while it waits gives its place up and its
// handler never runs.
TEST_P(BusyServer, AResetStreamHoldsNoPlaceALiveRequestNeeds) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  auto held = client.request("GET", "/hold", std::nullopt);
  client.wait(held, 100ms);
  ASSERT_TRUE(wait_holding());
  auto waiting = client.request("GET", "/count", std::nullopt);
  client.wait(waiting, 100ms);
  const auto& refused = client.wait(client.request("GET", "/count", std::nullopt), 5s);
  EXPECT_EQ(refused.error_code, std::uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_FALSE(refused.status.has_value());

  client.reset(waiting);
  client.wait(waiting, 100ms);
  auto live = client.request("GET", "/count", std::nullopt);
  client.wait(live, 100ms);
  release();
  const auto& answered = client.wait(live, 5s);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, "1") << "the reset stream's handler ran";
  EXPECT_EQ(client.wait(held, 5s).body, "held");
  ::close(fd);
}

// A client that ends its side behind its request is answered, whether its handler was running
// or queued when its end came, over either protocol.
TEST_P(BusyServer, AnswersAHalfClosedClientWhoseRequestRunsOrWaits) {
  int counted = 0;
  for (Protocol protocol : kProtocols) {
    holds_.arm();
    HalfClosedClient held(protocol, connect_client(), {"GET", "/hold", std::nullopt});
    ASSERT_TRUE(wait_holding()) << name_of(protocol);
    HalfClosedClient queued(protocol, connect_client(), {"GET", "/count", std::nullopt});
    std::this_thread::sleep_for(100ms);  // both ends are seen while the handlers work or wait
    release();
    Answered held_answer = held.answer();
    Answered queued_answer = queued.answer();
    EXPECT_EQ(held_answer.status, 200u) << name_of(protocol);
    EXPECT_EQ(held_answer.body, "held") << name_of(protocol);
    EXPECT_EQ(queued_answer.status, 200u) << name_of(protocol);
    EXPECT_EQ(queued_answer.body, std::to_string(++counted)) << name_of(protocol);
    EXPECT_TRUE(held_answer.closed && queued_answer.closed) << name_of(protocol);
  }
}

// Closes the client's socket with a reset: the client is gone, not only done sending.
void reset_connection(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

TEST_P(BusyServer, AResetConnectionsRequestNeverRunsAndAFullPoolAnswers503) {
  const std::string count = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int held = connect_client();
  send_text(held, "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(wait_holding());
  int gone = connect_client();
  send_text(gone, count);
  std::this_thread::sleep_for(100ms);
  int refused = connect_client();
  send_text(refused, count);
  EXPECT_EQ(read_to_end(refused).rfind("HTTP/1.1 503 Service Unavailable", 0), 0u);
  ::close(refused);

  reset_connection(gone);
  std::this_thread::sleep_for(100ms);
  int live = connect_client();
  send_text(live, count);
  std::this_thread::sleep_for(100ms);
  release();
  std::string answer = read_to_end(live);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 1), "1") << "the reset connection's handler ran";
  EXPECT_NE(read_to_end(held).find("held"), std::string::npos);
  ::close(live);
  ::close(held);
}

// Short body limits and windows, a long idle time (no stream is reset for waiting here), and
// routes: POST /size answers the body's length ("too large" past the limit) at once, POST /hold
// the same once released, on a pool of one thread with room for one waiting run, GET /count its runs.
class BodyServer : public Server {
 protected:
  BodyServer() {
    limits_.body_bytes = 64 * 1024;
    limits_.stream_body_window = 4 * 1024;
    limits_.concurrent_streams = 8;
    limits_.keep_alive_idle = 10s;
    handler::Router size("/size");
    size.goal("POST", std::make_shared<handler::Handler>("korvelServe::handler::test::size", [](const Request& q, Response& r) {
      r.body = q.body_too_large ? "too large" : std::to_string(q.body.size());
    }, handler::Runs::inline_on_io));
    handler::Router count("/count");
    count.goal("GET", std::make_shared<handler::Handler>("korvelServe::handler::test::count", [this](const Request&, Response& r) {
      r.body = std::to_string(++counted_);
    }, handler::Runs::inline_on_io));
    handler::Router hold("/hold");
    hold.goal("POST", std::make_shared<handler::Handler>("korvelServe::handler::test::hold", [this](const Request& q, Response& r) {
      holds_.hold();
      r.body = std::to_string(q.body.size());
    }, handler::Runs::on_blocking_pool));
    body_router_.add(std::move(size));
    body_router_.add(std::move(count));
    body_router_.add(std::move(hold));
    site_ = handler::make_site(body_router_, 5800, pool_);
  }
  ~BodyServer() override { holds_.release(); }

  // A connection past its settings exchange.
  void greet(H2Client& client) { ASSERT_EQ(client.wait(client.request("POST", "/size", ""), 5s).body, "0"); }

  Holds holds_;  // outlives the pool, whose end waits for its runs
  runtime::BlockingPool pool_{1, 10s, 1};
  handler::Router body_router_;
  std::atomic<int> counted_{0};
};

// Streams whose bodies never end hold the body of the stream whose turn it is and each other
// stream's first window: the client waits, and once they are reset a body as large as the limit
// is read whole.
TEST_P(BodyServer, UnfinishedHttp2BodiesHoldOneBodyAndEachOtherStreamsWindow) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  greet(client);
  const std::size_t unfinished_bytes = limits_.body_bytes - 1000;
  const std::size_t window = limits_.stream_body_window;
  std::vector<std::int32_t> unfinished;
  for (std::uint32_t i = 1; i < limits_.concurrent_streams; ++i)
    unfinished.push_back(client.request("POST", "/size", std::string(unfinished_bytes, 'x'), true));
  client.pump_until_quiet(200ms);
  EXPECT_EQ(client.body_sent(), unfinished_bytes + (unfinished.size() - 1) * window);

  auto whole = client.request("POST", "/size", std::string(limits_.body_bytes, 'x'));
  client.pump_until_quiet(100ms);
  EXPECT_EQ(client.body_sent(), unfinished_bytes + unfinished.size() * window) << "the client waits for its turn";
  for (auto id : unfinished) client.reset(id);
  const auto& answered = client.wait(whole, 5s);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, std::to_string(limits_.body_bytes));
  ::close(fd);
}

// Uploads on one connection that together pass its budget, each begun before any ends: every
// stream's body goes in its turn and is answered, none waits for credit that no body gives back.
TEST_P(BodyServer, AnswersInterleavedHttp2UploadsThatTogetherPassTheBudget) {
  for (std::size_t bytes : {limits_.body_bytes, 6 * limits_.stream_body_window}) {
    ASSERT_GT(limits_.concurrent_streams * bytes, limits_.connection_body_bytes()) << bytes;
    int fd = connect_client();
    H2Client client(fd, 65535);
    greet(client);
    client.gate_bodies(1000);
    std::vector<std::int32_t> uploads;
    for (std::uint32_t i = 0; i < limits_.concurrent_streams; ++i)
      uploads.push_back(client.request("POST", "/size", std::string(bytes, 'x')));
    client.pump_until_quiet(100ms);
    ASSERT_EQ(client.body_sent(), uploads.size() * 1000) << bytes << ": every body has begun";
    for (auto id : uploads) client.open(id);
    for (auto id : uploads) {
      const auto& answered = client.wait(id, 5s);
      EXPECT_EQ(answered.status, 200u) << bytes << ", stream " << id;
      EXPECT_EQ(answered.body, std::to_string(bytes)) << bytes << ", stream " << id;
      EXPECT_EQ(answered.error_code, std::uint32_t{NGHTTP2_NO_ERROR}) << bytes << ", stream " << id;
    }
    ::close(fd);
  }
}

// A body handed to a handler counts until the handler's run is over, queued or running: the
// bodies behind it wait for the budget and go on once it answers.
TEST_P(BodyServer, ABodyCountsUntilItsHandlerAnswers) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  greet(client);
  const std::string body(limits_.body_bytes, 'x');
  std::vector<std::int32_t> held = {client.request("POST", "/hold", body)};
  client.pump_until_quiet(100ms);
  ASSERT_TRUE(holds_.wait_holding());
  held.push_back(client.request("POST", "/hold", body));  // waits in the pool's queue
  client.pump_until_quiet(100ms);
  std::vector<std::int32_t> behind;
  for (std::uint32_t i = 0; i < limits_.concurrent_streams - held.size(); ++i)
    behind.push_back(client.request("POST", "/size", body));
  client.pump_until_quiet(200ms);
  EXPECT_EQ(client.body_sent(), limits_.connection_body_bytes()) << "the client waits for the budget";

  holds_.release();
  for (auto ids : {held, behind})
    for (auto id : ids) {
      const auto& answered = client.wait(id, 5s);
      EXPECT_EQ(answered.status, 200u) << "stream " << id;
      EXPECT_EQ(answered.body, std::to_string(body.size())) << "stream " << id;
    }
  ::close(fd);
}

TEST_P(BodyServer, ReadsHttp2BodiesUpToTheLimitAndFlagsLargerOnes) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  struct Case {
    std::size_t bytes;
    std::string answer;
  };
  const Case cases[] = {
      {limits_.body_bytes, std::to_string(limits_.body_bytes)},
      {limits_.body_bytes + 1, "too large"},
      {3 * limits_.connection_body_bytes(), "too large"},
  };
  for (const auto& c : cases) {
    const auto& exchange = client.wait(client.request("POST", "/size", std::string(c.bytes, 'x')), 5s);
    EXPECT_EQ(exchange.status, 200u) << c.bytes;
    EXPECT_EQ(exchange.body, c.answer) << c.bytes;
  }
  ::close(fd);
}

// A client that ignores the windows: past a stream's, that stream is reset and the connection
// serves on. The stream whose turn it is has the limit and a byte, one waiting for its turn
// its first window.
TEST_P(BodyServer, ResetsAnHttp2StreamThatSendsPastItsWindow) {
  struct Case {
    const char* name;
    bool behind_another;
    std::size_t window;
  };
  const Case cases[] = {
      {"its turn", false, limits_.body_bytes + 1},
      {"waiting for its turn", true, limits_.stream_body_window},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    H2Client client(fd, 65535);
    greet(client);
    if (c.behind_another) client.request("POST", "/size", "", true);
    auto stream = client.request("POST", "/size", "", true);
    client.wait(stream, 50ms);  // its head goes out
    client.send_data_past_flow_control(stream, c.window - 1);
    client.send_data_past_flow_control(stream, 2);
    const auto& reset = client.wait(stream, 5s);
    EXPECT_TRUE(reset.closed) << c.name;
    EXPECT_EQ(reset.error_code, std::uint32_t{NGHTTP2_FLOW_CONTROL_ERROR}) << c.name;
    EXPECT_FALSE(reset.status.has_value()) << c.name;
    const auto& next = client.wait(client.request("POST", "/size", std::string(1000, 'x')), 5s);
    EXPECT_EQ(next.body, "1000") << c.name;
    ::close(fd);
  }
}

// Past the connection's window, which a client can reach only before it has the settings (each
// stream may send 65,535 bytes until then), the connection ends.
TEST_P(BodyServer, EndsAnHttp2ConnectionThatSendsPastItsWindow) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  const std::size_t per_stream = kDefaultStreamWindow;
  std::vector<std::int32_t> streams;
  while (streams.size() * per_stream <= limits_.connection_body_bytes())
    streams.push_back(client.request("POST", "/size", "", true));
  client.send_queued();
  for (auto id : streams) client.send_data_past_flow_control(id, per_stream);
  client.wait(streams.front(), 5s);
  EXPECT_EQ(client.goaway_error(), std::uint32_t{NGHTTP2_FLOW_CONTROL_ERROR});
  EXPECT_EQ(read_to_end(fd).find("<timeout>"), std::string::npos) << "the connection is closed";
  ::close(fd);
}

// A stream reset in the same read as its request never starts its handler.
TEST_P(BodyServer, AStreamResetInTheReadOfItsRequestNeverRuns) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  greet(client);
  auto reset = client.request("GET", "/count", std::nullopt);
  client.hold();  // its HEADERS, which the reset would otherwise cancel unsent
  client.reset(reset);
  EXPECT_FALSE(client.wait(reset, 5s).status.has_value());
  EXPECT_EQ(client.wait(client.request("GET", "/count", std::nullopt), 5s).body, "1");
  ::close(fd);
}

// BodyServer with a body deadline shorter than a stream may wait for its turn.
class TurnServer : public BodyServer {
 protected:
  TurnServer() { limits_.keep_alive_idle = 500ms; }
};

// A body's deadline runs from its head, waiting for its turn or not, and again from its turn: a
// stream whose turn comes later than that is reset.
TEST_P(TurnServer, AStreamWaitingForItsTurnHasTheBodyDeadline) {
  int fd = connect_client();
  H2Client client(fd, 65535);
  greet(client);
  const std::string body(limits_.body_bytes, 'x');
  client.gate_bodies(1000);
  const std::int32_t slow[] = {client.request("POST", "/size", body), client.request("POST", "/size", body)};
  client.gate_bodies(std::nullopt);
  auto waiting = client.request("POST", "/size", body);
  for (auto id : slow) {
    client.wait(id, limits_.keep_alive_idle * 3 / 5);
    client.open(id);
  }
  for (auto id : slow) {
    const auto& answered = client.wait(id, 5s);
    EXPECT_EQ(answered.status, 200u) << "stream " << id;
    EXPECT_EQ(answered.body, std::to_string(body.size())) << "stream " << id;
  }
  const auto& reset = client.wait(waiting, 5s);
  EXPECT_TRUE(reset.closed);
  EXPECT_EQ(reset.error_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_FALSE(reset.status.has_value());
  ::close(fd);
}

// Whether the condition holds at some moment within 5 s: judged once a look, so a figure that only
// touches it (a total that moves on) is not asked twice and read the second time.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, static_cast<int>(limit.count())) > 0;
}

// Sends on a thread of its own, so that a body the server leaves unread holds no test up; a send
// gives up after 5 s.
std::jthread send_on_its_own(int fd, std::string text) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return std::jthread([fd, text = std::move(text)] {
    for (std::size_t sent = 0; sent < text.size();) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
}

// BodyServer with bodies of 256 KiB and a budget for the whole process of two of them held (each
// reserves what passes its first read) and the room kept for the one to complete a connection's
// most. Its returns of freed memory are counted.
class ProcessBudgetServer : public BodyServer {
 protected:
  ProcessBudgetServer() {
    limits_.body_bytes = 256 * 1024;
    limits_.process_body_bytes = held_body_room() + limits_.connection_body_bytes();
    bodies_ = body_budget_of(limits_, [this] { ++returned_; });
  }

  // What an HTTP/1.1 body of the limit holds of the budget.
  std::size_t held_body_room() const { return limits_.body_bytes - kHttp1Read; }

  static std::string upload_head(std::string_view path, std::size_t bytes, std::string_view extra = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(bytes) +
           "\r\n" + std::string(extra) + "\r\n";
  }
  // A whole body to /hold over HTTP/1.1, which its handler holds until released.
  int hold_body() {
    int fd = connect_client();
    send_text(fd, upload_head("/hold", limits_.body_bytes, "Connection: close\r\n") + std::string(limits_.body_bytes, 'x'));
    return fd;
  }
  // Two held bodies, one running and one waiting in the pool's queue, and the kept room held apart
  // (as an allocator's memory is, counted whether or not it fits): the process's budget is full.
  void fill_budget() {
    holders_ = {hold_body()};
    ASSERT_TRUE(holds_.wait_holding());
    holders_.push_back(hold_body());
    ASSERT_TRUE(eventually([&] { return bodies_->reserved() == 2 * held_body_room(); })) << bodies_->reserved();
    kept_room_ = bodies_->open(::geteuid(), false);
    kept_room_->hold_anyway(limits_.process_body_bytes - bodies_->reserved());
  }
  // A whole body to /size over HTTP/2, once the connection is past its settings exchange.
  std::int32_t upload(H2Client& client) {
    greet(client);
    return client.request("POST", "/size", std::string(limits_.body_bytes, 'x'));
  }
  void release_holders() {
    kept_room_.reset();
    holds_.release();
    for (int fd : holders_) {
      EXPECT_NE(read_to_end(fd).find("\r\n\r\n" + std::to_string(limits_.body_bytes)), std::string::npos);
      ::close(fd);
    }
    holders_.clear();
  }

  std::vector<int> holders_;
  std::shared_ptr<BodyAccount> kept_room_;
  std::atomic<int> returned_{0};
};

// Bodies of both protocols share the budget: an HTTP/2 stream past it has only its connection's
// floor of window until held bodies leave memory.
TEST_P(ProcessBudgetServer, AnHttp2BodyPastTheProcesssBudgetWaitsOnItsWindow) {
  fill_budget();
  int fd = connect_client();
  H2Client client(fd, 65535);
  auto waiting = upload(client);
  client.pump_until_quiet(200ms);
  EXPECT_EQ(client.body_sent(), Limits::connection_floor());
  release_holders();
  const auto& answered = client.wait(waiting, 5s);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, std::to_string(limits_.body_bytes));
  ::close(fd);
}

// Past the floor, the rest of the body stays unread until it fits.
TEST_P(ProcessBudgetServer, AnHttp1BodyPastTheProcesssBudgetWaitsUnread) {
  fill_budget();
  int fd = connect_client();
  auto sending = send_on_its_own(fd, upload_head("/size", limits_.body_bytes, "Connection: close\r\n") +
                                         std::string(limits_.body_bytes, 'x'));
  EXPECT_FALSE(readable_within(fd, 300ms)) << "an answer with no room for the body";
  release_holders();
  std::string answer = read_to_end(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 6), std::to_string(limits_.body_bytes));
  sending.join();
  ::close(fd);
}

// Other users together hold at most about half the budget (here one body): the own user's body
// is read at once while another user's second body waits.
TEST_P(ProcessBudgetServer, AnotherUsersBodiesLeaveTheOwnUserRoom) {
  const unsigned other = ::geteuid() == 65534 ? 65533 : 65534;
  answer_peer_uid(other);
  holders_ = {hold_body()};
  ASSERT_TRUE(eventually([&] { return bodies_->reserved() == held_body_room(); })) << bodies_->reserved();
  const std::string upload =
      upload_head("/size", limits_.body_bytes, "Connection: close\r\n") + std::string(limits_.body_bytes, 'x');
  int others = connect_client();
  auto others_sending = send_on_its_own(others, upload);
  EXPECT_FALSE(readable_within(others, 300ms)) << "another user past its share";

  answer_peer_uid(::geteuid());
  int own = connect_client();
  auto own_sending = send_on_its_own(own, upload);
  std::string answer = read_to_end(own);
  EXPECT_EQ(answer.substr(answer.size() - 6), std::to_string(limits_.body_bytes)) << answer;
  ::close(own);
  release_holders();
  EXPECT_TRUE(readable_within(others, 5000ms)) << "its turn once the other body is gone";
  others_sending.join();
  ::close(others);
}

TEST_P(ProcessBudgetServer, HandsFreedMemoryBackOnceTheHeldBodiesAreGone) {
  fill_budget();
  EXPECT_EQ(returned_, 0);
  release_holders();
  EXPECT_TRUE(eventually([&] { return returned_ > 0; }));
}

// How the server answered a request head, over either protocol.
enum class Protocol { http1, http2 };
struct HeadAnswer {
  std::optional<unsigned> status;
  bool refused = false;  // HTTP/2: the stream reset with REFUSED_STREAM
};

// A request head of about `bytes`, its body declared and never sent: held past its decode.
std::string h1_held_head(std::size_t bytes) {
  return "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nX-Big: " + std::string(bytes, 'a') + "\r\n\r\n";
}

// Heads count in the process's budget: with the budget full of bodies, a held head is refused at
// once; a small request is still answered.
TEST_P(ProcessBudgetServer, AHeldHeadPastTheBudgetIsRefusedAndASmallRequestAnswered) {
  fill_budget();
  struct Case {
    const char* name;
    Protocol protocol;
    std::size_t field_bytes;
    HeadAnswer expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 held head", Protocol::http1, 12000, {503, false}},
      {"HTTP/2 held head", Protocol::http2, 12000, {std::nullopt, true}},
      {"HTTP/1.1 small request", Protocol::http1, 0, {200, false}},
      {"HTTP/2 small request", Protocol::http2, 0, {200, false}},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    HeadAnswer answer;
    if (c.protocol == Protocol::http1) {
      send_text(fd, c.field_bytes ? h1_held_head(c.field_bytes) : "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (readable_within(fd, 1000ms)) {
        char chunk[64] = {};
        if (::recv(fd, chunk, sizeof chunk - 1, 0) > 12) answer.status = std::stoul(std::string(chunk + 9, 3));
      }
    } else {
      H2Client client(fd, 65535);
      std::vector<std::pair<std::string, std::string>> extra;
      if (c.field_bytes) extra.emplace_back("x-big", std::string(c.field_bytes, 'a'));
      auto id = c.field_bytes ? client.request("POST", "/size", "", true, extra) : client.request("GET", "/count", std::nullopt);
      const auto& exchange = client.wait(id, 1000ms);
      answer.status = exchange.status;
      answer.refused = exchange.closed && exchange.error_code == std::uint32_t{NGHTTP2_REFUSED_STREAM};
    }
    EXPECT_EQ(answer.status, c.expected.status) << c.name;
    EXPECT_EQ(answer.refused, c.expected.refused) << c.name;
    ::close(fd);
  }
  release_holders();
}

// A held head counts from its decode until its request is over, over either protocol: the
// budget has it back once the stream is reset or the connection closed.
TEST_P(ProcessBudgetServer, AHeldHeadCountsUntilItsRequestEnds) {
  constexpr std::size_t kField = 12000;
  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    const char* name = protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2";
    int fd = connect_client();
    std::optional<H2Client> client;
    if (protocol == Protocol::http1) {
      send_text(fd, h1_held_head(kField));
    } else {
      client.emplace(fd, 65535);
      greet(*client);
      auto id = client->request("POST", "/size", "", true, {{"x-big", std::string(kField, 'a')}});
      client->wait(id, 100ms);
    }
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() >= kField - kConnectionMemoryFloor; }))
        << name << ": " << bodies_->reserved();
    client.reset();
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << name << ": " << bodies_->reserved();
  }
}

// Another user's held heads stop at its share of the budget, and the service's own user still
// has room for its own.
TEST_P(ProcessBudgetServer, AnotherUsersHeldHeadsLeaveTheOwnUserRoom) {
  const unsigned other = ::geteuid() == 65534 ? 65533 : 65534;
  const std::vector<std::pair<std::string, std::string>> big = {{"x-big", std::string(12000, 'a')}};
  answer_peer_uid(other);
  std::vector<int> fds;
  std::list<H2Client> clients;
  bool refused = false;
  for (int connection = 0; connection < 12 && !refused; ++connection) {
    fds.push_back(connect_client());
    auto& client = clients.emplace_back(fds.back(), 65535);
    std::vector<std::int32_t> ids;
    for (std::uint32_t i = 0; i < limits_.concurrent_streams; ++i) ids.push_back(client.request("POST", "/size", "", true, big));
    for (auto id : ids) {
      const auto& exchange = client.wait(id, 50ms);
      refused |= exchange.closed && exchange.error_code == std::uint32_t{NGHTTP2_REFUSED_STREAM};
    }
  }
  EXPECT_TRUE(refused) << "another user's heads past its share";
  const std::size_t others_share = std::max(limits_.process_body_bytes / 2, limits_.connection_body_bytes());
  EXPECT_LE(bodies_->reserved(), others_share);

  answer_peer_uid(::geteuid());
  int own = connect_client();
  H2Client client(own, 65535);
  const auto& exchange = client.wait(client.request("POST", "/size", "", true, big), 300ms);
  EXPECT_FALSE(exchange.closed) << "the own user's held head, reset with " << exchange.error_code;
  ::close(own);
  clients.clear();
  for (int fd : fds) ::close(fd);
}

// ProcessBudgetServer with a body deadline short enough to wait out.
class ShortWaitServer : public ProcessBudgetServer {
 protected:
  ShortWaitServer() { limits_.keep_alive_idle = 500ms; }
};

// Neither protocol waits for room longer than the body's deadline: HTTP/1.1 answers 503 with the
// body unread, HTTP/2 resets the stream.
TEST_P(ShortWaitServer, AWaitForTheProcesssBudgetHasTheBodyDeadline) {
  fill_budget();
  int h2 = connect_client();
  H2Client client(h2, 65535);
  auto waiting = upload(client);
  int h1 = connect_client();
  auto start = std::chrono::steady_clock::now();
  auto sending = send_on_its_own(h1, upload_head("/size", limits_.body_bytes) + std::string(limits_.body_bytes, 'x'));
  const auto& reset = client.wait(waiting, 5s);
  EXPECT_TRUE(reset.closed);
  EXPECT_EQ(reset.error_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_FALSE(reset.status.has_value());
  std::string answer = read_to_end(h1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << answer;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  sending.join();
  ::close(h1);
  ::close(h2);
  release_holders();
}

// Bodies of up to 1 MiB and the process's budget of 32 MiB, as served.
class HeadOnlyServer : public BodyServer {
 protected:
  HeadOnlyServer() {
    limits_.body_bytes = 1024 * 1024;
    bodies_ = body_budget_of(limits_);
  }
};

// Connections that only declare a large body hold nothing of the budget: a small form is
// answered at once however many of them wait, sent with its head or after it.
TEST_P(HeadOnlyServer, HeadsDeclaringLargeBodiesLeaveSmallFormsAnswered) {
  const std::string declaring =
      "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(limits_.body_bytes) + "\r\n\r\n";
  std::vector<int> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(connect_client());
    send_text(heads.back(), declaring);
  }
  for (int fd : heads) EXPECT_FALSE(readable_within(fd, 5ms));
  const std::string head = "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n";
  const std::string form = "vid=4660&pid=";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  };
  const Case cases[] = {{"in one write", {head + form}}, {"its head first", {head, form}}};
  for (const auto& c : cases) {
    int fd = connect_client();
    for (const auto& text : c.writes) {
      send_text(fd, text);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(readable_within(fd, 2000ms)) << c.name;
    std::string answer = read_to_end(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << c.name << ": " << answer;
    EXPECT_EQ(answer.substr(answer.size() - 3), "\n13") << c.name;
    ::close(fd);
  }
  EXPECT_EQ(bodies_->reserved(), 0u);
  for (int fd : heads) ::close(fd);
}

// ProcessBudgetServer with a budget of 8 MiB, heads that may take 5 s, and GET /answer?kib=N,
// which answers N KiB at once. The kernel takes a few MiB of an answer its client does not read,
// so the unread answers here are larger than that.
class LedgerServer : public ProcessBudgetServer {
 protected:
  LedgerServer() {
    limits_.request_head = 5s;
    limits_.process_body_bytes = 8 * 1024 * 1024;
    bodies_ = body_budget_of(limits_);
    handler::Router answer("/answer");
    answer.goal("GET", std::make_shared<handler::Handler>("korvelServe::handler::test::answer", [](const Request& q, Response& r) {
      r.body.assign(std::stoul(q.target.substr(q.target.find('=') + 1)) * 1024, 'a');
    }, handler::Runs::inline_on_io));
    body_router_.add(std::move(answer));
    site_ = handler::make_site(body_router_, 5800, pool_);
  }

  // A connection that asks for an answer of `kib` and never reads it: over HTTP/1.1 its receive
  // buffer is small; over HTTP/2 its streams' windows are shut. The HTTP/2 status comes all the same.
  struct Unread {
    int fd;
    std::unique_ptr<H2Client> client;
    std::int32_t stream = 0;
  };
  Unread ask_unread(Protocol protocol, std::size_t kib) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string path = "/answer?kib=" + std::to_string(kib);
    if (protocol == Protocol::http1) {
      send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return {fd, nullptr};
    }
    auto client = std::make_unique<H2Client>(fd, 0);
    auto id = client->request("GET", path, std::nullopt);
    client->wait(id, 300ms);
    return {fd, std::move(client), id};
  }
  // The status of the unread answer: HTTP/1.1 reads its status line only.
  static std::optional<unsigned> status_of(Unread& unread) {
    if (unread.client) return unread.client->wait(unread.stream, 300ms).status;
    char line[13] = {};
    if (!readable_within(unread.fd, 1000ms) || ::recv(unread.fd, line, 12, MSG_WAITALL) != 12) return std::nullopt;
    return std::stoul(std::string(line + 9, 3));
  }
  // A small request on a connection of its own, answered and read whole.
  std::optional<unsigned> small_request(Protocol protocol) {
    int fd = connect_client();
    std::optional<unsigned> status;
    if (protocol == Protocol::http1) {
      send_text(fd, "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      std::string answer = read_to_end(fd);
      if (answer.size() > 12) status = std::stoul(answer.substr(9, 3));
    } else {
      H2Client client(fd, 65535);
      status = client.wait(client.request("GET", "/count", std::nullopt), 2000ms).status;
    }
    ::close(fd);
    return status;
  }
  static const char* name_of(Protocol protocol) { return protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2"; }
};

// An answer the client does not read counts in the process's budget until it is written; one
// that does not fit is answered 503, and a small request is still answered.
TEST_P(LedgerServer, AnUnreadAnswerCountsUntilWrittenAndOnePastTheBudgetIs503) {
  constexpr std::size_t kKib = 6 * 1024;
  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    const char* name = name_of(protocol);
    Unread first = ask_unread(protocol, kKib);
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() >= kKib * 1024; })) << name << ": " << bodies_->reserved();
    Unread second = ask_unread(protocol, kKib);
    EXPECT_EQ(status_of(second), 503u) << name;
    EXPECT_LE(bodies_->reserved(), limits_.process_body_bytes) << name;
    EXPECT_EQ(small_request(protocol), 200u) << name;
    first.client.reset();
    second.client.reset();
    ::close(first.fd);
    ::close(second.fd);
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << name << ": " << bodies_->reserved();
  }
}

// Another user's unread answers stop at its share (an eighth of the budget); the own user's
// answer larger than what is left beside them is sent whole.
TEST_P(LedgerServer, AnotherUsersUnreadAnswersLeaveTheOwnUserRoom) {
  const unsigned other = ::geteuid() == 65534 ? 65533 : 65534;
  const std::size_t each_others_share = other_users_share(other_users_part(limits_.process_body_bytes)).each;
  struct Case {
    Protocol protocol;
    std::size_t kib;  // HTTP/2 answers wait whole on a shut window; HTTP/1.1 ones past the kernel's part
  };
  for (const Case& c : {Case{Protocol::http1, 6 * 1024}, Case{Protocol::http2, 768}}) {
    const char* name = name_of(c.protocol);
    answer_peer_uid(other);
    std::vector<Unread> unread;
    std::size_t refused = 0;
    for (int i = 0; i < 4; ++i) {
      unread.push_back(ask_unread(c.protocol, c.kib));
      refused += status_of(unread.back()) == 503u;
    }
    EXPECT_GE(refused, 3u) << name << ": another user's answers past its share";
    EXPECT_LE(bodies_->reserved(), each_others_share) << name;
    answer_peer_uid(::geteuid());
    int own = connect_client();
    send_text(own, "GET /answer?kib=6144 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = read_to_end(own);
    ::close(own);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << name;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(6 * 1024 * 1024, 'a'))) << name;
    for (auto& u : unread) {
      u.client.reset();
      ::close(u.fd);
    }
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << name << ": " << bodies_->reserved();
  }
}

// While an HTTP/2 connection's unsent answers pass its floor it takes no new request; once the
// client reads them it does again.
TEST_P(LedgerServer, AnHttp2ConnectionWithUnsentAnswersTakesNoNewRequest) {
  Unread unread = ask_unread(Protocol::http2, 128);
  ASSERT_EQ(status_of(unread), 200u);
  auto& client = *unread.client;
  const auto& refused = client.wait(client.request("GET", "/count", std::nullopt), 1000ms);
  EXPECT_EQ(refused.error_code, std::uint32_t{NGHTTP2_REFUSED_STREAM});
  client.open_windows(65535);
  EXPECT_EQ(client.wait(unread.stream, 2000ms).body.size(), 128u * 1024);
  EXPECT_EQ(client.wait(client.request("GET", "/count", std::nullopt), 1000ms).status, 200u);
  unread.client.reset();
  ::close(unread.fd);
}

// LedgerServer with POST /held_answer?kib=N, whose run waits until the test lets it through, then
// answers N KiB.
class AnswerRoomServer : public LedgerServer {
 protected:
  AnswerRoomServer() {
    handler::Router held("/held_answer");
    held.goal("POST", std::make_shared<handler::Handler>("korvelServe::handler::test::held_answer", [this](const Request& q, Response& r) {
      wait_to_answer();
      r.body.assign(std::stoul(q.target.substr(q.target.find('=') + 1)) * 1024, 'a');
    }, handler::Runs::on_blocking_pool));
    body_router_.add(std::move(held));
    site_ = handler::make_site(body_router_, 5800, pool_);
  }
  ~AnswerRoomServer() override { let_answer(); }

  bool wait_running() {
    std::unique_lock lock(gate_mutex_);
    return gate_changed_.wait_for(lock, 5s, [&] { return running_ > answering_; });
  }
  void let_answer() {
    std::lock_guard lock(gate_mutex_);
    answering_ = running_;
    gate_changed_.notify_all();
  }

 private:
  void wait_to_answer() {
    std::unique_lock lock(gate_mutex_);
    const int run = ++running_;
    gate_changed_.notify_all();
    gate_changed_.wait_for(lock, 10s, [&] { return answering_ >= run; });
  }

  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  int running_ = 0;
  int answering_ = 0;
};

// A request whose body was admitted is answered from the room its body held, though other
// connections of its user fill the user's share meanwhile (one holds a connection's most, one the
// rest, one waits for what the request holds): the room is handed to the answer, not given back
// for the waiting one to take. An answer larger than that room still needs room of the share.
TEST_P(AnswerRoomServer, AnAdmittedRequestIsAnsweredFromTheRoomItsBodyHeld) {
  const unsigned other = ::geteuid() == 65534 ? 65533 : 65534;
  const std::size_t others_share =
      other_users_share(other_users_part(limits_.process_body_bytes), limits_.connection_body_bytes()).each;
  struct Case {
    Protocol protocol;
    bool other_user;
    std::size_t answer_kib;  // the body is the limit, 256 KiB
    unsigned status;
  };
  const Case cases[] = {
      {Protocol::http1, false, 128, 200}, {Protocol::http2, false, 128, 200}, {Protocol::http1, true, 128, 200},
      {Protocol::http2, true, 128, 200},  {Protocol::http1, false, 512, 503}, {Protocol::http2, false, 512, 503},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string(name_of(c.protocol)) + (c.other_user ? ", another user, " : ", ") + std::to_string(c.answer_kib) + " KiB";
    const unsigned user = c.other_user ? other : ::geteuid();
    answer_peer_uid(user);
    auto most = bodies_->open(user, c.other_user);
    ASSERT_TRUE(most->reserve(limits_.connection_body_bytes())) << name;

    const std::string path = "/held_answer?kib=" + std::to_string(c.answer_kib);
    const std::string body(limits_.body_bytes, 'x');
    int fd = connect_client();
    std::unique_ptr<H2Client> client;
    std::int32_t stream = 0;
    if (c.protocol == Protocol::http1) {
      send_text(fd, upload_head(path, body.size(), "Connection: close\r\n") + body);
    } else {
      client = std::make_unique<H2Client>(fd, 65535);
      greet(*client);
      stream = client->request("POST", path, body);
      client->pump_until_quiet(100ms);
    }
    ASSERT_TRUE(wait_running()) << name;
    std::this_thread::sleep_for(50ms);  // the connection's reservation settled
    const std::size_t held_by_request = bodies_->reserved() - limits_.connection_body_bytes();
    auto rest = bodies_->open(user, c.other_user);
    rest->hold_anyway((c.other_user ? others_share : limits_.process_body_bytes) - bodies_->reserved());
    ASSERT_TRUE(rest->settled()) << name << ": let in, as the other connections' memory that fits is";
    auto waiting = bodies_->open(user, c.other_user);
    EXPECT_FALSE(waiting->reserve(held_by_request)) << name;

    let_answer();
    std::optional<unsigned> status;
    std::size_t answered_bytes = 0;
    if (client) {
      const auto& exchange = client->wait(stream, 5s);
      status = exchange.status;
      answered_bytes = exchange.body.size();
    } else {
      std::string answer = read_to_end(fd);
      if (answer.size() > 12) status = std::stoul(answer.substr(9, 3));
      answered_bytes = answer.size() - std::min(answer.size(), answer.find("\r\n\r\n") + 4);
    }
    EXPECT_EQ(status, c.status) << name;
    if (c.status == 200) {
      EXPECT_EQ(answered_bytes, c.answer_kib * 1024) << name;
    }
    client.reset();
    ::close(fd);
    for (auto* account : {&waiting, &rest, &most}) account->reset();
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << name << ": " << bodies_->reserved();
  }
}

// GET /count or POST /hold of http://127.0.0.1, the path a literal of the static table's name.
std::string hpack_call(std::string_view method, std::string_view path) {
  return std::string(method == "POST" ? "\x83" : "\x82") + "\x04" + hpack_integer(0, 7, path.size()) +
         std::string(path) + "\x86\x01\x09" + "127.0.0.1";
}

// A stream that is over leaves nothing held on its connection, however it ended: a client that
// opens stream after stream on one connection, answered or refused, is charged what one that
// opened a few is.
TEST_P(LedgerServer, StreamsOverLeaveNothingHeldOnTheirConnection) {
  constexpr std::uint32_t kStreams = 4000;
  const std::uint32_t batch = limits_.concurrent_streams;
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view path;
    std::uint32_t kept_open = 0;     // streams opened first, before the flood, and left open
    bool hold_the_pool = false;      // the pool's thread and its queue taken first
    std::optional<unsigned> status;  // of the flood's streams; nullopt: refused
  };
  const Case cases[] = {
      {"answered", "GET", "/count", 0, false, 200},
      {"refused past the stream limit", "GET", "/count", batch, false, std::nullopt},
      {"refused by a full pool", "POST", "/hold", 0, true, std::nullopt},
  };
  for (const Case& c : cases) {
    int fd = connect_client();
    H2Frames frames(fd);
    frames.acknowledge_settings();
    std::uint32_t id = 1;
    std::string opened;
    for (std::uint32_t i = 0; i < c.kept_open; ++i, id += 2)
      opened += h2_frame(kHeadersFrame, kEndHeaders, id, hpack_call("GET", "/count"));
    frames.send(opened);
    if (c.hold_the_pool) {
      frames.send(h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 1, hpack_call("POST", "/hold")));
      ASSERT_TRUE(holds_.wait_holding()) << c.name;
      frames.send(h2_frame(kHeadersFrame, kEndHeaders | kEndStream, 3, hpack_call("POST", "/hold")));
      std::this_thread::sleep_for(100ms);  // the second waits in the pool's queue
      id = 5;
    }
    std::size_t first_batch_held = 0;
    std::size_t as_expected = 0;
    for (std::uint32_t sent = 0; sent < kStreams && !frames.ended; sent += batch) {
      std::string flood;
      std::uint32_t last = 0;
      for (std::uint32_t i = 0; i < batch; ++i, id += 2) {
        flood += h2_frame(kHeadersFrame, kEndHeaders | kEndStream, id, hpack_call(c.method, c.path));
        last = id;
      }
      frames.send(flood);
      frames.wait(last);
      as_expected +=
          c.status ? frames.status[last] == *c.status : frames.reset[last] == std::uint32_t{NGHTTP2_REFUSED_STREAM};
      if (sent == 0) first_batch_held = bodies_->reserved();
    }
    EXPECT_EQ(as_expected, kStreams / batch) << c.name;
    EXPECT_LE(bodies_->reserved(), first_batch_held + 16 * 1024) << c.name << ": after " << kStreams << " streams";
    EXPECT_EQ(frames.goaway, std::nullopt) << c.name;
    if (c.hold_the_pool) {
      holds_.release();
      frames.wait(1);
      frames.wait(3);
      EXPECT_EQ(frames.status[1], 200u) << c.name;
      EXPECT_EQ(frames.status[3], 200u) << c.name;
    }
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << c.name << ": " << bodies_->reserved();
  }
}

// LedgerServer with a budget of 1 MiB.
class HeadLedgerServer : public LedgerServer {
 protected:
  HeadLedgerServer() {
    limits_.process_body_bytes = 1024 * 1024;
    bodies_ = body_budget_of(limits_);
  }
};

// Only answers that wait for the client's windows keep new requests out: answers still being
// written to a client whose windows are open (here more than its socket takes at once) do not.
TEST_P(LedgerServer, AnswersStillBeingWrittenToOpenWindowsKeepNoRequestOut) {
  int fd = connect_client();
  H2Client client(fd, 1 << 30);
  client.open_windows(1 << 30);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.request("GET", "/answer?kib=2048", std::nullopt));
  client.send_queued();
  std::this_thread::sleep_for(300ms);  // written until the socket takes no more
  ids.push_back(client.request("GET", "/count", std::nullopt));
  client.send_queued();
  for (auto id : ids) {
    const auto& exchange = client.wait(id, 5000ms);
    EXPECT_EQ(exchange.status, 200u) << id << ": reset with " << exchange.error_code;
  }
  ::close(fd);
}

// An HTTP/1.1 head still arriving counts field by field: heads of many tiny fields without their
// end (the parser takes the fields of the first read, 64 KiB of memory and more, and the rest once
// the head's end has come) hold them in the budget, those past it are refused at once, and a small
// request is still answered.
TEST_P(HeadLedgerServer, AnHttp1HeadStillArrivingCountsFieldByField) {
  std::string unended = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 3000; ++i) unended += "a:b\r\n";
  int first = connect_client();
  send_text(first, unended);
  EXPECT_TRUE(eventually([&] { return bodies_->reserved() >= 32 * 1024; })) << bodies_->reserved();
  std::vector<int> more;
  for (int i = 0; i < 48; ++i) {
    more.push_back(connect_client());
    send_text(more.back(), unended);
  }
  std::vector<pollfd> answered;
  for (int fd : more) answered.push_back({fd, POLLIN, 0});
  ASSERT_GT(::poll(answered.data(), answered.size(), 2000), 0) << "no head refused";
  for (const auto& p : answered) {
    char line[13] = {};
    if (!p.revents) continue;
    EXPECT_EQ(::recv(p.fd, line, 12, MSG_WAITALL) == 12 ? std::string(line + 9, 3) : "", "503");
  }
  EXPECT_FALSE(readable_within(first, 0ms)) << "a head within the budget waits for its end";
  EXPECT_TRUE(eventually([&] { return bodies_->reserved() <= limits_.process_body_bytes; })) << bodies_->reserved();
  EXPECT_EQ(small_request(Protocol::http1), 200u);
  ::close(first);
  for (int fd : more) ::close(fd);
  EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << bodies_->reserved();
}

// A chunked body's trailer of many tiny fields is let go before the handler runs: no handler
// reads it, and the handler may run long.
TEST_P(HeadLedgerServer, ATrailerIsLetGoBeforeItsHandlerRuns) {
  std::string request =
      "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "1\r\nx\r\n0\r\n";
  for (int i = 0; i < 3000; ++i) request += "a:b\r\n";
  int fd = connect_client();
  send_text(fd, request + "\r\n");
  ASSERT_TRUE(holds_.wait_holding());
  EXPECT_LT(bodies_->reserved(), 8 * 1024u);
  holds_.release();
  EXPECT_TRUE(read_to_end(fd).ends_with("\r\n\r\n1"));
  ::close(fd);
}

// Other users, as many as fill the others' part of the budget with their shares, each with as
// many connections as a share holds bodies of the limit, whose bodies (half the users' of the
// declared limit, the others' chunked) send 36 KiB and stop, hold about what they sent: one more
// user's 64 KiB form is answered at once over either protocol.
TEST_P(HeadOnlyServer, StalledBodiesOfOtherUsersLeaveOneMoreUsersFormAnswered) {
  constexpr std::size_t kSent = 36 * 1024;
  const OtherUsersShare share =
      other_users_share(other_users_part(limits_.process_body_bytes), limits_.connection_body_bytes());
  const std::string head = "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string stalled[] = {
      head + "Content-Length: " + std::to_string(limits_.body_bytes) + "\r\n\r\n" + std::string(kSent, 'x'),
      head + "Transfer-Encoding: chunked\r\n\r\n9000\r\n" + std::string(kSent, 'x'),
  };
  std::vector<int> stalls;
  for (unsigned user = 0; user < share.together / share.each; ++user) {
    answer_peer_uid(60001 + user);
    for (std::size_t i = 0; i < share.each / limits_.body_bytes; ++i) {
      const std::size_t before = bodies_->reserved();
      stalls.push_back(connect_client());
      send_text(stalls.back(), stalled[user % 2]);
      ASSERT_TRUE(eventually([&] { return bodies_->reserved() > before; })) << "its body is read past one read";
    }
  }
  EXPECT_LE(bodies_->reserved(), stalls.size() * 2 * kSent) << "each holds about what it sent";

  answer_peer_uid(60001 + share.together / share.each);
  const std::string form(64 * 1024, 'x');
  for (Protocol protocol : {Protocol::http1, Protocol::http2}) {
    const char* name = protocol == Protocol::http1 ? "HTTP/1.1" : "HTTP/2";
    int fd = connect_client();
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    if (protocol == Protocol::http1) {
      send_text(fd, "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
      std::string all = read_to_end(fd);
      answer = all.substr(all.find("\r\n\r\n") + 4);
    } else {
      H2Client client(fd, 65535);
      answer = client.wait(client.request("POST", "/size", form), 5s).body;
    }
    EXPECT_EQ(answer, std::to_string(form.size())) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << name;
    ::close(fd);
  }
  for (int fd : stalls) ::close(fd);
}

// Bodies of 96 KiB, 16 streams a connection that may each send 16 KiB before their turn, and a
// budget of 4 MiB for the whole process: the memory of 40 connections past their floors takes
// about a quarter of it, and a few connections' bodies at a time fill the rest.
class UploadFloodServer : public BodyServer {
 protected:
  UploadFloodServer() {
    limits_.body_bytes = 96 * 1024;
    limits_.stream_body_window = 16 * 1024;
    limits_.concurrent_streams = 16;
    limits_.process_body_bytes = 4 * 1024 * 1024;
    bodies_ = body_budget_of(limits_);
  }

  // 40 connections, each with `uploads` uploads as many at once as it may: the uploads answered
  // whole. A stream refused for want of room for its head is sent again, as a client may. How
  // fast they go is the benchmark's; the clients give up only once no connection has had an
  // answer for `stall`, a turn that never comes. `sample` runs every few milliseconds meanwhile.
  int answered_uploads(int uploads = 50, std::chrono::seconds stall = 20s, const std::function<void()>& sample = {}) {
    constexpr int kConnections = 40;
    const std::string body(limits_.body_bytes - 64, 'x');
    std::atomic<std::chrono::steady_clock::time_point> last_answer{std::chrono::steady_clock::now()};
    std::atomic_bool flooding{true};
    std::jthread sampler([&] {
      while (sample && flooding.load()) {
        sample();
        std::this_thread::sleep_for(2ms);
      }
    });
    std::atomic<int> answered{0};
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kConnections; ++c)
        clients.emplace_back([&] {
          int fd = connect_client();
          H2Client client(fd, 65535);
          client.wait(client.request("POST", "/size", ""), 5s);  // past the settings
          std::list<std::int32_t> open;
          for (int i = 0; i < uploads; ++i) open.push_back(client.request("POST", "/size", body));
          while (!open.empty() && !client.ended()) {
            const auto& exchange = client.wait(open.front(), 100ms);
            if (!exchange.closed) {
              if (std::chrono::steady_clock::now() - last_answer.load() > stall) break;
              continue;
            }
            open.pop_front();
            if (exchange.body == std::to_string(body.size())) {
              ++answered;
              last_answer.store(std::chrono::steady_clock::now());
            } else if (exchange.error_code == std::uint32_t{NGHTTP2_REFUSED_STREAM}) {
              open.push_back(client.request("POST", "/size", body));
            }
          }
          ::close(fd);
        });
    }
    flooding.store(false);
    return answered;
  }
  static constexpr int kUploadsInAll = 40 * 50;
};

// The streams waiting for their turn take the connection's window, each connection's turn raises
// what it holds while the others wait, and every upload is answered.
TEST_P(UploadFloodServer, AnswersEveryUploadOfManyConnectionsAtOnce) {
  EXPECT_EQ(answered_uploads(), kUploadsInAll);
  EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << bodies_->reserved();
}

// The same uploads from another user, with the window a stream has before its turn by default,
// whose share (an eighth of a budget of 12 MiB) holds the 40 connections' memory and a few
// connections' bodies: a connection waiting for its turn holds nothing past its floor, and every
// upload is answered in turn.
class OtherUserUploadFloodServer : public UploadFloodServer {
 protected:
  OtherUserUploadFloodServer() {
    limits_.stream_body_window = Limits{}.stream_body_window;
    limits_.process_body_bytes = 12 * 1024 * 1024;
    bodies_ = body_budget_of(limits_);
    answer_peer_uid(::geteuid() == 65534 ? 65533 : 65534);
  }
};

TEST_P(OtherUserUploadFloodServer, AnswersEveryUploadWithinTheUsersShare) {
  EXPECT_EQ(answered_uploads(), kUploadsInAll);
  EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << bodies_->reserved();
}

// The same user's uploads of 16 KiB, every stream a connection may open at once open, 100: what
// the streams of 40 connections hold in the library and the heads alone passes the user's share
// (a quarter of the other users' half of 12 MiB), so new streams are refused, and sent again,
// before they take the room the bodies of those taken need. Every upload is answered, and what the
// budget lets in never passes the user's share. The library's state of streams begun before they
// could be refused is counted past the room: how much of it there is depends on how much input
// each turn finds waiting, so it is no bound.
class OtherUserManyStreamsUploadFloodServer : public OtherUserUploadFloodServer {
 protected:
  OtherUserManyStreamsUploadFloodServer() {
    limits_.body_bytes = 16 * 1024;
    limits_.concurrent_streams = 100;
    bodies_ = body_budget_of(limits_);
  }
};

TEST_P(OtherUserManyStreamsUploadFloodServer, AnswersEveryUploadWhileTheStreamsHeadsPassTheUsersShare) {
  constexpr int kUploads = 100;
  const std::size_t share =
      other_users_share(other_users_part(limits_.process_body_bytes), limits_.connection_body_bytes()).each;
  std::size_t most = 0;
  EXPECT_EQ(answered_uploads(kUploads, 20s, [&] { most = std::max(most, bodies_->let_in()); }), 40 * kUploads);
  EXPECT_LE(most, share) << "let in";
  EXPECT_TRUE(eventually([&] { return bodies_->reserved() == 0; })) << bodies_->reserved();
}

// Connections that each open every stream they may with a held head just under the limit, a few
// bytes on the wire naming one large table entry again and again, and never read, then close: the
// server takes them a turn at a time as they come and as they go, so a third client's request is
// answered within 1 s all along.
TEST_P(Server, AnswersAThirdClientWhileHeldHeadsFloodIn) {
  constexpr int kConnections = 100;
  std::string flood = std::string(kPreface) + h2_frame(4, 0, 0, "");
  const std::string entry = hpack_literal("x-big", std::string(3990, 'a'), true);
  for (std::uint32_t i = 0; i < limits_.concurrent_streams; ++i)
    flood += h2_frame(kHeadersFrame, kEndHeaders, 2 * i + 1,
                      hpack_request(true) + (i == 0 ? entry : std::string(1, '\xBE')) + std::string(3, '\xBE'));
  std::atomic_bool flooding{true};
  std::vector<std::chrono::steady_clock::duration> probes;
  std::thread prober([&] {
    while (flooding.load()) {
      std::this_thread::sleep_for(250ms);
      const auto start = std::chrono::steady_clock::now();
      int fd = connect_client();
      send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(readable_within(fd, 5000ms)) << "probe " << probes.size();
      probes.push_back(std::chrono::steady_clock::now() - start);
      ::close(fd);
    }
  });
  std::vector<int> open;
  for (int c = 0; c < kConnections; ++c) {
    int fd = connect_client();
    ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    open.push_back(fd);
  }
  std::this_thread::sleep_for(1s);  // the heads come in
  for (int fd : open) ::close(fd);
  std::this_thread::sleep_for(1s);  // and go
  flooding.store(false);
  prober.join();
  ASSERT_GE(probes.size(), 4u);  // some as the heads come in, some as they go
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_LT(probes[i], 1s) << "probe " << i;
}

// Each other user holds at most 2 connections, all of them together 3; the own user is not counted.
class PeerServer : public Server {
 protected:
  PeerServer() {
    limits_.connections = {2, 3, 512};
    limits_.request_head = 5s;
  }
};

TEST_P(PeerServer, OtherUsersTogetherHoldNoMoreConnectionsThanTheirTotal) {
  struct Case {
    unsigned uid;
    bool served;
  };
  const unsigned own = ::geteuid();
  const unsigned first = own == 65534 ? 65532 : 65534;
  const unsigned second = own == 65533 ? 65531 : 65533;
  const Case cases[] = {{first, true}, {first, true}, {first, false}, {second, true}, {second, false}, {own, true}};
  std::vector<int> open;
  for (const auto& c : cases) {
    answer_peer_uid(c.uid);
    open.push_back(connect_client());
    std::this_thread::sleep_for(20ms);  // accepted, or refused, before the next lookup
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    const std::string_view get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(open[i], get.data(), get.size(), MSG_NOSIGNAL);
    std::string answer = read_to_end(open[i]);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0) == 0, cases[i].served) << i << ": " << answer;
    ::close(open[i]);
  }
}

// Refused connections are closed on the connection threads: while those are held, no more of them
// stay open than the room the shares keep for them, and once the threads run every one is closed.
TEST_P(PeerServer, RefusedConnectionsWaitingToBeClosedHoldNoMoreThanTheirRoom) {
  constexpr int kRefused = 3 * static_cast<int>(kMostRefusedClosing);
  const unsigned other = ::geteuid() == 65534 ? 65533 : 65534;
  answer_peer_uid(other);
  std::vector<int> kept = {connect_client(), connect_client()};  // the user's whole share
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  boost::asio::post(acceptor_.get_executor(), [&] {
    for (int i = 0; i < 2; ++i)  // each connection thread, in the order connections go to them
      boost::asio::post(runtime_.next(), [released] { released.wait(); });
    holding.set_value();
  });
  holding.get_future().wait();
  std::vector<int> refused;
  for (int c = 0; c < kRefused; ++c) {
    refused.push_back(connect_client());
    send_text(refused.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  auto still_open = [&] {
    return std::count_if(refused.begin(), refused.end(), [](int fd) { return !readable_within(fd, 0ms); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (still_open() > static_cast<long>(kMostRefusedClosing) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(still_open(), static_cast<long>(kMostRefusedClosing)) << "of " << kRefused << " refused";
  release.set_value();
  for (int fd : refused) EXPECT_TRUE(readable_within(fd, 2000ms)) << "a refused connection left open";
  for (int fd : refused) ::close(fd);
  for (int fd : kept) ::close(fd);
}

class KernelPeerServer : public Server {
 protected:
  KernelPeerServer() { kernel_peer_lookup_ = true; }
};

// Clients that connect and leave before the service takes their connections (a flood client's
// connect that gave up) must not make it slow to reach the ones queued behind them.
TEST_P(KernelPeerServer, AnswersAClientQueuedBehindConnectionsWhoseClientsLeft) {
  constexpr int kLeft = 1000;
  struct Case {
    const char* name;
    bool reset;  // the client's socket gone at once, else left closing
  };
  for (const Case c : {Case{"closed", false}, Case{"reset", true}}) {
    std::promise<void> hold;
    boost::asio::post(acceptor_.get_executor(), [held = hold.get_future().share()] { held.wait(); });
    for (int i = 0; i < kLeft; ++i) {
      int left = connect_client();
      const linger abort{1, 0};
      if (c.reset) ::setsockopt(left, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(left);
    }
    int fd = connect_client();
    send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    hold.set_value();
    EXPECT_TRUE(readable_within(fd, 1000ms)) << "behind " << kLeft << " connections whose clients " << c.name;
    EXPECT_EQ(read_to_end(fd).rfind("HTTP/1.1 200 OK", 0), 0u) << c.name;
    ::close(fd);
  }
}

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Other users may hold no connection: one the lookup cannot tell is refused as an unknown user's.
// A request's head may take far longer than any client below holds it back.
class OwnUserOnlyServer : public KernelPeerServer {
 protected:
  OwnUserOnlyServer() {
    limits_.connections = {0, 0, 512};
    limits_.request_head = 10s;
  }

  // What the process holds once the accept loop has begun, which opens a descriptor for good.
  std::size_t descriptors_of_the_idle_service() {
    std::promise<void> begun;
    boost::asio::post(acceptor_.get_executor(), [&] { begun.set_value(); });
    begun.get_future().wait();
    return open_descriptors();
  }

  // Returns once the process holds `descriptors` again and each reactor has ended the round in which
  // it closed the connections that held the rest, and so dropped their sessions. Nothing of the
  // service may still be letting a connection go when a test takes every descriptor: the
  // sanitizers' check of a type met for the first time takes a descriptor of its own, and fails
  // the process without one.
  void wait_until_closed_down_to(std::size_t descriptors) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_descriptors() > descriptors && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(open_descriptors(), descriptors) << "the service still holds a closed connection";
    std::promise<std::vector<runtime::Reactor*>> reactors;
    boost::asio::post(acceptor_.get_executor(), [&] {  // the reactors are handed out there
      std::vector<runtime::Reactor*> all;
      for (unsigned i = 0; i < kThreads; ++i) all.push_back(&runtime_.next_reactor());
      reactors.set_value(all);
    });
    for (runtime::Reactor* reactor : reactors.get_future().get()) {
      std::promise<void> next_round;
      reactor->post([&] { reactor->post([&] { next_round.set_value(); }); });
      next_round.get_future().wait();
    }
  }
};

// The process's descriptors held until `free` are left, given back when it ends.
class DescriptorsHeld {
 public:
  explicit DescriptorsHeld(std::size_t free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (; free > 0 && !held_.empty(); --free) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsHeld() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// With the last descriptor taken by the connection itself, its lookup still tells whose it is: the
// lookup needs no descriptor of its own, so the own user's connection is not taken for a stranger's.
// While the connection holds that descriptor every accept fails though nothing waits, and the loop
// waits for the next connection rather than failing again at once.
TEST_P(OwnUserOnlyServer, TellsTheOwnUsersConnectionWithTheLastDescriptor) {
  auto answer = [&](std::chrono::milliseconds held_for) {
    int fd = connect_client();
    send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::this_thread::sleep_for(held_for);
    send_text(fd, "Connection: close\r\n\r\n");
    std::string answered = read_to_end(fd);
    ::close(fd);
    return answered;
  };
  const std::size_t descriptors = descriptors_of_the_idle_service();
  ASSERT_EQ(answer(0ms).rfind("HTTP/1.1 200 OK", 0), 0u) << "before the limit";
  wait_until_closed_down_to(descriptors);
  DescriptorsHeld held(2);  // the client's socket and the one the service takes
  EXPECT_EQ(answer(300ms).rfind("HTTP/1.1 200 OK", 0), 0u) << "at the limit, held a while";
}

// Threads whose every turn is long with their connections' work must still take a full listen
// queue at once: a flood's connects keep it full, and a client queued at its end waits for it.
TEST_P(KernelPeerServer, AnswersAClientAtTheEndOfAFullListenQueueWhileConnectionsKeepThreadsBusy) {
  constexpr int kQueued = 3000;
  struct Turns {
    boost::asio::any_io_executor thread;
    std::shared_ptr<std::atomic_bool> busy;
    void operator()() const {
      std::this_thread::sleep_for(20ms);  // the connections' work of one turn
      if (busy->load()) boost::asio::post(thread, *this);
    }
  };
  const Turns turns{runtime_.first().get_executor(), std::make_shared<std::atomic_bool>(true)};
  std::promise<void> hold;
  boost::asio::post(acceptor_.get_executor(), [held = hold.get_future().share()] { held.wait(); });
  boost::asio::post(turns.thread, turns);
  for (int c = 0; c < kQueued; ++c) ::close(connect_client());
  int fd = connect_client();
  send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  hold.set_value();
  EXPECT_TRUE(readable_within(fd, 1000ms)) << "behind " << kQueued << " queued connections";
  turns.busy->store(false);
  EXPECT_EQ(read_to_end(fd).rfind("HTTP/1.1 200 OK", 0), 0u);
  ::close(fd);
}

constexpr runtime::IoBackend kBackends[] = {runtime::IoBackend::io_uring, runtime::IoBackend::epoll};

// An answer a handler's thread brings after the server has gone finds nothing to bring it to, and
// letting go of what it held touches nothing of the server.
class LateAnswer : public ::testing::TestWithParam<runtime::IoBackend> {
 protected:
  void SetUp() override {
    if (backend_here(GetParam()) != GetParam()) GTEST_SKIP() << "io_uring is not usable here";
  }
};

TEST_P(LateAnswer, AnAnswerAfterTheServerIsGoneIsDropped) {
  struct Case {
    const char* protocol;
    bool http2;
  };
  for (const Case c : {Case{"HTTP/1.1", false}, Case{"HTTP/2", true}}) {
    std::promise<std::function<void(Response)>> kept;
    const Site site{5800, [](const Request&) { return true; },
                    [&](Request, std::function<void(Response)> done, runtime::Abandoned) -> std::optional<Response> {
                      kept.set_value(std::move(done));
                      return std::nullopt;
                    }};
    const Limits limits;
    auto runtime = std::make_unique<runtime::IoRuntime>(2, GetParam());
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
        runtime->accepting(), boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0});
    start_accepting(*acceptor, *runtime, site, limits,
                    [](const os::TcpConnection&) { return std::optional<unsigned>(::geteuid()); });
    std::thread first([&] { runtime->run(); });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor->local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::optional<H2Client> h2;
    if (c.http2) {
      h2.emplace(fd, 65535);
      h2->request("GET", "/", std::nullopt);
      h2->send_queued();
    } else {
      constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), 0), ssize_t(kRequest.size()));
    }
    auto asked = kept.get_future();
    ASSERT_EQ(asked.wait_for(5s), std::future_status::ready) << c.protocol;
    auto done = asked.get();
    runtime->stop();
    first.join();
    acceptor.reset();
    runtime.reset();
    done(plain_response(200, "OK"));
    done = nullptr;
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LateAnswer, ::testing::ValuesIn(kBackends), backend_name);

INSTANTIATE_TEST_SUITE_P(Backends, Server, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, BusyServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, BodyServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, TurnServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ProcessBudgetServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, LedgerServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, HeadLedgerServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, AnswerRoomServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ShortWaitServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, HeadOnlyServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, UploadFloodServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, OtherUserUploadFloodServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, OtherUserManyStreamsUploadFloodServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, PeerServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, KernelPeerServer, ::testing::ValuesIn(kBackends), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, OwnUserOnlyServer, ::testing::ValuesIn(kBackends), backend_name);

}  // namespace
}  // namespace korvelServe::http
