// Log lines that clients can cause. Client text shows bounded and escaped, so no request makes a
// line longer than a few hundred bytes, and a kind of line that comes more often than its share is
// counted instead of printed: the next line of that kind printed says how many were not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvelServe::logging {

// How much of a client's text a line shows, and how long a line may be at most.
inline constexpr std::size_t kShownBytes = 48;
inline constexpr std::size_t kLineBytes = 400;

// Text a client chose, as a log line shows it: its first kShownBytes bytes, each byte that is not
// printable ASCII (and the backslash) as \xNN, and where it was cut, its whole length.
std::string client_text(std::string_view text);

// How many lines of one kind are printed: a burst, then one every refill; and how many bytes of all
// kinds together: a burst, then the rest of a minute's at an even pace, so that no minute has more
// than burst_bytes + bytes_a_minute.
struct LineRate {
  std::size_t burst = 64;
  std::chrono::milliseconds refill = std::chrono::seconds(1);
  std::size_t burst_bytes = 256 * 1024;
  std::size_t bytes_a_minute = 768 * 1024;
};

class LineLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LineLimiter(LineRate rate = {}, Clock clock = std::chrono::steady_clock::now);

  // What to write for one line of the kind (a fixed text, the line's start) and its detail: the
  // line, after a line that counts those of the kind not printed since the last; nothing when the
  // kind has used its share, and then the line is counted.
  std::optional<std::string> admit(std::string_view kind, std::string_view detail);

 private:
  struct Kind {
    double allowance;
    std::chrono::steady_clock::time_point refilled;
    std::size_t unprinted = 0;
  };

  LineRate rate_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
  double byte_allowance_;
  std::chrono::steady_clock::time_point bytes_refilled_;
};

// Writes one line of the kind, with its detail, to the stream through the process's limiter, and
// flushes it so a watching user sees it at once. The detail's control bytes show escaped and it is
// cut to the line's bound; the client text in it is the caller's to pass through client_text.
void log_line(std::FILE* stream, std::string_view kind, std::string_view detail = {});

}  // namespace korvelServe::logging
