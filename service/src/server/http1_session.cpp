#include "server/http1_session.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/deadline.h"
#include "server/tcp_connection.h"

namespace korvelServe::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Only the chunked coding frames a request body here; any other coding leaves its length unknown.
bool transfer_coding_accepted(const bhttp::request_parser<bhttp::string_body>::value_type& message) {
  auto codings = message.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  return std::next(codings.first) == codings.second && iequals(codings.first->value(), "chunked");
}

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(asio::ip::tcp::socket socket, Accepted accepted, const Site& site, const Limits& limits)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        site_(site),
        limits_(limits),
        connection_(connection_of(socket_)),
        slot_(std::move(accepted.slot)) {
    const std::string& received = accepted.received;
    auto space = buffer_.prepare(received.size());
    asio::buffer_copy(space, asio::buffer(received.data(), received.size()));
    buffer_.commit(received.size());
    first_head_due_ = accepted.first_byte + limits_.request_head;
  }

  // The first head was begun when the connection's first byte came.
  void start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // for write_now; failing, every write waits its turn
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    deadline_.expire_at(first_head_due_, shared_from_this(), &Http1Session::close);
    read_header();
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  void expire_after(std::chrono::milliseconds after) { deadline_.expire_after(after, shared_from_this(), &Http1Session::close); }

  // Waits up to `idle` for the next request to begin, then gives its head the head deadline.
  void read_head(std::chrono::milliseconds idle) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    body_too_large_ = false;
    if (buffer_.size() > 0) return read_head_now();
    expire_after(idle);
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head_now();
    });
  }

  // A head that is all in the buffer (the usual case: one read brings it) is parsed here, without
  // a trip through the event loop; only a head still incomplete is read on.
  void read_head_now() {
    expire_after(limits_.request_head);
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == bhttp::error::need_more) return read_header();
    on_head(ec);
  }

  void read_header() {
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  static bool connection_ended(error_code ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
  }

  // Everything answered here comes before the body is read, so a refusal ends the connection.
  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(plain_response(431, "Request Header Fields Too Large"));
    if (ec == bhttp::error::body_limit) {
      // The declared length is past the limit: the handler sees the body flagged, and the
      // connection ends after the answer since the body is not read.
      body_too_large_ = true;
      close_after_ = true;
    } else if (closed_ || connection_ended(ec)) {
      return close();
    } else if (ec || !transfer_coding_accepted(parser_->get())) {
      return refuse(plain_response(400, "Bad Request"));
    }

    take_head();
    // HTTP/1.1 must name the authority it asks; HTTP/1.0 predates Host.
    if (version_ >= 11 && parser_->get().count(bhttp::field::host) == 0)
      return refuse(plain_response(400, "Bad Request"));
    if (auto refusal = screen(site_, head_, authorities_)) return refuse(std::move(*refusal));
    if (body_too_large_ || parser_->is_done()) return on_request();
    if (iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      auto reply = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(socket_, *reply, [self = shared_from_this(), reply](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    expire_after(limits_.keep_alive_idle);
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) {
        self->body_too_large_ = true;
        self->close_after_ = true;
        return self->on_request();
      }
      if (self->closed_ || connection_ended(ec)) return self->close();
      if (ec) return self->refuse(plain_response(400, "Bad Request"));
      self->on_request();
    });
  }

  // An absolute-form target names the authority itself, in place of any Host header.
  void take_head() {
    auto& message = parser_->get();
    head_ = Request{};
    authorities_.clear();
    head_.method = std::string(message.method_string());
    head_.connection = connection_;
    head_.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      head_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (field.name() == bhttp::field::host) authorities_.emplace_back(field.value());
    }
    if (auto absolute = absolute_target(message.target())) {
      head_.target = std::move(absolute->origin_form);
      authorities_.assign(1, std::move(absolute->authority));
    } else {
      head_.target = std::string(message.target());
    }
    keep_alive_ = message.keep_alive();
    head_request_ = message.method() == bhttp::verb::head;
    version_ = message.version();
  }

  void on_request() {
    Request request = std::move(head_);
    if (close_after_) keep_alive_ = false;
    if (body_too_large_)
      request.body_too_large = true;
    else
      request.body = std::move(parser_->get().body());
    deadline_.clear();
    auto self = shared_from_this();
    abandoned_ = std::make_shared<std::atomic_bool>(false);
    auto ready = site_.dispatch(
        std::move(request),
        [self](Response response) {
          asio::post(self->socket_.get_executor(),
                     [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
        },
        abandoned_);
    if (ready) return write(std::move(*ready));
    watch_peer();
  }

  // While a handler works, the client going away (its end closed or reset) abandons the
  // request. Bytes pipelined behind it end the watch: they are the next request's.
  void watch_peer() {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->closed_ || !self->abandoned_) return;
      char byte = 0;
      ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->close();
      if (n < 0) self->watch_peer();
    });
  }

  void write(Response response) {
    if (closed_) return;
    abandoned_.reset();
    error_code ignored;
    socket_.cancel(ignored);  // the peer watch
    if (response.abandoned) return close();
    serializer_.reset();
    auto& message = message_.emplace();
    message.version(version_);
    message.result(response.status);
    for (auto& header : response.headers) message.insert(header.name, header.value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive_);
    message.prepare_payload();
    auto& serializer = serializer_.emplace(message);
    expire_after(limits_.request_head);
    if (write_now(serializer)) return written();
    auto done = [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->written();
    };
    if (head_request_)
      bhttp::async_write_header(socket_, serializer, std::move(done));
    else
      bhttp::async_write(socket_, serializer, std::move(done));
  }

  // Sends what the socket takes at once (a small answer: all of it); false leaves the rest, if
  // any, to the asynchronous write, which resumes the serializer where this one stopped.
  bool write_now(bhttp::response_serializer<bhttp::string_body>& serializer) {
    if (!socket_.non_blocking()) return false;
    error_code ec;
    if (head_request_)
      bhttp::write_header(socket_, serializer, ec);
    else
      bhttp::write(socket_, serializer, ec);
    return !ec && (head_request_ ? serializer.is_header_done() : serializer.is_done());
  }

  // The next request is read once the answer is out. One already in the buffer (pipelined) is
  // taken from the event loop, so a burst of them does not nest calls.
  void written() {
    if (!keep_alive_) return linger();
    if (buffer_.size() == 0) return read_head(limits_.keep_alive_idle);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read_head(self->limits_.keep_alive_idle); });
  }

  // Answers and ends the connection: what follows in it is never read as a request.
  void refuse(Response response) {
    keep_alive_ = false;
    head_request_ = false;
    write(std::move(response));
  }

  // After the last answer, bytes the client still sends (a body, pipelined requests) are read and
  // dropped for a while before closing, so that closing with them unread does not reset the
  // connection before the client has read the answer.
  void linger() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    expire_after(limits_.linger);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drained_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (abandoned_) abandoned_->store(true);
    deadline_.cancel();
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  asio::ip::tcp::socket socket_;
  Deadline deadline_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<bhttp::response<bhttp::string_body>> message_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  const Site& site_;
  const Limits& limits_;
  const std::optional<os::TcpConnection> connection_;
  std::shared_ptr<void> slot_;
  Deadline::Clock::time_point first_head_due_;
  std::shared_ptr<std::atomic_bool> abandoned_;  // of the request a handler is working on
  Request head_;
  std::vector<std::string> authorities_;
  std::array<char, 4096> drained_{};
  bool body_too_large_ = false;
  bool close_after_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool closed_ = false;
  unsigned version_ = 11;
};

}  // namespace

void serve_http1(asio::ip::tcp::socket socket, Accepted accepted, const Site& site, const Limits& limits) {
  std::make_shared<Http1Session>(std::move(socket), std::move(accepted), site, limits)->start();
}

}  // namespace korvelServe::http
