// Running a command-line tool to its end with its output captured.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "utils/common/result.h"

namespace korvelServe::os {

struct ProcessOutput {
  int exit_code = 0;  // a tool ended by a signal counts as 128 + the signal
  std::string standard_output;
  std::string standard_error;
};

// Starts program (found through PATH) with the arguments, each its own string, standard input
// empty, in a process group of its own; waits for it at most limit. The error is the
// platform's description of why it could not start, or, past the limit, that it did not end:
// then the group is killed and the tool reaped.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit);

using ProcessRunner = std::function<Result<ProcessOutput>(const std::string&, const std::vector<std::string>&,
                                                          std::chrono::milliseconds)>;

}  // namespace korvelServe::os
