// The logon task that starts a given program: add, remove and check it through the
// task-scheduler tool "schtasks".
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/process.h"
#include "server/message.h"
#include "utils/common/records.h"

namespace korvelServe::handler::com {

// What the logon task passes the program it starts, after the program's path.
inline constexpr std::string_view kAutoRunArgument = "--launch_from=auto_run";

void auto_launch(const http::Request& request, http::Response& response);
void check_scheduled_task(const http::Request& request, http::Response& response);

struct Answer {
  unsigned http_status = 200;
  nlohmann::json body;
};

// How long one run of the tool may take: a hung tool is killed then, and the route answers that
// failure. A request's wait for its turn is not counted.
inline constexpr std::chrono::milliseconds kToolLimit = std::chrono::seconds(10);

// The answers without the HTTP plumbing, on any runner of the tool.
Answer auto_launch_answer(const Result<AutoLaunchReq, FormError>& record, const os::ProcessRunner& run,
                          std::chrono::milliseconds limit = kToolLimit);
Answer check_scheduled_task_answer(const os::ProcessRunner& run, std::chrono::milliseconds limit = kToolLimit);

}  // namespace korvelServe::handler::com
