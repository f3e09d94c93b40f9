#include "server/http1_session.h"

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvelServe::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(asio::ip::tcp::socket socket, std::string_view received, const Site& site, const Limits& limits)
      : stream_(std::move(socket)), site_(site), limits_(limits) {
    auto space = buffer_.prepare(received.size());
    asio::buffer_copy(space, asio::buffer(received.data(), received.size()));
    buffer_.commit(received.size());
  }

  void start() { read_head(limits_.request_head); }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // Waits for the next request (up to `idle`), then gives its head the head deadline.
  void read_head(std::chrono::seconds idle) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    body_too_large_ = false;
    if (buffer_.size() > 0) return read_head_now();
    stream_.expires_after(idle);
    stream_.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                [self = shared_from_this()](error_code ec) {
                                  if (ec) return self->close();
                                  self->read_head_now();
                                });
  }

  void read_head_now() {
    stream_.expires_after(limits_.request_head);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return too_large();
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return close();
    if (ec) return refuse(400, "Bad Request");

    if (parser_->is_done()) return on_request();
    auto expect = parser_->get()[bhttp::field::expect];
    if (iequals(expect, "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      stream_.expires_after(limits_.request_head);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(limits_.keep_alive_idle);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->too_large();
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset)
        return self->close();
      if (ec) return self->refuse(400, "Bad Request");
      self->on_request();
    });
  }

  // The body passed the limit: the handler sees it flagged, and the connection ends after the
  // answer since the rest of the body is not read.
  void too_large() {
    body_too_large_ = true;
    close_after_ = true;
    on_request();
  }

  Request take_request(std::vector<std::string>& authorities) {
    auto& message = parser_->get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    for (const auto& header : request.headers)
      if (iequals(header.name, "host")) authorities.push_back(header.value);
    if (body_too_large_)
      request.body_too_large = true;
    else
      request.body = std::move(message.body());
    keep_alive_ = message.keep_alive() && !close_after_;
    head_request_ = message.method() == bhttp::verb::head;
    version_ = message.version();
    return request;
  }

  void on_request() {
    std::vector<std::string> authorities;
    Request request = take_request(authorities);
    stream_.expires_never();
    auto self = shared_from_this();
    dispatch(site_, std::move(request), std::move(authorities), [self](Response response) {
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
    });
  }

  void write(Response response) {
    if (response.abandoned) return close();
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
    message->version(version_);
    message->result(response.status);
    for (auto& header : response.headers) message->insert(header.name, header.value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*message);
    stream_.expires_after(limits_.request_head);
    auto done = [self = shared_from_this(), message, serializer](error_code ec, std::size_t) {
      if (ec || !self->keep_alive_) return self->close();
      self->read_head(self->limits_.keep_alive_idle);
    };
    if (head_request_)
      bhttp::async_write_header(stream_, *serializer, std::move(done));
    else
      bhttp::async_write(stream_, *serializer, std::move(done));
  }

  void refuse(unsigned status, std::string_view text) {
    keep_alive_ = false;
    head_request_ = false;
    Response response;
    response.status = status;
    response.body = text;
    response.set_header("Content-Type", "text/plain; charset=utf-8");
    write(std::move(response));
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  const Site& site_;
  const Limits& limits_;
  bool body_too_large_ = false;
  bool close_after_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  unsigned version_ = 11;
};

}  // namespace

void serve_http1(asio::ip::tcp::socket socket, std::string_view received, const Site& site, const Limits& limits) {
  std::make_shared<Http1Session>(std::move(socket), received, site, limits)->start();
}

}  // namespace korvelServe::http
