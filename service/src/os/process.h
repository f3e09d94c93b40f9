// Running a command-line tool to its end with its output captured.
#pragma once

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
// empty; waits for it. The error is the platform's description of why it could not start.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& arguments);

using ProcessRunner = std::function<Result<ProcessOutput>(const std::string&, const std::vector<std::string>&)>;

}  // namespace korvelServe::os
