// korvelServe on the port given as the only argument (0: any free one). Prints
// "listening <port>" once it accepts connections, for tests that run beside each other.
#include <charconv>
#include <cstdio>
#include <cstring>

#include "async_main.h"

int main(int argc, char** argv) {
  unsigned port = 0;
  if (argc != 2 || std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port).ec != std::errc{} || port > 65535) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  auto runtime = korvelServe::build_runtime();
  korvelServe::ServeOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.on_listening = [](std::uint16_t bound) {
    std::printf("listening %u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
  };
  korvelServe::async_main(*runtime, options);
}
