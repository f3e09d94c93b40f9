#pragma once
// korvelServe as a child process on a free port, in a working folder of its own whose
// ./src/lib holds the stand-in SDKs the test chose, and curl as its client.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::test {

enum class Http { v1_1, v2 };
inline constexpr Http kBothHttpVersions[] = {Http::v1_1, Http::v2};
const char* name_of(Http version);

struct ToolResult {
  int exit_code = -1;
  std::string out;
};

// Runs a client program (its name then its arguments), at most 25 s.
ToolResult run_tool(std::vector<std::string> command);
// Runs curl with the arguments, at most 20 s per transfer.
ToolResult run_curl(const std::vector<std::string>& arguments);

struct ServiceLayout {
  // Folder under the stand-in build folder holding ab/AbVlorSDK.dll; empty: no effects SDK.
  std::string effects_sdk = ".";
  // Folder holding zarn/yar/yar_ecd_api.dll; empty: no second SDK.
  std::string second_sdk = ".";
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceLayout& layout = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // POSTs the URL-encoded form; the body as received.
  ToolResult post(const std::string& path, const std::string& form, Http version = Http::v1_1) const;
  // As post, the answer parsed as JSON (discarded when it is none).
  nlohmann::json post_json(const std::string& path, const std::string& form, Http version = Http::v1_1) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace korvel::test
