#include "server/http2_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "server/deadline.h"
#include "server/input_end.h"
#include "server/ledger.h"
#include "server/tcp_connection.h"

namespace korvelServe::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kWriteBatch = 64 * 1024;
// nghttp2 counts each header field as its name, its value and 32 bytes.
constexpr std::size_t kHeaderFieldOverhead = 32;
// nghttp2's memory, every byte of it counted in the connection's: each block carries its size.
constexpr std::size_t kBlockPrefix = alignof(std::max_align_t);

ConnectionMemory& memory_of(void* user_data) { return *static_cast<ConnectionMemory*>(user_data); }

void* charged_malloc(std::size_t size, void* user_data) {
  if (size > SIZE_MAX - kBlockPrefix) return nullptr;
  auto* block = static_cast<char*>(std::malloc(size + kBlockPrefix));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory_of(user_data).count(allocated_bytes(size + kBlockPrefix));
  return block + kBlockPrefix;
}

std::size_t block_size(void* ptr) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<char*>(ptr) - kBlockPrefix, sizeof size);
  return size;
}

void charged_free(void* ptr, void* user_data) {
  if (!ptr) return;
  memory_of(user_data).give_back(allocated_bytes(block_size(ptr) + kBlockPrefix));
  std::free(static_cast<char*>(ptr) - kBlockPrefix);
}

