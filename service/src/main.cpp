// korvelServe: HTTP on 127.0.0.1:5800 to configure headsets and drive keyboard lighting.
#include <cstdio>

#include "async_main.h"
#include "utils/common/data_file.h"

int main() {
  auto runtime = korvelServe::build_runtime();
  korvelServe::ServeOptions options;
  // One line, so a user sees where to connect and where the port file lies.
  options.on_listening = [](std::uint16_t port) {
    std::printf("korvelServe listening on http://127.0.0.1:%u, data directory %s\n", static_cast<unsigned>(port),
                korvelServe::data_directory().c_str());
    std::fflush(stdout);
  };
  korvelServe::async_main(*runtime, options);
}
