#include "handler/com/auto_launch.h"

#include <algorithm>
#include <cstdio>

#include "utils/common/envelope.h"
#include "utils/common/log_line.h"
#include "utils/common/utf8.h"

namespace korvelServe::handler::com {

namespace {

constexpr std::string_view kTool = "schtasks";
constexpr std::string_view kTaskName = "Korvel_Pondra_Launcher";
constexpr std::string_view kTaskNotFound = "ERROR: The system cannot find the file specified.";
constexpr std::string_view kSuccess = "Success";
constexpr std::string_view kInvalidRequest = "Invalid request data";
constexpr std::string_view kInvalidType = "Invalid type, must be 1 (add) or 2 (remove)";
constexpr std::uint32_t kAdd = 1;
constexpr std::uint32_t kRemove = 2;

Answer success(nlohmann::json data = nullptr) {
  nlohmann::json body{{"code", 200}, {"msg", kSuccess}};
  if (!data.is_null()) body["data"] = std::move(data);
  return {200, std::move(body)};
}

Answer success_with_warning(std::string_view warning) {
  return {200, {{"code", 200}, {"msg", std::string(kSuccess) + "; " + std::string(warning)}}};
}

Answer failure(std::string_view text) { return {200, {{"code", 400}, {"msg", "Error: " + std::string(text)}}}; }

Answer bad_input(std::string_view msg) { return {400, {{"code", 400}, {"msg", msg}}}; }

// A quote or a control character would let the path end its quoting in the task's command
// line and add arguments of its own; no real program path holds one.
bool path_is_safe(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '"' || byte < 0x20 || byte == 0x7F;
  });
}

// Backslashes before the closing quote would escape it, so the trailing run is doubled and
// the quote still ends the path.
std::string quoted(const std::string& path) {
  const std::size_t last_other = path.find_last_not_of('\\');
  const std::size_t trailing = last_other == std::string::npos ? path.size() : path.size() - last_other - 1;
  return "\"" + path + std::string(trailing, '\\') + "\"";
}

std::string action_text(const std::string& path) {
  bool has_blank = path.find(' ') != std::string::npos;
  return (has_blank ? quoted(path) : path) + " " + std::string(kAutoRunArgument);
}

// One run at a time is the routes' family's (handler/mod/routes.cpp): a request waits for its turn
// in the pool's queue, and the limit counts its own run only.
Result<os::ProcessOutput> run_tool(const os::ProcessRunner& run, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds limit) {
  auto output = run(std::string(kTool), arguments, limit);
  if (!output) return fail(0, "Failed to execute schtasks: " + output.error().message);
  return output;
}

Answer change_task(const os::ProcessRunner& run, std::chrono::milliseconds limit, std::vector<std::string> arguments,
                   std::string_view failed, bool print_error) {
  auto output = run_tool(run, arguments, limit);
  if (!output) return failure(output.error().message);
  std::string error = utf8_lossy(output->standard_error);
  // The change is made; what the tool warns of (a change that may not outlive a crash, say) is
  // the client's to know too.
  if (output->exit_code == 0) return error.empty() ? success() : success_with_warning(error);
  if (print_error) logging::log_line(stdout, "Error: ", error);
  return failure(std::string(failed) + error);
}

void write_answer(http::Response& response, const Answer& answer) {
  response.status = answer.http_status;
  render_json(response, answer.body);
}

}  // namespace

Answer auto_launch_answer(const Result<AutoLaunchReq, FormError>& record, const os::ProcessRunner& run,
                          std::chrono::milliseconds limit) {
  if (!record) return bad_input(form_refusal(kInvalidRequest, record.error()));
  const std::string name(kTaskName);
  switch (record->typ) {
    case kAdd:
      if (!path_is_safe(record->path)) return bad_input(kInvalidRequest);
      return change_task(
          run, limit,
          {"/create", "/tn", name, "/tr", action_text(record->path), "/sc", "onlogon", "/rl", "highest", "/f"},
          "Failed to create task: ", true);
    case kRemove:
      return change_task(run, limit, {"/delete", "/tn", name, "/f"}, "Failed to delete task: ", false);
    default:
      return bad_input(kInvalidType);
  }
}

Answer check_scheduled_task_answer(const os::ProcessRunner& run, std::chrono::milliseconds limit) {
  auto output = run_tool(run, {"/query", "/tn", std::string(kTaskName)}, limit);
  if (!output) return failure(output.error().message);
  if (output->exit_code == 0)
    return success({{"exists", utf8_lossy(output->standard_output).find(kTaskName) != std::string::npos}});
  std::string error = utf8_lossy(output->standard_error);
  if (error.find(kTaskNotFound) != std::string::npos) return success({{"exists", false}});
  return failure("Failed to check task: " + error);
}

void auto_launch(const http::Request& request, http::Response& response) {
  write_answer(response, auto_launch_answer(read_form_record<AutoLaunchReq>(request), os::run_process));
}

void check_scheduled_task(const http::Request&, http::Response& response) {
  write_answer(response, check_scheduled_task_answer(os::run_process));
}

}  // namespace korvelServe::handler::com
