// docs/driver-host.md held to driver-host: every member a session's report writes is listed
// between "<!-- report-members:begin -->" and "<!-- report-members:end -->" (each line
// "- `member`, `member`: what it is", a list's items as `list[]`), and the doc's options and
// --set node kinds are those of --help.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "ToneFile.h"

namespace {

using namespace host_test;
using nlohmann::json;

// Reads docs/driver-host.md, two directories above KORVEL_TESTBED_DEVICES. If the file cannot be
// opened, the string is empty, so the listed members come out empty and the first test stops at
// its assertion.
std::string DriverHostDoc() {
  const auto path = std::filesystem::path(KORVEL_TESTBED_DEVICES).parent_path().parent_path() / "docs" /
                    "driver-host.md";
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes only the lines that start with "- " between the two markers. From each, it collects every
// backtick-quoted name before the first ": ". For example, "- `play`, `play.error`: what it is"
// gives play and play.error.
std::set<std::string> ListedMembers() {
  const std::string doc = DriverHostDoc();
  const size_t begin = doc.find("<!-- report-members:begin -->");
  const size_t end = doc.find("<!-- report-members:end -->");
  std::set<std::string> members;
  // Missing or reversed markers give an empty set, which the test rejects rather than treating as
  // a doc with nothing to list.
  if (begin == std::string::npos || end == std::string::npos || end < begin) return members;
  std::istringstream lines(doc.substr(begin, end - begin));
  static const std::regex member("`([^`]+)`");
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("- ")) continue;
    // Cutting at ": " keeps backticked words in the description out of the set. A line without ":
    // " is read whole.
    const std::string names = line.substr(0, line.find(": "));
    for (std::sregex_iterator it(names.begin(), names.end(), member), stop; it != stop; ++it)
      members.insert((*it)[1]);
  }
  return members;
}

// Every member path of a report: "stream_engines[].stream.frames_delivered".
void CollectMembers(const json& value, const std::string& path, std::set<std::string>& members) {
  // The root's empty path is skipped, but each object and array is a member in itself, not only
  // the leaves. {"play":{"status":"0x0"}} gives "play" and "play.status". An array's items share
  // one "[]" suffix, so {"peak_dbfs":[1,2]} gives "peak_dbfs" and "peak_dbfs[]", and nested arrays
  // give "matrix_db[][]".
  if (!path.empty()) members.insert(path);
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) CollectMembers(item, path.empty() ? key : path + "." + key, members);
  } else if (value.is_array()) {
    for (const json& item : value) CollectMembers(item, path + "[]", members);
  }
}

// A scratch copy of an example device file with events of its own.
std::string WithVolumeEvent(const std::string& device) {
  std::ifstream in(Device(device));
  json file = json::parse(in);
  file["events"] = {{{"at_ms", 20},
                     {"class_control", {{"index", 0x0200}, {"value", 0x0201}, {"current", "00 ec"}}},
                     {"status", "80 02"}}};
  const std::string path = TempPath("report-members-events.json");
  std::ofstream(path) << file.dump();
  return path;
}