void* charged_calloc(std::size_t count, std::size_t size, void* user_data) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* ptr = charged_malloc(count * size, user_data);
  if (ptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* charged_realloc(void* ptr, std::size_t size, void* user_data) {
  if (!ptr) return charged_malloc(size, user_data);
  void* moved = charged_malloc(size, user_data);
  if (!moved) return nullptr;
  std::memcpy(moved, ptr, std::min(size, block_size(ptr)));
  charged_free(ptr, user_data);
  return moved;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Streams keep the time limits of an HTTP/1.1 request: the head, then the body, must arrive in
// time, and an answer that makes no progress (a client that keeps its window shut) is idle.
class Http2Session final : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(asio::ip::tcp::socket socket, Accepted accepted, const Site& site, const Limits& limits)
      : context_(std::move(accepted.context)),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        site_(site),
        limits_(limits),
        connection_(connection_of(socket_.native_handle())),
        received_(std::move(accepted.received)),
        slot_(std::move(accepted.slot)),
        user_(accepted.user),
        own_user_(accepted.own_user),
        bodies_(std::move(accepted.bodies)),
        memory_(std::make_shared<ConnectionMemory>(bodies_)),
        door_(std::move(accepted.door)),
        library_memory_{memory_.get(), charged_malloc, charged_free, charged_calloc, charged_realloc} {}

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  void start() {
    bodies_held_ = std::make_shared<BodiesHeld>(weak_from_this(), door_);
    if (!open_session()) return close();
    bodies_->on_grant([weak = weak_from_this(), door = door_] {
      door->pass([&] {
        if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->resume(); });
      });
    });
    unread_ = received_;
    take_turn();
  }

 private:
  using Clock = Deadline::Clock;

  enum class Phase { head, body, handler, answer };

  struct Stream {
    Request request;
    std::string authority;
    bool has_authority = false;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool head_method = false;
    Phase phase = Phase::head;
    Clock::time_point deadline = Clock::time_point::max();
    std::string response_body;
    std::size_t sent = 0;
    AnswerCharge answer;                          // of the answer until the stream is over
    std::shared_ptr<std::atomic_bool> abandoned;  // set while its handler may still be waiting
    // The stream and its head in the budget until both the stream and its handler's run are over;
    // none once refused for want of room.
    std::shared_ptr<Charge> head;
  };
  // The stream as this session keeps it before any field (nghttp2's own is counted as it allocates).
  static constexpr std::size_t kStreamBytes = sizeof(Stream) + 4 * sizeof(void*) + sizeof(std::int32_t) + sizeof(void*);

  // The connection's window is its body budget: credit goes back only as body bytes leave memory
  // (dropped, or the run of the handler they went to is over) and as the answers that drew on their
  // room are written, so bodies arriving, bodies a handler holds and those answers stay within it,
  // and a client past a window breaks the protocol: nghttp2 resets the stream (FLOW_CONTROL_ERROR),
  // or ends the connection when it is the connection's window. Each stream starts with a small
  // window; the one whose turn it is gets its whole body's (grant). Past the floor, the connection's
  // window is what the process's budget has reserved for it.
  bool open_session() {
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) return false;
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2 keeps a closed stream for the priority tree while the streams it holds are within
    // its own limit of concurrent streams, which it never learns (advertise_stream_limit): every
    // stream a connection ever opened would stay in its memory until the connection ends.
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, kHpackTableBytes);
    nghttp2_option_set_stream_reset_rate_limit(option, kStreamResetBurst, kStreamResetsPerSecond);
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
      nghttp2_option_del(option);
      return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    int rv = nghttp2_session_server_new3(&session_, callbacks, this, option, &library_memory_);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (rv != 0) return false;
    // The stream limit is not nghttp2's to hold: it ends the whole connection for a stream past it.
    // It goes out with these (advertise_stream_limit), and a stream past it is refused alone.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_bytes)},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHpackTableBytes},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window(limits_.stream_window()))},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window(Limits::connection_floor())) ==
               0;
  }

  static std::int32_t window(std::size_t bytes) {
    return static_cast<std::int32_t>(std::min<std::size_t>(bytes, NGHTTP2_MAX_WINDOW_SIZE));
  }
  std::size_t budget() const { return limits_.connection_body_bytes(); }

  // Gives a stream back the credit of body bytes it sent that were dropped, so it may send on;
  // the connection's comes with grant.
  bool reopen(std::int32_t id, std::size_t bytes) {
    return bytes == 0 || nghttp2_session_consume_stream(session_, id, bytes) == 0;
  }

  // The connection's window opened to what it may hold less what it holds, and the next stream's
  // turn once the last one's body is over; true when a frame was queued. Credit below kCreditBatch
  // waits for frames that go out anyway (`sending`). nghttp2 counts ignored DATA and padding as
  // consumed on its own: each increment covers them and clears its count, which so never reaches
  // the half window at which it would send a WINDOW_UPDATE of its own.
  bool grant(bool sending) {
    if (closed_ || failed_) return false;
    bool queued = promote();
    std::int64_t open = nghttp2_session_get_local_window_size(session_);
    std::size_t allowed = reserve(open);
    std::int64_t owed = window(allowed - std::min(held_, allowed)) - open;
    if (owed >= static_cast<std::int64_t>(sending ? 1 : kCreditBatch)) queued |= widen(0, owed);
    return queued;
  }

  // What the connection may hold: its floor and what the process's budget reserved for it, which
  // is asked to cover what it holds, the rest of the body whose turn it is and what the streams
  // waiting for their turn may still send, and never less than what the window already lets the
  // client send. So the turn's body always has its part of the connection's window, whichever
  // streams the client sends on. An ask that must wait is granted later (start); meanwhile the
  // client waits, and the stream whose turn it is has its body deadline.
  std::size_t reserve(std::int64_t open) {
    const std::size_t floor = Limits::connection_floor();
    std::size_t wanted = body_room_wanted(held_, static_cast<std::size_t>(std::max<std::int64_t>(open, 0)),
                                          turn_left() + waiting_windows(), floor);
    wanted = std::min(wanted, budget() - floor);
    // Only a grant of a waiting ask changes the reservation meanwhile: else the budget's lock is
    // left alone.
    if (wanted != reserved_ || asking_) {
      reserved_ = bodies_->settle(wanted);
      asking_ = reserved_ < wanted;
    }
    return floor + reserved_;
  }

  // The bytes the stream whose turn it is may still send of its body.
  std::size_t turn_left() {
    const Stream* s = stream(promoted_);
    if (!s || s->phase != Phase::body || s->request.body_too_large) return 0;
    return limits_.body_bytes + 1 - s->request.body.size();
  }

  // What the other streams still receiving a body may send before their turn: their windows.
  std::size_t waiting_windows() {
    if (promoted_ == 0) return 0;
    std::size_t open = 0;
    for (const auto& [id, s] : streams_) {
      if (id == promoted_ || s->phase != Phase::body || s->request.body_too_large) continue;
      std::int64_t left = std::int64_t{nghttp2_session_get_stream_effective_local_window_size(session_, id)} -
                          nghttp2_session_get_stream_effective_recv_data_length(session_, id);
      open += static_cast<std::size_t>(std::max<std::int64_t>(left, 0));
    }
    return open;
  }

  // Only once the client has acknowledged the settings do both sides count streams' windows from
  // the same start. A stream's body deadline runs from its head, waiting for its turn or not, and
  // starts again when its turn comes.
  bool promote() {
    if (!settings_acked_) return false;
    bool queued = false;
    Stream* current = stream(promoted_);
    if (!current || current->phase != Phase::body || current->request.body_too_large) {
      promoted_ = 0;
      for (auto& [id, s] : streams_) {
        if (s->phase != Phase::body || s->request.body_too_large) continue;
        promoted_ = id;
        enter(*s, Phase::body);
        make_room(s->request);
        std::int64_t wanted = window(limits_.body_bytes + 1 - s->request.body.size());
        std::int64_t open = std::int64_t{nghttp2_session_get_stream_effective_local_window_size(session_, id)} -
                            nghttp2_session_get_stream_effective_recv_data_length(session_, id);
        if (wanted > open) queued = widen(id, wanted - open);
        break;
      }
    }
    return queued;
  }

  // A body is given its room once, at its turn, when it declares its length (nghttp2 holds the
  // DATA to it): it is not copied again as it grows, nor given memory before the budget has it.
  void make_room(Request& request) const {
    for (const auto& header : request.headers) {
      if (header.name != "content-length") continue;
      std::size_t declared = 0;
      const char* end = header.value.data() + header.value.size();
      auto [stop, error] = std::from_chars(header.value.data(), end, declared);
      if (error == std::errc() && stop == end && declared <= limits_.body_bytes) request.body.reserve(declared);
      return;
    }
  }

  bool widen(std::int32_t id, std::int64_t bytes) {
    if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, static_cast<std::int32_t>(bytes)) != 0)
      fail(NGHTTP2_INTERNAL_ERROR);
    return true;
  }

  // The body bytes the connection's window let in (held_), counted on the connection's thread. A
  // body handed to a handler is charged to the connection until the handler's run is over,
  // answered or dropped unrun: only then is the body's memory free, and the window has it back;
  // what its answer draws on of it, once the answer is written. Its charges do not keep the
  // session: a stream's answer, which holds one, lives in the session.
  class BodiesHeld final : public Ledger {
   public:
    BodiesHeld(std::weak_ptr<Http2Session> session, std::shared_ptr<runtime::Door> door)
        : session_(std::move(session)), door_(std::move(door)) {}
    bool take(std::size_t bytes) override {
      door_->pass([&] {
        if (auto self = session_.lock())
          asio::post(self->socket_.get_executor(), [self, bytes] { self->held_ += bytes; });
      });
      return true;
    }
    void give_back(std::size_t bytes) override {
      door_->pass([&] {
        if (auto self = session_.lock())
          asio::post(self->socket_.get_executor(), [self, bytes] {
            self->held_ -= bytes;
            self->resume();
          });
      });
    }

   private:
    std::weak_ptr<Http2Session> session_;
    std::shared_ptr<runtime::Door> door_;
  };

  void resume() {
    if (closed_ || failed_) return;
    do_write();
    schedule();
  }

  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  Stream* stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void enter(Stream& s, Phase phase) {
    s.phase = phase;
    switch (phase) {
      case Phase::head:
        s.deadline = Clock::now() + limits_.request_head;
        break;
      case Phase::body:
      case Phase::answer:
        s.deadline = Clock::now() + limits_.keep_alive_idle;
        break;
      case Phase::handler:
        s.deadline = Clock::time_point::max();
        break;
    }
  }

  // Trailers are a block of their own, held to the same limit.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& self = self_of(user_data);
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      if (Stream* s = self.stream(frame->hd.stream_id)) s->header_bytes = 0;
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // A client that opens more streams than advertised loses the one past them, safe to retry;
    // the ones within the limit are answered. Its header block is decoded, and nothing is kept.
    if (self.streams_.size() >= self.limits_.concurrent_streams)
      return nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM) ==
                     0
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    auto& s = self.streams_[frame->hd.stream_id];
    s = std::make_unique<Stream>();
    s->request.connection = self.connection_;
    s->request.user = self.user_;
    s->request.own_user = self.own_user_;
    self.enter(*s, Phase::head);
    // A connection whose answers wait on its client past its floor takes no new request: the
    // stream is refused.
    if (self.answers_waiting_on_client() > Limits::connection_floor()) return 0;
    s->head = std::make_shared<Charge>(self.memory_->requests());
    if (!s->head->grow(kStreamBytes)) s->head.reset();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    auto& self = self_of(user_data);
    Stream* s = self.stream(frame->hd.stream_id);
    const bool trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
    const std::size_t field_bytes = name_length + value_length + kHeaderFieldOverhead;
    // A refused stream's block is decoded too: its work counts in the turn, though nothing is kept.
    self.turn_work_ += field_bytes;
    if (!s || (!trailers && frame->headers.cat != NGHTTP2_HCAT_REQUEST))
      return self.turn_work_ > kTurnWork ? NGHTTP2_ERR_PAUSE : 0;
    s->header_bytes += field_bytes;
    if (s->header_bytes > self.limits_.header_bytes) return self.past_header_limit(*s, frame->hd.stream_id);
    // no handler reads trailers
    if (!trailers && s->head)
      self.take_field(*s, {reinterpret_cast<const char*>(name), name_length},
                      {reinterpret_cast<const char*>(value), value_length});
    return self.turn_work_ > kTurnWork ? NGHTTP2_ERR_PAUSE : 0;
  }

  // Kept only while the budget has room for what the field costs in memory; else the stream's
  // head is dropped, and the stream refused once its head is over.
  void take_field(Stream& s, std::string_view n, std::string_view value) {
    std::string v(value);
    std::size_t bytes = allocated_bytes(v);
    if (n == ":method")
      s.request.method = std::move(v);
    else if (n == ":path")
      s.request.target = std::move(v);
    else if (n == ":authority") {
      s.authority = std::move(v);
      s.has_authority = true;
    } else if (!n.empty() && n.front() != ':' && !s.headers_too_large) {
      auto& headers = s.request.headers;
      const std::size_t list_before = allocated_bytes(headers.capacity() * sizeof(Header));
      headers.push_back({std::string(n), std::move(v)});
      bytes +=
          allocated_bytes(headers.back().name) + allocated_bytes(headers.capacity() * sizeof(Header)) - list_before;
    } else {
      return;  // dropped
    }
    if (s.head->grow(bytes)) return;
    s.request = Request{};
    std::string().swap(s.authority);
    s.head.reset();
  }

  // The stream's answer becomes 431 and the block's fields are dropped. Fields decoding on far
  // past the limit end its decode at once: nghttp2 then skips the rest of the block (it still
  // keeps its table) and the stream is reset. A connection that keeps sending such blocks ends.
  int past_header_limit(Stream& s, std::int32_t id) {
    if (!s.headers_too_large) {
      s.headers_too_large = true;
      std::vector<Header>().swap(s.request.headers);
      if (++blocks_past_limit_ > kHeaderBlocksPastLimit) {
        calm_down_ = true;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    }
    if (s.header_bytes <= kHeaderBlockCeiling * limits_.header_bytes) return 0;
    // Queued before nghttp2's own reset, which it then leaves out, so the code says why.
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM) != 0)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // A body's bytes are held until its handler's run is over or its stream closes first; any other
  // DATA is dropped.
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    auto& self = self_of(user_data);
    Stream* s = self.stream(id);
    std::size_t dropped = length;
    if (s && s->phase == Phase::body && !s->request.body_too_large) {
      if (s->request.body.size() + length > self.limits_.body_bytes) {
        s->request.body_too_large = true;
        dropped += s->request.body.size();
        self.held_ -= s->request.body.size();
        std::string().swap(s->request.body);
      } else {
        s->request.body.append(reinterpret_cast<const char*>(data), length);
        self.held_ += length;
        dropped = 0;
      }
    }
    return self.reopen(id, dropped) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    bool headers = frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (headers) self.on_head(frame->hd.stream_id);
    if (request_done) self.ended_.push_back(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) self.settings_acked_ = true;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    if (Stream* s = self.stream(id)) {
      abandon(*s);
      if (s->phase == Phase::body) self.held_ -= s->request.body.size();
    }
    self.streams_.erase(id);
    if (self.streams_.empty()) self.idle_since_ = Clock::now();
    return 0;
  }

  static void abandon(Stream& s) {
    if (s.abandoned) s.abandoned->store(true);
  }

  // A refusal is answered on the head alone; the stream's body, if any, is then dropped.
  void on_head(std::int32_t id) {
    Stream* s = stream(id);
    if (!s || s->phase != Phase::head) return;
    enter(*s, Phase::body);
    s->head_method = s->request.method == "HEAD";
    if (s->headers_too_large) return respond(id, plain_response(431, "Request Header Fields Too Large"));
    if (!s->head) return respond(id, refused());
    if (auto refusal = screen(site_, s->request, authorities(*s))) respond(id, std::move(*refusal));
  }

  static Response refused() {
    Response response;
    response.refused = true;
    return response;
  }

  // Every authority the stream names: :authority and each host header. A host that differs from
  // :authority names a second authority, which the access rule then refuses.
  static std::vector<std::string> authorities(const Stream& s) {
    std::vector<std::string> found;
    if (s.has_authority) found.push_back(s.authority);
    for (const auto& header : s.request.headers)
      if (header.name == "host" && !(s.has_authority && header.value == s.authority)) found.push_back(header.value);
    return found;
  }

  // Streams whose request ended in this read, once all of its frames are processed: one the
  // client reset in the same read is gone by then, and its handler never starts.
  void dispatch_ended() {
    auto ended = std::exchange(ended_, {});
    for (std::int32_t id : ended) dispatch_stream(id);
  }

  void dispatch_stream(std::int32_t id) {
    Stream* s = stream(id);
    if (!s || s->phase != Phase::body) return;
    if (s->headers_too_large) {  // its trailers: the body goes unread
      held_ -= s->request.body.size();
      std::string().swap(s->request.body);
      return respond(id, plain_response(431, "Request Header Fields Too Large"));
    }
    enter(*s, Phase::handler);
    s->abandoned = std::make_shared<std::atomic_bool>(false);
    auto bytes = s->request.body.size();
    auto lease = bytes ? std::make_shared<Charge>(bodies_held_, bytes) : nullptr;
    auto ready = site_.dispatch(
        std::move(s->request),
        [self = shared_from_this(), id, lease, head = s->head](Response response) {
          self->door_->pass([&] {
            asio::post(self->socket_.get_executor(), [self, id, response = std::move(response), lease]() mutable {
              self->respond(id, std::move(response), lease ? std::move(*lease) : Charge());
              self->do_write();
              self->schedule();
            });
          });
        },
        s->abandoned);
    // The caller writes once the received bytes are done.
    if (ready) respond(id, std::move(*ready), lease ? std::move(*lease) : Charge());
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s->response_body.size() - s->sent);
    std::memcpy(buffer, s->response_body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    self_of(user_data).enter(*s, Phase::answer);  // progress: the answer is not idle
    return static_cast<ssize_t>(n);
  }

  // The answers' bytes that wait for the client to open a window: a client that reads them, however
  // slowly, is never refused for them.
  std::size_t answers_waiting_on_client() const {
    const bool connection_shut = nghttp2_session_get_remote_window_size(session_) <= 0;
    std::size_t unsent = 0;
    for (const auto& [id, s] : streams_)
      if (connection_shut || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0)
        unsent += s->response_body.size() - s->sent;
    return unsent;
  }

  // The answer counts until its stream is over (AnswerCharge); one the budget has no room for is
  // not sent, and its memory goes at once.
  static std::size_t answer_bytes(const Stream& s, const Response& response) {
    std::size_t bytes = s.head_method ? 0 : allocated_bytes(response.body);
    for (const auto& header : response.headers)
      bytes += header.name.size() + header.value.size() + kHeaderFieldOverhead;
    return bytes + kHeaderFieldOverhead;
  }

  // body_room: what the request's body held of the connection's window, which the answer draws on.
  void respond(std::int32_t id, Response response, Charge body_room = {}) {
    Stream* s = stream(id);
    if (closed_ || !s) return;  // the client reset the stream meanwhile
    if (!response.abandoned && !response.refused)
      s->answer.take_or_refuse(response, body_room, memory_, [s](const Response& r) { return answer_bytes(*s, r); });
    enter(*s, Phase::answer);
    s->abandoned.reset();
    if (response.abandoned || response.refused) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id,
                                response.refused ? NGHTTP2_REFUSED_STREAM : NGHTTP2_INTERNAL_ERROR);
      return;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (auto& header : response.headers) fields.emplace_back(lowercase(header.name), std::move(header.value));
    fields.emplace_back("content-length", std::to_string(response.body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    s->response_body = s->head_method ? std::string() : std::move(response.body);
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), s->head_method ? nullptr : &provider);
  }

  // Input is taken a turn at a time (kTurnWork), the rest of it after the thread's other
  // connections have had theirs. Streams whose request ended are dispatched once all of the read
  // is processed.
  void take_turn() {
    turn_work_ = 0;
    unread_.remove_prefix(feed(unread_));
    if (closed_ || failed_) return;
    if (unread_.empty()) dispatch_ended();
    do_write();
    if (unread_.empty()) return do_read();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->closed_ && !self->failed_) self->take_turn();
    });
  }

  // The bytes used. A fatal error still tells the client why in a GOAWAY (a flood of frames,
  // say), which goes out before the close; nghttp2 adds none when it has queued one already.
  std::size_t feed(std::string_view data) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (rv >= 0) return static_cast<std::size_t>(rv);
    ended_.clear();
    const bool calm = rv == NGHTTP2_ERR_FLOODED || calm_down_;
    send_goaway_and_close(calm ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return data.size();
  }

  void send_goaway_and_close(std::uint32_t error_code) {
    if (closed_ || failed_) return;
    fail(error_code);
    if (!writing_) do_write();
  }

  void fail(std::uint32_t error_code) {
    failed_ = true;
    nghttp2_session_terminate_session(session_, error_code);
  }

  void do_read() {
    schedule();
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return self->close();
      if (ec) return self->on_read_end(ec == asio::error::eof ? ReadEnd::input_ended : ReadEnd::client_gone);
      self->unread_ = {self->in_.data(), n};
      self->take_turn();
    });
  }

  // Everything read is processed by now: a stream whose request has not ended never will, and is
  // reset; the others are answered, and the connection ends after the last (do_write).
  void on_read_end(ReadEnd end) {
    input_ended_ = true;
    if (closes_at(end, streams_.size())) return close();
    for (auto& [id, s] : streams_)
      if (s->phase == Phase::head || s->phase == Phase::body)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    do_write();
    schedule();
  }

  void do_write() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) {
        // Credit freed meanwhile (a stream closes as its reset goes out) goes with the rest.
        if (grant(!out_.empty())) continue;
        break;
      }
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (!stream_limit_advertised_) advertise_stream_limit();
      if (out_.size() >= kWriteBatch) break;
    }
    if (out_.empty()) {
      if (failed_) return linger();
      if (input_ended_ && closes_at(ReadEnd::input_ended, streams_.size())) return close();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->do_write();
      self->schedule();
    });
  }

  // The first frame out is the server's SETTINGS (open_session): the stream limit joins its entries,
  // so the client knows it while nghttp2 enforces none.
  void advertise_stream_limit() {
    constexpr std::size_t kFrameHead = 9;
    stream_limit_advertised_ = true;
    if (out_.size() < kFrameHead || out_[3] != NGHTTP2_SETTINGS || (out_[4] & NGHTTP2_FLAG_ACK) != 0) return;
    const std::uint32_t length = (std::uint32_t{static_cast<std::uint8_t>(out_[0])} << 16) |
                                 (std::uint32_t{static_cast<std::uint8_t>(out_[1])} << 8) |
                                 std::uint32_t{static_cast<std::uint8_t>(out_[2])};
    const std::uint32_t limit = limits_.concurrent_streams;
    const char entry[] = {0,
                          NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                          static_cast<char>(limit >> 24),
                          static_cast<char>(limit >> 16),
                          static_cast<char>(limit >> 8),
                          static_cast<char>(limit)};
    const std::uint32_t longer = length + static_cast<std::uint32_t>(sizeof entry);
    out_.insert(kFrameHead, entry, sizeof entry);
    out_[0] = static_cast<char>(longer >> 16);
    out_[1] = static_cast<char>(longer >> 8);
    out_[2] = static_cast<char>(longer);
  }

  // The next moment something may be overdue: a stream, the connection left idle, or a write the
  // client does not take.
  void schedule() {
    if (closed_ || failed_) return;
    auto next = Clock::time_point::max();
    for (const auto& [id, s] : streams_) next = std::min(next, s->deadline);
    if (streams_.empty()) next = std::min(next, idle_since_ + limits_.keep_alive_idle);
    if (writing_) next = std::min(next, write_started_ + limits_.keep_alive_idle);
    deadline_.expire_at(next, shared_from_this(), &Http2Session::on_deadline);
  }

  void on_deadline() {
    if (closed_) return;
    if (failed_) return close();  // lingered long enough
    auto now = Clock::now();
    if (writing_ && now >= write_started_ + limits_.keep_alive_idle) return close();
    for (auto& [id, s] : streams_) {
      if (now < s->deadline) continue;
      // A header block must end before any other frame may come: the connection is stuck.
      if (s->phase == Phase::head) return close();
      s->deadline = Clock::time_point::max();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (streams_.empty() && now >= idle_since_ + limits_.keep_alive_idle)
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    do_write();
    schedule();
  }

  // After the last frame of a failed connection, what the client still sends is read and dropped
  // for a while: closing with it unread would reset the connection before the client has read
  // the GOAWAY.
  void linger() {
    if (lingering_) return;
    lingering_ = true;
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    deadline_.expire_after(limits_.linger, shared_from_this(), &Http2Session::close);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) abandon(*s);
    deadline_.cancel();
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The socket's context: a handler's thread may let the session go after the runtime.
  std::shared_ptr<void> context_;
  asio::ip::tcp::socket socket_;
  Deadline deadline_;
  const Site& site_;
  const Limits& limits_;
  const std::optional<os::TcpConnection> connection_;
  std::string received_;
  std::shared_ptr<void> slot_;
  const unsigned user_;
  const bool own_user_;
  std::shared_ptr<BodyAccount> bodies_;
  std::shared_ptr<ConnectionMemory> memory_;  // nghttp2's, the heads' and the answers'
  std::shared_ptr<runtime::Door> door_;
  std::shared_ptr<BodiesHeld> bodies_held_;
  nghttp2_mem library_memory_;
  std::size_t reserved_ = 0;  // of bodies_, as last settled
  bool asking_ = false;       // for more than that
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ended_;  // streams whose request ended in the read being processed
  // Body bytes of streams still receiving them, of handlers still running, and of their answers.
  std::size_t held_ = 0;
  std::int32_t promoted_ = 0;  // the stream whose turn it is to send its whole body
  std::size_t blocks_past_limit_ = 0;
  bool calm_down_ = false;  // the connection sent too many header blocks past the limit
  bool settings_acked_ = false;
  bool stream_limit_advertised_ = false;
  Clock::time_point idle_since_ = Clock::now();
  Clock::time_point write_started_;
  std::array<char, 16 * 1024> in_{};
  std::string_view unread_;  // of in_ or received_
  std::size_t turn_work_ = 0;
  std::string out_;
  bool writing_ = false;
  bool input_ended_ = false;  // the client sends no more, and may still read
  bool failed_ = false;       // a protocol error: only the queued GOAWAY is still sent
  bool lingering_ = false;
  bool closed_ = false;
};

}  // namespace

void serve_http2(asio::ip::tcp::socket socket, Accepted accepted, const Site& site, const Limits& limits) {
  std::make_shared<Http2Session>(std::move(socket), std::move(accepted), site, limits)->start();
}

}  // namespace korvelServe::http
