/*
 * Tests `auto_launch_answer` and `check_scheduled_task_answer`, which run the schtasks tool
 * through an injected `os::ProcessRunner` and turn its outcome into an `Answer`. `FakeTool` stands
 * in for the runner: it records each argument list and time limit and returns a set outcome. That
 * lets each test check both the command that was built and how every outcome is reported. Only
 * refused input gets HTTP status 400; every other answer keeps 200 and carries success or failure
 * in the JSON body's code field. A final test runs a real sleeping shell process to check that the
 * time limit kills it.
 */
#include <gtest/gtest.h>

#include "handler/com/auto_launch.h"

namespace korvelServe::handler::com {
namespace {

using namespace std::chrono_literals;

// Records each run of the tool and answers with a fixed outcome.
struct FakeTool {
  // The default outcome is an empty `ProcessOutput`, which the add and remove tests expect to be
  // read as success.
  Result<os::ProcessOutput> outcome = os::ProcessOutput{};
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::milliseconds> limits;

  // The lambda captures `this`, so the `FakeTool` must outlive every use of the runner. Each call
  // also asserts that the program run is schtasks.
  os::ProcessRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds limit) {
      EXPECT_EQ(program, "schtasks");
      runs.push_back(arguments);
      limits.push_back(limit);
      return outcome;
    };
  }
};

// Wraps a path and a type as a successful parse result, the shape the handler takes from form
// parsing.
Result<AutoLaunchReq, FormError> request(std::string path, std::uint32_t typ) { return AutoLaunchReq{std::move(path), typ}; }

// The fields are, in order, the exit code, standard output and standard error.
os::ProcessOutput exited(int code, std::string out, std::string err) { return {code, std::move(out), std::move(err)}; }

TEST(AutoLaunch, BuildsTheToolArgumentsForAddAndRemove) {
  struct Case {
    std::string path;
    std::uint32_t typ;
    std::vector<std::string> arguments;
  };
  // A path without spaces goes into /tr bare, while one with a space is quoted. A trailing
  // backslash is doubled before the closing quote so it cannot escape that quote. An empty path
  // leaves only the flag after a space. Type 1 creates a logon task at the highest run level with
  // /f. Type 2 deletes by task name alone and ignores the path, even one holding a quote.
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
    // With no limit passed, the handler must use `kToolLimit`.
    EXPECT_EQ(tool.limits[0], kToolLimit);
  }
}

TEST(AutoLaunch, RefusesBadInputWithoutRunningTheTool) {
  struct Case {
    Result<AutoLaunchReq, FormError> record;
    std::string body;
  };
  const std::string invalid_data = R"({"code":400,"msg":"Invalid request data"})";
  // A failed parse gives the generic invalid-data message, and a type other than 1 or 2 gets its
  // own message. A path holding a quote, tab, NUL or DEL is refused before the tool runs. The NUL
  // case gives the length 10 so the embedded zero survives construction.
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
  // A nonzero exit reports the tool's stderr after "Failed to create task" or "Failed to delete
  // task". A process that cannot be run reports "Failed to execute schtasks" with the error text.
  // An invalid UTF-8 byte in stderr comes back as U+FFFD (EF BF BD), so the JSON body stays valid.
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
    // Tool failures keep HTTP 200 and put 400 in the body's code, with no data field.
    EXPECT_EQ(answer.http_status, 200u);
    EXPECT_EQ(answer.body["code"], 400);
    EXPECT_EQ(answer.body["msg"], c.msg);
    EXPECT_FALSE(answer.body.contains("data"));
  }
}

// A change the tool made but warns of (its folder unsynced, so a crash may take it back) is
// answered as made, with the warning: a refusal would have the client think nothing changed.
TEST(AutoLaunch, AChangeMadeWithAWarningIsAnsweredAsMadeWithTheWarning) {
  const std::string warning =
      "WARNING: The scheduled task \"Korvel_Pondra_Launcher\" has been created, but the change may not be durable: "
      "its folder could not be synced.\n";
  for (const std::uint32_t typ : {1u, 2u}) {
    FakeTool tool;
    tool.outcome = exited(0, "SUCCESS: done\n", warning);
    auto answer = auto_launch_answer(request("C:\\a.exe", typ), tool.runner());
    EXPECT_EQ(answer.http_status, 200u);
    // The message is "Success; " followed by the tool's stderr verbatim.
    EXPECT_EQ(answer.body, nlohmann::json({{"code", 200}, {"msg", "Success; " + warning}})) << typ;
  }
}

TEST(CheckScheduledTask, ReadsExistenceFromTheQuery) {
  struct Case {
    Result<os::ProcessOutput> outcome;
    std::string body;
  };
  // Exit 0 means the task exists only if its name appears in stdout. Exit 1 with the exact English
  // not-found text, period included, also means the task does not exist. The same text without the
  // period, or in another language, is reported as a check failure, so the match is on exact text.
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

// Each operation of the route, on a runner of the tool, with a shortened limit.
struct Operation {
  const char* name;
  std::function<Answer(const os::ProcessRunner&, std::chrono::milliseconds)> answer;
};
// Remove uses an empty path because delete ignores it. Each lambda forwards the limit so the
// hung-tool test can shorten it.
const Operation kOperations[] = {
    {"add", [](const os::ProcessRunner& run, std::chrono::milliseconds limit) {
       return auto_launch_answer(request("C:\\a.exe", 1), run, limit);
     }},
    {"remove", [](const os::ProcessRunner& run, std::chrono::milliseconds limit) {
       return auto_launch_answer(request("", 2), run, limit);
     }},
    {"check", [](const os::ProcessRunner& run, std::chrono::milliseconds limit) {
       return check_scheduled_task_answer(run, limit);
     }},
};

// A hung tool is killed at the limit and the route answers that in its envelope.
TEST(AutoLaunch, AnswersAHungToolsEndAtItsLimit) {
  // Ignores the program and arguments and runs a real 30-second sleep through `os::run_process`,
  // so this test needs sh and exercises the real kill at the limit.
  const os::ProcessRunner hung = [](const std::string&, const std::vector<std::string>&,
                                    std::chrono::milliseconds limit) {
    return os::run_process("sh", {"-c", "sleep 30"}, limit);
  };
  for (const auto& operation : kOperations) {
    const auto begun = std::chrono::steady_clock::now();
    const Answer answer = operation.answer(hung, 300ms);
    // Finishing well under 5 s, instead of 30 s, shows the process was killed near the 300 ms
    // limit, and that limit is reported in milliseconds in the message.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << operation.name;
    EXPECT_EQ(answer.http_status, 200u);
    EXPECT_EQ(answer.body.dump(),
              R"({"code":400,"msg":"Error: Failed to execute schtasks: did not end within 300 ms and was killed"})")
        << operation.name;
  }
}

}  // namespace
}  // namespace korvelServe::handler::com
