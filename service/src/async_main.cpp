#include "async_main.h"

#include <malloc.h>
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "handler/mod/routes.h"
#include "handler/mod/site.h"
#include "server/listener.h"
#include "service/headset_sdks.h"
#include "utils/common/data_file.h"

namespace korvelServe {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPortFileName = "port.json";

// One I/O thread per CPU the service may run on: more threads than that (under taskset or a
// cgroup's cpuset) only take turns on the same cores.
unsigned io_thread_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Reuse of the address lets a restart bind over connections in TIME_WAIT; the port itself is
// never shared, so a second instance fails to bind.
asio::ip::tcp::acceptor bind_listener(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail_start("bind failed", ec.message());
  return acceptor;
}

// glibc raises its threshold for mapping an allocation of its own to the size of each mapped one
// freed, up to 32 MiB. Kept fixed past the largest request body (1 MiB), with the heaps' top
// trimmed only past the same, bodies come from the heaps, whose pages stay for the next body: a
// body mapped afresh was faulted in page by page and cost more a byte the larger it was. The body
// budget hands the heaps' freed pages back as a flood's load falls (body_budget.h), but
// malloc_trim leaves the free top of every heap but the main one as it is, up to that threshold
// each, and glibc gives each new thread a heap of its own, up to eight a core: a flood's handler
// threads left tens of MiB resident that way. So there is a heap for each thread of the runtime,
// made as they start (an I/O context, the main thread's on the main heap, and a reactor a CPU),
// and the handler threads share them.
void shape_allocator(unsigned io_threads) {
  constexpr int kKept = 2 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kKept);
  ::mallopt(M_TRIM_THRESHOLD, kKept);
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * io_threads));
}

std::string port_file_text(std::uint16_t port) { return "{\"port\":" + std::to_string(port) + "}"; }

}  // namespace

std::unique_ptr<runtime::IoRuntime> build_runtime() {
  const unsigned io_threads = io_thread_count();
  shape_allocator(io_threads);
  try {
    return std::make_unique<runtime::IoRuntime>(io_threads);
  } catch (const std::exception& e) {
    fail_start("Failed building the Runtime", e.what());
  }
}

void async_main(runtime::IoRuntime& runtime, const ServeOptions& options) {
  // A client that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  service::keep_headset_sdks_loaded();
  auto acceptor = bind_listener(runtime.accepting(), options.port);
  std::uint16_t port = acceptor.local_endpoint().port();
  write_data_file(port_file_text(port), kPortFileName);

  static const handler::Router router = handler::root_router();
  static const http::Limits limits = [&options] {
    http::Limits chosen;
    chosen.connections = http::connection_shares(http::raise_open_file_limit());
    if (options.request_head) chosen.request_head = *options.request_head;
    return chosen;
  }();
  const http::Site site = handler::make_site(router, port);
  http::start_accepting(acceptor, runtime, site, limits);
  if (options.on_listening) options.on_listening(port);

  // The accept loop never ends, so run() only returns if the runtime is stopped from inside.
  runtime.run();
  std::exit(0);
}

}  // namespace korvelServe
