#include <gtest/gtest.h>

#include "handler/com/auto_launch.h"

namespace korvelServe::handler::com {
namespace {

// Records each run of the tool and answers with a fixed outcome.
struct FakeTool {
  Result<os::ProcessOutput> outcome = os::ProcessOutput{};
  std::vector<std::vector<std::string>> runs;

  os::ProcessRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& arguments) {
      EXPECT_EQ(program, "schtasks");
      runs.push_back(arguments);
      return outcome;
    };
  }
};

Result<AutoLaunchReq, FormError> request(std::string path, std::uint32_t typ) { return AutoLaunchReq{std::move(path), typ}; }

os::ProcessOutput exited(int code, std::string out, std::string err) { return {code, std::move(out), std::move(err)}; }

TEST(AutoLaunch, BuildsTheToolArgumentsForAddAndRemove) {
  struct Case {
    std::string path;
    std::uint32_t typ;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"C:\\Korvel\\app.exe", 1,
       {"/create", "/tn", "Korvel_Pondra_Launcher", "/tr", "C:\\Korvel\\app.exe --launch_from=auto_run", "/sc",
        "onlogon", "/rl", "highest", "/f"}},
      {"C:\\Program Files\\app.exe", 1,
       {"/create", "/tn", "Korvel_Pondra_Launcher", "/tr", "\"C:\\Program Files\\app.exe\" --launch_from=auto_run",
        "/sc", "onlogon", "/rl", "highest", "/f"}},
      {"C:\\Program Files\\app\\", 1,
       {"/create", "/tn", "Korvel_Pondra_Launcher", "/tr", "\"C:\\Program Files\\app\\\\\" --launch_from=auto_run",
        "/sc", "onlogon", "/rl", "highest", "/f"}},
      {"", 1,
       {"/create", "/tn", "Korvel_Pondra_Launcher", "/tr", " --launch_from=auto_run", "/sc", "onlogon", "/rl",
        "highest", "/f"}},
      {"anything \" here", 2, {"/delete", "/tn", "Korvel_Pondra_Launcher", "/f"}},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    auto answer = auto_launch_answer(request(c.path, c.typ), tool.runner());
    EXPECT_EQ(answer.http_status, 200u);
    EXPECT_EQ(answer.body.dump(), R"({"code":200,"msg":"Success"})");
    ASSERT_EQ(tool.runs.size(), 1u);
    EXPECT_EQ(tool.runs[0], c.arguments) << c.path;
  }
}

TEST(AutoLaunch, RefusesBadInputWithoutRunningTheTool) {
  struct Case {
    Result<AutoLaunchReq, FormError> record;
    std::string body;
  };
  const std::string invalid_data = R"({"code":400,"msg":"Invalid request data"})";
  const Case cases[] = {
      {Failure{FormError{FormErrorKind::record, "x"}}, invalid_data},
      {request("C:\\a.exe", 3), R"j({"code":400,"msg":"Invalid type, must be 1 (add) or 2 (remove)"})j"},
      {request("C:\\a.exe", 0), R"j({"code":400,"msg":"Invalid type, must be 1 (add) or 2 (remove)"})j"},
      {request("C:\\a.exe\" /ru SYSTEM \"", 1), invalid_data},
      {request("C:\\a\tb.exe", 1), invalid_data},
      {request(std::string("C:\\a\0b.exe", 10), 1), invalid_data},
      {request("C:\\a\x7f.exe", 1), invalid_data},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    auto answer = auto_launch_answer(c.record, tool.runner());
    EXPECT_EQ(answer.http_status, 400u);
    EXPECT_EQ(answer.body.dump(), c.body);
    EXPECT_TRUE(tool.runs.empty());
  }
}

TEST(AutoLaunch, TurnsToolFailuresIntoErrorAnswers) {
  struct Case {
    std::uint32_t typ;
    Result<os::ProcessOutput> outcome;
    std::string msg;
  };
  const Case cases[] = {
      {1, exited(1, "", "ERROR: Access is denied.\n"), "Error: Failed to create task: ERROR: Access is denied.\n"},
      {2, exited(1, "", "ERROR: The system cannot find the file specified.\n"),
       "Error: Failed to delete task: ERROR: The system cannot find the file specified.\n"},
      {1, fail(0, "No such file or directory"), "Error: Failed to execute schtasks: No such file or directory"},
      {2, exited(3, "", "bad \xFF"), "Error: Failed to delete task: bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    tool.outcome = c.outcome;
    auto answer = auto_launch_answer(request("C:\\a.exe", c.typ), tool.runner());
    EXPECT_EQ(answer.http_status, 200u);
    EXPECT_EQ(answer.body["code"], 400);
    EXPECT_EQ(answer.body["msg"], c.msg);
    EXPECT_FALSE(answer.body.contains("data"));
  }
}

TEST(CheckScheduledTask, ReadsExistenceFromTheQuery) {
  struct Case {
    Result<os::ProcessOutput> outcome;
    std::string body;
  };
  const Case cases[] = {
      {exited(0, "TaskName\nKorvel_Pondra_Launcher  N/A  Ready\n", ""),
       R"({"code":200,"data":{"exists":true},"msg":"Success"})"},
      {exited(0, "INFO: no tasks\n", ""), R"({"code":200,"data":{"exists":false},"msg":"Success"})"},
      {exited(1, "", "ERROR: The system cannot find the file specified.\r\n"),
       R"({"code":200,"data":{"exists":false},"msg":"Success"})"},
      {exited(1, "", "ERROR: The system cannot find the file specified\r\n"),
       R"({"code":400,"msg":"Error: Failed to check task: ERROR: The system cannot find the file specified\r\n"})"},
      {exited(1, "", "FEHLER: Die Datei wurde nicht gefunden."),
       R"({"code":400,"msg":"Error: Failed to check task: FEHLER: Die Datei wurde nicht gefunden."})"},
      {fail(0, "Permission denied"), R"({"code":400,"msg":"Error: Failed to execute schtasks: Permission denied"})"},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    tool.outcome = c.outcome;
    auto answer = check_scheduled_task_answer(tool.runner());
    EXPECT_EQ(answer.http_status, 200u);
    EXPECT_EQ(answer.body.dump(), c.body);
    ASSERT_EQ(tool.runs.size(), 1u);
    EXPECT_EQ(tool.runs[0], (std::vector<std::string>{"/query", "/tn", "Korvel_Pondra_Launcher"}));
  }
}

}  // namespace
}  // namespace korvelServe::handler::com
