// korvelServe: HTTP on 127.0.0.1:5800 to configure headsets and drive keyboard lighting.
#include <cstdio>
#include <cstring>

#include "async_main.h"
#include "handler/com/auto_launch.h"
#include "utils/common/data_file.h"

namespace {

constexpr int kUsageExit = 2;

bool is_auto_run(const char* argument) { return argument == korvelServe::handler::com::kAutoRunArgument; }
// The logon task (handler/com/auto_launch.h) may start the service itself: a start like any other.
bool is_autostart(int argc, char** argv) { return argc == 2 && is_auto_run(argv[1]); }

bool is_help(const char* argument) { return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0; }

// The first argument the service does not know, else the one that comes beside another it
// takes only alone.
void report_refused(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!is_help(argv[i]) && !is_auto_run(argv[i])) {
      std::fprintf(stderr, "korvelServe: unknown argument: %s\n", argv[i]);
      return;
    }
  }
  std::fprintf(stderr, "korvelServe: extra argument: %s\n", argv[2]);
}

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: korvelServe [-h | --help]\n"
               "Configures headsets and drives keyboard lighting for local clients over HTTP/1.1 and HTTP/2\n"
               "on http://127.0.0.1:%u (the port is fixed). At start it writes the port to port.json in its\n"
               "data directory, %s. It runs until it is ended. It takes no other argument but the\n"
               "%.*s its logon task adds, which changes nothing.\n",
               static_cast<unsigned>(korvelServe::kServicePort), korvelServe::data_directory().c_str(),
               static_cast<int>(korvelServe::handler::com::kAutoRunArgument.size()),
               korvelServe::handler::com::kAutoRunArgument.data());
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that looks like a port would otherwise be ignored while the service binds 5800.
  if (argc > 1 && !is_autostart(argc, argv)) {
    const bool help = argc == 2 && is_help(argv[1]);
    if (!help) report_refused(argc, argv);
    print_usage(help ? stdout : stderr);
    return help ? 0 : kUsageExit;
  }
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
