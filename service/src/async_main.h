// The service's body: bind, record the port, serve the route table until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/runtime.h"

namespace korvelServe {

inline constexpr std::uint16_t kServicePort = 5800;

struct ServeOptions {
  std::uint16_t port = kServicePort;                // 0: any free port (for tests)
  std::function<void(std::uint16_t)> on_listening;  // called with the bound port
  // For tests that wait the head deadline out: a shorter one than http::Limits's.
  std::optional<std::chrono::milliseconds> request_head;
};

// The runtime the service runs on, one I/O thread per hardware thread. A runtime that cannot be
// built ends the process.
std::unique_ptr<runtime::IoRuntime> build_runtime();

// Never returns: a start-up failure ends the process with exit code 101, and serving goes on
// until the process is ended from outside.
[[noreturn]] void async_main(runtime::IoRuntime& runtime, const ServeOptions& options);

}  // namespace korvelServe
