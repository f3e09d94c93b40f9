#include "server/http1_session.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/input_end.h"
#include "server/ledger.h"
#include "server/tcp_connection.h"

namespace korvelServe::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// An answer's status line and the connection's own fields, with the string that holds them.
constexpr std::size_t kAnswerHeadBytes = 128;

// A request body read into the room the session sizes ahead of what the parser takes (room_for), so
// that it never grows past what the budget has.
struct BodyText {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      std::size_t taken = 0;
      for (auto part : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(part.data()), part.size());
        taken += part.size();
      }
      ec = {};
      return taken;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The parser's fields are allocated in the connection's memory, field by field as they arrive.
using Parser = bhttp::request_parser<BodyText, ChargedAllocator<char>>;

// Only the chunked coding frames a request body here; any other coding leaves its length unknown.
bool transfer_coding_accepted(const Parser::value_type& message) {
  auto codings = message.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  return std::next(codings.first) == codings.second && iequals(codings.first->value(), "chunked");
}

void append_number(std::string& out, std::size_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The connection frames the body itself: a handler's own framing headers are not sent.
bool frames_the_body(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

// The status line and header fields of an answer, the handler's in its order, then the
// connection's own: Connection where the version's default is not what happens, and the length.
void append_head(std::string& out, unsigned version, const Response& response, bool keep_alive) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_number(out, response.status);
  out += ' ';
  out += std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(response.status)));
  out += "\r\n";
  for (const auto& header : response.headers) {
    if (frames_the_body(header.name)) continue;
    out.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  append_number(out, response.body.size());
  out += "\r\n\r\n";
}

