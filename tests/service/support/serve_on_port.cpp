// korvelServe on the port given as the only argument (0: any free one). Prints
// "listening <port>" once it accepts connections, for tests that run beside each other.
// KORVEL_REQUEST_HEAD_MS, when set, shortens the request-head deadline, so a test of it need
// not wait the real 30 s out.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "async_main.h"

namespace {

std::optional<unsigned> parse_whole(const char* text, unsigned most) {
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || stop != end || value > most) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<unsigned> port = argc == 2 ? parse_whole(argv[1], 65535) : std::nullopt;
  const char* head_ms = std::getenv("KORVEL_REQUEST_HEAD_MS");
  const std::optional<unsigned> head = head_ms ? parse_whole(head_ms, 30000) : std::nullopt;
  if (!port || (head_ms && (!head || *head == 0))) {
    std::fprintf(stderr, "usage: [KORVEL_REQUEST_HEAD_MS=1..30000] %s <port>\n", argv[0]);
    return 2;
  }
  auto runtime = korvelServe::build_runtime();
  korvelServe::ServeOptions options;
  options.port = static_cast<std::uint16_t>(*port);
  if (head) options.request_head = std::chrono::milliseconds(*head);
  options.on_listening = [](std::uint16_t bound) {
    std::printf("listening %u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
  };
  korvelServe::async_main(*runtime, options);
}
