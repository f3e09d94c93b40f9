/*
 * Turns client-caused events into bounded log lines. client_text shortens and escapes a client's
 * text. LineLimiter::admit decides, under one mutex, whether a line of a kind may print, using a
 * per-kind line allowance and a shared byte allowance that both refill from the clock's elapsed
 * time; it builds the line outside the lock. log_line sends every call through one limiter,
 * created on first use, then writes and flushes.
 */
#include "utils/common/log_line.h"

#include <algorithm>
#include <utility>

namespace korvelServe::logging {

namespace {

// The backslash is escaped as well, so a literal \x in client text cannot pass for an escape.
bool shown_as_is(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

// Writes a byte as four characters from its two nibbles, e.g. 0x0A as \x0a.
void append_escaped(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string client_text(std::string_view text) {
  std::string shown;
  // Each escaped byte takes four characters, so the shown part is at most 4 × 48 bytes.
  for (const char c : text.substr(0, kShownBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (shown_as_is(byte))
      shown += c;
    else
      append_escaped(shown, byte);
  }
  // E.g. a 100-byte text shows its first 48 bytes, then "... (100 bytes)".
  if (text.size() > kShownBytes) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

LineLimiter::LineLimiter(LineRate rate, Clock clock)
    : rate_(rate),
      clock_(std::move(clock)),
      byte_allowance_(static_cast<double>(rate_.burst_bytes)),
      bytes_refilled_(clock_()) {}

std::optional<std::string> LineLimiter::admit(std::string_view kind, std::string_view detail) {
  const auto now = clock_();
  std::size_t unprinted = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = kinds_.find(kind);
    if (found == kinds_.end())
      found = kinds_.emplace(std::string(kind), Kind{static_cast<double>(rate_.burst), now}).first;
    Kind& state = found->second;
    // With a 1 s refill, 2.5 s since this kind's last call add 2.5 lines, capped at burst.
    const double refills = std::chrono::duration<double>(now - state.refilled) / rate_.refill;
    state.allowance = std::min<double>(static_cast<double>(rate_.burst), state.allowance + refills);
    state.refilled = now;
    // With the default 768 KiB a minute, 30 s add 384 KiB, capped at burst_bytes.
    const double minutes = std::chrono::duration<double>(now - bytes_refilled_) / std::chrono::minutes(1);
    byte_allowance_ = std::min<double>(static_cast<double>(rate_.burst_bytes),
                                       byte_allowance_ + minutes * static_cast<double>(rate_.bytes_a_minute));
    bytes_refilled_ = now;
    // The longest line this can be, so that the bound holds before the line is made.
    const double most = static_cast<double>(kLineBytes + kind.size() + 64);
    if (state.allowance < 1.0 || byte_allowance_ < most) {
      ++state.unprinted;
      return std::nullopt;
    }
    state.allowance -= 1.0;
    byte_allowance_ -= most;
    // The held-back count resets only when a line prints, so the note covers every drop since the
    // last printed line.
    unprinted = std::exchange(state.unprinted, 0);
  }
  std::string line;
  if (unprinted > 0)
    line = "korvelServe: " + std::to_string(unprinted) + " more lines of \"" + std::string(kind) + "\" not printed\n";
  // A line cut here lost the end of a detail the caller did not bound: its own text, not a client's.
  std::string own(kind.substr(0, kLineBytes));
  // A control byte costs four characters and the copy stops before passing kLineBytes; bytes above
  // 0x7F are copied unchanged.
  for (const char c : detail) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 0x20 || byte == 0x7F;
    if (own.size() + (control ? 4 : 1) > kLineBytes) break;
    if (control)
      append_escaped(own, byte);
    else
      own += c;
  }
  return line + own + "\n";
}

void log_line(std::FILE* stream, std::string_view kind, std::string_view detail) {
  // Static initialization runs once even under concurrent first calls; admit's mutex guards the
  // shared state after that.
  static auto* const limiter = new LineLimiter();
  const std::optional<std::string> line = limiter->admit(kind, detail);
  if (!line) return;
  std::fwrite(line->data(), 1, line->size(), stream);
  std::fflush(stream);
}

}  // namespace korvelServe::logging
