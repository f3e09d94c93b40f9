// The logon task that starts a given program: add, remove and check it through the
// task-scheduler tool "schtasks".
#pragma once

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

// The answers without the HTTP plumbing, on any runner of the tool.
Answer auto_launch_answer(const Result<AutoLaunchReq, FormError>& record, const os::ProcessRunner& run);
Answer check_scheduled_task_answer(const os::ProcessRunner& run);

}  // namespace korvelServe::handler::com