// The connection lives on one reactor thread, which reads and writes for it: each operation
// asked completes later, in one of received(), sent() or peeked().
class Http1Session : public runtime::Reactor::Socket, public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(int fd, Accepted accepted, std::optional<os::TcpConnection> connection, runtime::Reactor& reactor,
               const Site& site, const Limits& limits)
      : Socket(fd),
        reactor_(reactor),
        deadline_(reactor, [this] { on_deadline(); }),
        bodies_(std::move(accepted.bodies)),
        memory_(std::make_shared<ConnectionMemory>(bodies_)),
        door_(std::move(accepted.door)),
        site_(site),
        limits_(limits),
        connection_(std::move(connection)),
        slot_(std::move(accepted.slot)),
        user_(accepted.user),
        own_user_(accepted.own_user),
        first_head_due_(accepted.first_byte + limits.request_head) {
    const std::string& received = accepted.received;
    buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
  }

  // On the reactor's thread. The first head was begun when the connection's first byte came.
  void start() {
    if (!reactor_.attach(shared_from_this())) return;
    bodies_->on_grant([weak = weak_from_this(), &reactor = reactor_, door = door_] {
      door->pass([&] {
        reactor.post([weak] {
          if (auto self = weak.lock()) self->on_body_room();
        });
      });
    });
    new_parser();
    deadline_.expire_at(first_head_due_);
    phase_ = Phase::head;
    head_begun_ = true;
    parse_head();
  }

  void received(long result) override {
    if (result < 0) return close();
    if (phase_ == Phase::lingering) return result == 0 ? close() : drain();
    if (result == 0) return phase_ == Phase::head ? on_head(end_of_input()) : on_body_end();
    buffer_.commit(static_cast<std::size_t>(result));
    if (phase_ == Phase::body) return parse_body();
    if (!head_begun_) deadline_.expire_after(limits_.request_head);
    head_begun_ = true;
    parse_head();
  }

  void sent(long result) override {
    if (result < 0) return close();
    sent_ += static_cast<std::size_t>(result);
    if (sent_ < head_out_.size() + body_out_.size()) return send_output();
    if (phase_ == Phase::continuing) return read_body();
    written();
  }

  // A peek asked for an earlier request may end while this one is handled: it says nothing
  // of the client now, so the watch starts again. What a peek's end says of the client:
  // input_end.h.
  void peeked(long result) override {
    peek_outstanding_ = false;
    if (phase_ != Phase::handling || !watching_peer_) return;
    if (peek_request_ != requests_) return watch_peer();
    if (result > 0) {
      watching_peer_ = false;  // the next request's bytes: there is a reader
      return;
    }
    constexpr std::size_t kThisAnswer = 1;
    if (closes_at(result < 0 ? ReadEnd::client_gone : ReadEnd::input_ended, kThisAnswer)) return close();
    watching_peer_ = false;
  }

 private:
  enum class Phase { head, waiting_for_room, body, handling, continuing, answering, lingering, closed };

  void new_parser() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ChargedAllocator<char>(memory_)));
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    body_too_large_ = false;
  }

  void receive_more() {
    auto space = buffer_.prepare(kHttp1Read);
    reactor_.receive(*this, {static_cast<char*>(space.data()), space.size()});
  }

  // Waits up to `idle` for the next request to begin, then gives its head the head deadline.
  void read_head(std::chrono::milliseconds idle) {
    new_parser();
    phase_ = Phase::head;
    head_begun_ = buffer_.size() > 0;
    deadline_.expire_after(head_begun_ ? limits_.request_head : idle);
    parse_head();
  }

  // A head still arriving is held field by field: one the budget has no room for is refused.
  void parse_head() {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (memory_->overdrawn()) return refuse(plain_response(503, "Service Unavailable"));
      if (ec != bhttp::error::need_more) return on_head(ec);
    }
    receive_more();
  }

  // What the parser makes of the input's end: a message cut short is an error of its own.
  error_code end_of_input() {
    if (!parser_->got_some()) return bhttp::error::end_of_stream;
    error_code ec;
    parser_->put_eof(ec);
    return ec;
  }

  // Everything answered here comes before the body is read, so a refusal ends the connection.
  void on_head(error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(plain_response(431, "Request Header Fields Too Large"));
    if (ec == bhttp::error::body_limit) {
      // The declared length is past the limit: the handler sees the body flagged, and the
      // connection ends after the answer since the body is not read.
      body_too_large_ = true;
      close_after_ = true;
    } else if (ec == bhttp::error::end_of_stream) {
      return close();
    } else if (ec || !transfer_coding_accepted(parser_->get())) {
      return refuse(plain_response(400, "Bad Request"));
    }

    take_head();
    if (!hold_head() || memory_->overdrawn()) return refuse(plain_response(503, "Service Unavailable"));
    // HTTP/1.1 must name the authority it asks; HTTP/1.0 predates Host.
    if (version_ >= 11 && !names_host_) return refuse(plain_response(400, "Bad Request"));
    if (auto refusal = screen(site_, head_, authorities_)) return refuse(std::move(*refusal));
    if (body_too_large_ || parser_->is_done()) return on_request();
    body_most_ = static_cast<std::size_t>(parser_->content_length().value_or(limits_.body_bytes));
    begin_body();
  }

  void begin_body() {
    if (expects_continue_) {
      head_out_.assign(kContinue);
      body_out_.clear();
      sent_ = 0;
      phase_ = Phase::continuing;
      return send_output();
    }
    read_body();
  }

  // Room for the `offered` bytes the parser takes next is made before they are taken: at least
  // double what arrived, so that the body is copied a few times only, and never past its declared
  // length (or the limit, for a chunked one). What passes one read is reserved in the process's
  // budget first, as an HTTP/2 stream's window is (body_room_wanted): a client pays for the room it
  // holds with the bytes it sends, and one that stops holds about what it sent. Past the budget the
  // body stays unread until its ask is granted, within the body's deadline.
  bool room_for(std::size_t offered) {
    if (body_too_large_) return true;
    auto& body = parser_->get().body();
    const std::size_t next = std::min(body_most_, body.size() + offered);
    if (body.capacity() >= next) return true;
    const std::size_t room = std::min(body_most_, std::max(next, 2 * body.size()));
    const std::size_t wanted = body_room_wanted(body.size(), room - body.size(), 0, kHttp1Read);
    if (wanted > body_room_.bytes()) {
      if (!bodies_->reserve(wanted - body_room_.bytes())) {
        room_asked_ = wanted;
        phase_ = Phase::waiting_for_room;
        return false;
      }
      take_body_room(wanted);
    }
    body.reserve(room);
    return true;
  }

  void take_body_room(std::size_t reserved) { body_room_.count_taken(reserved - body_room_.bytes()); }

  void on_body_room() {
    if (phase_ != Phase::waiting_for_room) return;
    take_body_room(room_asked_);
    phase_ = Phase::body;
    parse_body();
  }

  // A grant that came meanwhile, its news still on the way, is given back with the ask; what the
  // body's room holds goes with it.
  void on_deadline() {
    if (phase_ != Phase::waiting_for_room) return close();
    bodies_->settle(body_room_.bytes());
    refuse(plain_response(503, "Service Unavailable"));
  }

  // A body refused or cut short leaves memory, and the budget has its room back.
  void drop_body() {
    if (parser_) std::string().swap(parser_->get().body());
    body_room_.reset();
  }

  void read_body() {
    body_room_ = Charge(bodies_);
    deadline_.expire_after(limits_.keep_alive_idle);
    parser_->eager(true);
    phase_ = Phase::body;
    parse_body();
  }

  // The parser takes chunk data as it comes, so what it leaves is one chunk's size line with its
  // extensions, or the trailer: bounded as a head is, or it would grow with the input. It is given
  // at most the bound at a time, so a line past it is refused whether it came whole or in pieces.
  void parse_body() {
    while (buffer_.size() > 0) {
      const std::size_t offered = std::min(buffer_.size(), limits_.header_bytes);
      if (!room_for(offered)) return;
      error_code ec;
      std::size_t used = parser_->put(asio::const_buffer(buffer_.data().data(), offered), ec);
      buffer_.consume(used);
      if (memory_->overdrawn()) return refuse(plain_response(503, "Service Unavailable"));  // a trailer's fields
      if (ec == bhttp::error::body_limit) {
        body_too_large_ = true;
        close_after_ = true;
        return on_request();
      }
      if (ec && ec != bhttp::error::need_more) return refuse(plain_response(400, "Bad Request"));
      if (parser_->is_done()) return on_request();
      if (used == 0 && offered == limits_.header_bytes) return refuse(plain_response(400, "Bad Request"));
      if (used == 0) break;
    }
    receive_more();
  }

  void on_body_end() {
    if (end_of_input() == bhttp::error::end_of_stream) return close();
    refuse(plain_response(400, "Bad Request"));
  }

  // An absolute-form target names the authority itself, in place of any Host header. The parser's
  // own copy of the fields goes, so that the head is held once.
  void take_head() {
    auto& message = parser_->get();
    head_ = Request{};
    authorities_.clear();
    head_.method = std::string(message.method_string());
    head_.connection = connection_;
    head_.user = user_;
    head_.own_user = own_user_;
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
    names_host_ = message.count(bhttp::field::host) > 0;
    expects_continue_ = iequals(message[bhttp::field::expect], "100-continue");
    keep_alive_ = message.keep_alive();
    head_request_ = message.method() == bhttp::verb::head;
    version_ = message.version();
    message.clear();
  }

  // The head in the process's budget until its handler's run is over; false: no room for it.
  bool hold_head() {
    std::size_t bytes = head_footprint(head_) + allocated_bytes(authorities_.capacity() * sizeof(std::string));
    for (const auto& authority : authorities_) bytes += allocated_bytes(authority);
    head_charge_ = Charge(memory_->requests());
    return head_charge_.grow(bytes);
  }

  void on_request() {
    Request request = std::move(head_);
    // The head and the body count until the handler's run is over, answered or dropped; the
    // body's room then goes to the answer.
    auto held = std::make_shared<std::pair<Charge, Charge>>(std::move(head_charge_), std::move(body_room_));
    if (close_after_) keep_alive_ = false;
    if (body_too_large_)
      request.body_too_large = true;
    else
      request.body = std::move(parser_->get().body());
    parser_->get().clear();  // a trailer's fields, which no handler reads
    deadline_.clear();
    abandoned_ = std::make_shared<std::atomic_bool>(false);
    phase_ = Phase::handling;
    ++requests_;
    runtime::Reactor& reactor = reactor_;
    auto ready = site_.dispatch(
        std::move(request),
        [weak = weak_from_this(), &reactor, door = door_, held](Response response) {
          door->pass([&] {
            reactor.post([weak, response = std::move(response), held]() mutable {
              if (auto self = weak.lock()) self->write(std::move(response), std::move(held->second));
            });
          });
        },
        abandoned_);
    if (ready) return write(std::move(*ready), std::move(held->second));
    watching_peer_ = true;
    watch_peer();
  }

  // While a handler works, the client going away (its connection reset) abandons the request.
  // Bytes pipelined behind it, or the end of its input, end the watch.
  void watch_peer() {
    if (peek_outstanding_) return;  // its end starts the watch again
    peek_request_ = requests_;
    peek_outstanding_ = true;
    reactor_.peek(*this);
  }

  // body_room: what the request's body held, which the answer draws on.
  void write(Response response, Charge body_room = {}) {
    if (phase_ == Phase::closed) return;
    abandoned_.reset();
    watching_peer_ = false;
    if (response.abandoned) return close();
    if (head_request_) std::string().swap(response.body);
    if (!answer_charge_.take_or_refuse(response, body_room, memory_, answer_bytes)) keep_alive_ = false;
    head_out_.clear();
    append_head(head_out_, version_, response, keep_alive_);
    body_out_ = std::move(response.body);
    sent_ = 0;
    deadline_.expire_after(limits_.request_head);
    phase_ = Phase::answering;
    send_output();
  }

  // The answer counts until it is written (AnswerCharge); one the budget has no room for is not
  // sent, and its memory goes at once. Its head is about its headers' size.
  static std::size_t answer_bytes(const Response& response) {
    std::size_t bytes = allocated_bytes(response.body) + kAnswerHeadBytes;
    for (const auto& header : response.headers) bytes += header.name.size() + header.value.size() + 4;
    return bytes;
  }

  // Sends what is left of an interim 100 Continue or of an answer.
  void send_output() {
    std::size_t count = 0;
    if (sent_ < head_out_.size()) parts_[count++] = {head_out_.data() + sent_, head_out_.size() - sent_};
    std::size_t body_sent = sent_ > head_out_.size() ? sent_ - head_out_.size() : 0;
    if (body_sent < body_out_.size()) parts_[count++] = {body_out_.data() + body_sent, body_out_.size() - body_sent};
    reactor_.send(*this, std::span(parts_.data(), count));
  }

  // The next request is read once the answer is out.
  void written() {
    std::string().swap(body_out_);
    answer_charge_.reset();
    if (!keep_alive_) return linger();
    read_head(limits_.keep_alive_idle);
  }

  // Answers and ends the connection: what follows in it is never read as a request. The head it
  // refuses is let go at once, not after the linger.
  void refuse(Response response) {
    keep_alive_ = false;
    head_request_ = false;
    drop_head();
    drop_body();
    write(std::move(response));
  }

  void drop_head() {
    head_ = Request{};
    std::vector<std::string>().swap(authorities_);
    if (parser_) parser_->get().clear();
    head_charge_.reset();
  }

  // After the last answer, bytes the client still sends (a body, pipelined requests) are read and
  // dropped for a while before closing, so that closing with them unread does not reset the
  // connection before the client has read the answer.
  void linger() {
    ::shutdown(fd(), SHUT_WR);
    deadline_.expire_after(limits_.linger);
    phase_ = Phase::lingering;
    drain();
  }

  void drain() { reactor_.receive(*this, drained_); }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    if (abandoned_) abandoned_->store(true);
    bodies_->cancel();
    drop_body();
    drop_head();
    std::string().swap(body_out_);
    answer_charge_.reset();
    deadline_.clear();
    ::shutdown(fd(), SHUT_WR);
    reactor_.close(*this);
  }

  runtime::Reactor& reactor_;
  runtime::Reactor::Deadline deadline_;
  // Ends after the body bytes below are freed: its end may hand the freed memory back.
  std::shared_ptr<BodyAccount> bodies_;
  std::shared_ptr<ConnectionMemory> memory_;  // the parser's, the heads' and the answers'
  std::shared_ptr<runtime::Door> door_;
  std::optional<Parser> parser_;
  beast::flat_buffer buffer_;
  std::string head_out_;  // what is being sent: a head, then its body
  std::string body_out_;
  std::array<iovec, 2> parts_{};
  std::size_t sent_ = 0;
  const Site& site_;
  const Limits& limits_;
  const std::optional<os::TcpConnection> connection_;
  std::shared_ptr<void> slot_;
  const unsigned user_;
  const bool own_user_;
  Charge body_room_;            // reserved for the body being read
  std::size_t room_asked_ = 0;  // in all, by the ask waiting
  Charge head_charge_;          // of the request being read
  AnswerCharge answer_charge_;  // of the answer being written
  std::size_t body_most_ = 0;   // its declared length, or the limit
  runtime::Reactor::Clock::time_point first_head_due_;
  std::shared_ptr<std::atomic_bool> abandoned_;  // of the request a handler is working on
  Request head_;
  std::vector<std::string> authorities_;
  std::array<char, 4096> drained_{};
  Phase phase_ = Phase::head;
  std::uint64_t requests_ = 0;      // handed to handlers so far
  std::uint64_t peek_request_ = 0;  // the request the last peek was asked for
  bool peek_outstanding_ = false;
  bool head_begun_ = false;
  bool watching_peer_ = false;
  bool body_too_large_ = false;
  bool close_after_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool names_host_ = false;
  bool expects_continue_ = false;
  unsigned version_ = 11;
};

}  // namespace

void serve_http1(asio::ip::tcp::socket socket, Accepted accepted, runtime::Reactor& reactor, const Site& site,
                 const Limits& limits) {
  auto connection = connection_of(socket.native_handle());
  error_code ec;
  int fd = socket.release(ec);
  if (ec) return;
  auto session = std::make_shared<Http1Session>(fd, std::move(accepted), std::move(connection), reactor, site, limits);
  // Only the reactor's thread holds it from here on: the session must go where its deadline
  // lives, and the reactor may be done with it before this returns.
  reactor.post([session = std::move(session)] { session->start(); });
}

}  // namespace korvelServe::http
