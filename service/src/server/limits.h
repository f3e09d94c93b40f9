// The server's limits, the same for HTTP/1.1 requests and HTTP/2 streams; tests shorten them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/peer_slots.h"

namespace korvelServe::http {

// The stream window a client may use before it has the server's SETTINGS (RFC 9113, 6.9.2).
inline constexpr std::size_t kDefaultStreamWindow = 65535;
// HTTP/2 connection credit the server may keep back until it sends a frame anyway.
inline constexpr std::size_t kCreditBatch = 16 * 1024;
// HTTP/2: a header block past the header limit is answered 431 and its fields are dropped, but
// one that goes on decoding past this many times the limit (a few bytes naming a large table
// entry again and again) ends at once, its stream reset; a connection ends once it has sent more
// blocks past the limit than kHeaderBlocksPastLimit. HPACK's dynamic tables, the decoder's and
// the encoder's, hold at most kHpackTableBytes each.
inline constexpr std::size_t kHeaderBlockCeiling = 2;
inline constexpr std::size_t kHeaderBlocksPastLimit = 4;
inline constexpr std::uint32_t kHpackTableBytes = 4096;
// Streams an HTTP/2 client may reset before the connection ends (GOAWAY INTERNAL_ERROR), and how
// many more each second adds back: a request sent and reset at once costs its decode and nothing
// of the client's, so a flood of them would cost the service alone.
inline constexpr std::uint64_t kStreamResetBurst = 1000;
inline constexpr std::uint64_t kStreamResetsPerSecond = 33;
// What a connection's memory (its parser's, its HTTP/2 library's, its heads' and its answers')
// may hold without asking the process's budget: a few ordinary requests' (ledger.h).
inline constexpr std::size_t kConnectionMemoryFloor = 4 * 1024;
// The work one HTTP/2 connection's input may cost an I/O thread before the thread serves its
// other connections: header bytes decoded, as the header limit counts them.
inline constexpr std::size_t kTurnWork = 64 * 1024;
// HTTP/1.1 reads a connection's input this much at a time; a body within one read, which the
// connection's floor counts, is read before the process's budget is asked.
inline constexpr std::size_t kHttp1Read = 16 * 1024;
// Fields a form body may have: a record reads a dozen at most, and each costs its parse.
inline constexpr std::size_t kFormFieldLimit = 256;

struct Limits {
  std::size_t body_bytes = 1024 * 1024;
  std::size_t header_bytes = 16 * 1024;
  std::chrono::milliseconds request_head{30000};
  // For a request's body, an answer that makes no progress, and a connection with no request.
  std::chrono::milliseconds keep_alive_idle{60000};
  // How long what a client sends after the connection's last answer is read and dropped.
  std::chrono::milliseconds linger{2000};
  std::uint32_t concurrent_streams = 100;
  // What an HTTP/2 stream may send of its body before its turn: bodies this small (a form's) go in
  // parallel. One stream at a time, the oldest still receiving its body, is granted the rest up to
  // one byte past body_bytes, so that a body too large is seen and then read on. Small, so that a
  // stream waiting for its turn holds little window: a connection's most is about one body, and a
  // user's share holds its connections' memory and bodies in turn.
  std::size_t stream_body_window = 1024;
  // Open connections each other local user may hold, all of them together, and the service's own
  // user with root: those of the open-file limit (connection_shares).
  ConnectionShares connections{64, 256, 512};
  // The request body bytes the whole process may hold past each connection's floor (body_budget.h).
  std::size_t process_body_bytes = 32 * 1024 * 1024;

  std::size_t stream_window() const { return std::min(stream_body_window, body_bytes + 1); }
  // What a connection may hold without asking the process's budget: what an HTTP/2 client may
  // send before it has the settings, and the credit kept back; an HTTP/1.1 client, a read.
  static constexpr std::size_t connection_floor() { return kDefaultStreamWindow + kCreditBatch; }
  // The request body bytes one HTTP/2 connection may hold, bodies still arriving and bodies whose
  // handler has not answered, before the client must wait: its flow-control window. Room for every
  // other stream's window, what a client may send before it has the settings, the credit kept
  // back, and the whole body of the stream whose turn it is, so that stream can always finish.
  std::size_t connection_body_bytes() const {
    return (std::max<std::size_t>(concurrent_streams, 1) - 1) * stream_window() + kDefaultStreamWindow + kCreditBatch +
           body_bytes + 1;
  }
};

}  // namespace korvelServe::http
