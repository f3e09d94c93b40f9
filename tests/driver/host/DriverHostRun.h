// Runs the driver-host program as a user would, with a deadline, for black-box tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "host/BuildEntry.h"
#include "ExampleDeviceFiles.h"

namespace host_test {

struct HostRun {
  int exitCode;
  std::string output;
};

// Runs a shell command, collecting what it prints; its exit status.
inline HostRun Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string output;
  std::array<char, 4096> chunk{};
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Runs driver-host with a deadline (timeout(1)), collecting stdout and stderr; or, given a shell
// redirection target for its stdout ("/dev/full", "&-" to close it), stderr alone.
inline HostRun DriverHost(const std::string& arguments, const std::string& stdoutTo = "") {
  return Shell("timeout 60 " KORVEL_DRIVER_HOST " " + arguments + " 2>&1" + (stdoutTo.empty() ? "" : " >" + stdoutTo));
}

inline std::string Device(const std::string& name) { return ExampleDevicePath(name); }

inline const char* const kBuild = testbed::BuildName();

// A scratch file of this test process alone: both builds' tests run at once.
inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + kBuild + "-" + std::to_string(getpid()) + "-" + name;
}

// A run of this build on the device file at path with more arguments; the report, or null when
// the run did not get to one (a bad command line, a crash) or printed something that is not one
// JSON document. A run exits 1 exactly when its report names a failed step.
inline nlohmann::json ReportOnFile(const std::string& path, const std::string& more, std::string* output = nullptr) {
  const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " + path + " " + more);
  if (output != nullptr) *output = run.output;
  if (run.exitCode != 0 && run.exitCode != 1) return nullptr;
  nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
  if (!report.is_object()) return report;
  EXPECT_EQ(run.exitCode, report["failed"].empty() ? 0 : 1) << "failed: " << report["failed"];
  return report;
}

// The same for a device file of testbed/devices.
inline nlohmann::json Report(const std::string& device, const std::string& more, std::string* output = nullptr) {
  return ReportOnFile(Device(device), more, output);
}

}  // namespace host_test