// Checks one direction only: every member written must be listed, but a listed member that no
// session writes is not flagged. The sessions are picked so that error, removal, ASIO and event
// members appear too.
TEST(DriverHostDoc, ListsEveryMemberTheReportWrites) {
  const std::set<std::string> listed = ListedMembers();
  ASSERT_FALSE(listed.empty()) << "docs/driver-host.md lists no report members";
  const std::string tone = ToneFile({{"channels", 2}, {"sample_rate", 48000}, {"bits_per_sample", 16}});
  const std::string events = WithVolumeEvent("uac1-feedback-headset.json");
  const std::string scratch = TempPath("members-");
  struct Session {
    const char* device;
    std::string options;
  };
  const Session sessions[] = {
      {"uac1-feedback-headset.json", "--set volume#1:volume=-12 --play " + tone + " --device-recording " + scratch +
                                         "received.wav --record " + scratch + "mic.wav --stream 1 --virtual-clock"},
      {"uac1-feedback-headset.json", "--record " + scratch + "mic.wav --device-source " + tone + " --virtual-clock"},
      {"uac1-feedback-headset.json", "--play " + scratch + "absent.wav"},  // play.error
      {"uac1-feedback-headset.json", "--stream 2 --pnp-stop 0.5 --virtual-clock"},
      {"uac1-feedback-headset.json", "--play " + tone + " --pnp-stop 0.1 --virtual-clock"},
      {"uac1-feedback-headset.json", "--asio 1 --virtual-clock"},  // no ASIO interface: asio.error
      {"uac1-asio-headset.json", "--asio 2 --sleep 1 --sleep-stop --virtual-clock"},
      {"uac1-asio-headset.json", "--asio 2 --pnp-stop 0.5 --virtual-clock"},
      {"uac2-generic-headset.json", "--set volume:volume=-6 --stream 1 --virtual-clock"},
      {"uac2-ten-channel-only.json", ""},  // refused for its formats: start_error
      {"chip-352q-headset.json", "--set dev_specific:param[0]=1 --surprise-removal"},
      {events.c_str(), "--virtual-clock"},
  };
  for (const Session& session : sessions) {
    std::string output;
    // A name starting with '/' is a path already, as the events scratch file is. Any other name is
    // an example device.
    const std::string device = session.device[0] == '/' ? session.device : Device(session.device);
    const json report = ReportOnFile(device, session.options, &output);
    // A report that is not an object stops the whole test, so later sessions do not run and the
    // scratch files stay.
    ASSERT_TRUE(report.is_object()) << session.device << " " << session.options << ": " << output;
    std::set<std::string> written;
    CollectMembers(report, "", written);
    for (const std::string& member : written)
      EXPECT_TRUE(listed.contains(member)) << "docs/driver-host.md does not list " << member << " (" << session.device
                                           << " " << session.options << ")";
  }
  // scratch is a name prefix, not a directory. absent.wav is never written, so it is not removed.
  for (const char* file : {"received.wav", "mic.wav"}) std::remove((scratch + file).c_str());
  std::remove(tone.c_str());
  std::remove(events.c_str());
}

// Takes "--" followed by lowercase letters and hyphens, at the text's start or after whitespace,
// '[', '(' or a backtick. "[--play" counts, but the dashes in "a--b" do not.
std::set<std::string> Options(const std::string& text) {
  static const std::regex option(R"((?:^|[\s\[(`])(--[a-z][a-z-]*))");
  std::set<std::string> options;
  for (std::sregex_iterator it(text.begin(), text.end(), option), stop; it != stop; ++it) options.insert((*it)[1]);
  return options;
}

// The node kinds "node kind (volume, mute, ...)" lists, with the line breaks of --help taken out.
std::string NodeKinds(std::string text) {
  // Joining the lines lets a list that --help wraps match the doc's one-line form.
  text = std::regex_replace(text, std::regex(R"(\s*\n\s*)"), " ");
  std::smatch kinds;
  if (!std::regex_search(text, kinds, std::regex(R"(node kind \(([^)]*)\))"))) return "";
  // Dropping backticks makes the doc's `volume` equal to the help's volume. No "node kind (" at
  // all yields "".
  return std::regex_replace(kinds[1].str(), std::regex("`"), "");
}

TEST(DriverHostDoc, GivesTheOptionsAndNodeKindsOfHelp) {
  const HostRun help = DriverHost("--help");
  ASSERT_EQ(help.exitCode, 0) << help.output;
  const std::string doc = DriverHostDoc();
  EXPECT_EQ(Options(doc), Options(help.output));
  // Without this check, two empty results would compare equal and pass.
  EXPECT_FALSE(NodeKinds(help.output).empty()) << help.output;
  EXPECT_EQ(NodeKinds(doc), NodeKinds(help.output));
}

}  // namespace
