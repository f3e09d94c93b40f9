#include "server/listener.h"

#include <array>
#include <memory>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "server/http1_session.h"
#include "server/http2_session.h"

namespace korvelServe::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// After running out of descriptors, accepting again at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Reads until the bytes either differ from the HTTP/2 client preface or hold all of it.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(asio::ip::tcp::socket socket, const Site& site, const Limits& limits)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), site_(site), limits_(limits) {}

  void start() {
    deadline_.expires_after(limits_.request_head);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) {
        error_code ignored;
        self->socket_.close(ignored);
      }
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return;
      self->received_.append(self->chunk_.data(), n);
      self->decide();
    });
  }

  void decide() {
    std::size_t compared = std::min(received_.size(), kClientPreface.size());
    bool preface_so_far = std::string_view(received_).substr(0, compared) == kClientPreface.substr(0, compared);
    if (preface_so_far && compared < kClientPreface.size()) return read();
    deadline_.cancel();
    if (preface_so_far)
      serve_http2(std::move(socket_), received_, site_, limits_);
    else
      serve_http1(std::move(socket_), received_, site_, limits_);
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  const Site& site_;
  const Limits& limits_;
  std::array<char, 4096> chunk_{};
  std::string received_;
};

struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  AcceptLoop(asio::ip::tcp::acceptor& acceptor, runtime::IoRuntime& runtime, const Site& site, const Limits& limits)
      : acceptor(acceptor), runtime(runtime), backoff(acceptor.get_executor()), site(site), limits(limits) {}

  void accept() {
    acceptor.async_accept(runtime.next(),
                          [self = shared_from_this()](error_code ec, asio::ip::tcp::socket socket) {
                            if (ec) return self->after_failure(ec);
                            error_code ignored;
                            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                            std::make_shared<ProtocolDetector>(std::move(socket), self->site, self->limits)->start();
                            self->accept();
                          });
  }

  // A failed accept ends nothing but that attempt.
  void after_failure(error_code ec) {
    if (ec == asio::error::operation_aborted && !acceptor.is_open()) return;
    backoff.expires_after(kAcceptBackoff);
    backoff.async_wait([self = shared_from_this()](error_code) { self->accept(); });
  }

  asio::ip::tcp::acceptor& acceptor;
  runtime::IoRuntime& runtime;
  asio::steady_timer backoff;
  const Site& site;
  const Limits& limits;
};

}  // namespace

void start_accepting(asio::ip::tcp::acceptor& acceptor, runtime::IoRuntime& runtime, const Site& site,
                     const Limits& limits) {
  std::make_shared<AcceptLoop>(acceptor, runtime, site, limits)->accept();
}

}  // namespace korvelServe::http
