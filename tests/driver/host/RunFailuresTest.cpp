// What driver-host fails a run for, read off a report: where the one rule for every step that
// streams draws its line (the device end moves at least 0.99 of what it is due), for each step,
// and that a step that already failed for its status is not failed twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/RunFailures.h"

namespace {

using nlohmann::ordered_json;

// A report of a run that started and removed cleanly, with `steps` merged in.
ordered_json ReportWith(const ordered_json& steps) {
  ordered_json report = {{"start_status", "0x00000000"}, {"stream_engines", ordered_json::array()}};
  report.update(steps);
  report["remove_status"] = "0x00000000";
  return report;
}

ordered_json Engine(const char* name, const char* status, uint64_t atDevice, uint64_t due,
                    const ordered_json& wave = "HPOut00Wave") {
  return {{"name", name},
          {"direction", "render"},
          {"stream",
           {{"status", status},
            {"frames_delivered", due},
            {"frames_at_device", atDevice},
            {"frames_due", due},
            {"wave_filter", wave}}}};
}

ordered_json Transfer(const char* status, uint64_t delivered, uint64_t atDevice) {
  return {{"status", status}, {"bit_exact", true}, {"frames_delivered", delivered}, {"frames_at_device", atDevice}};
}

TEST(DriverHostFailures, AStepWhoseDeviceEndMovedLessThanItIsDueFailsNamingBoth) {
  struct Case {
    const char* what;
    ordered_json steps;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"0.99 of what is due passes",
       {{"stream_seconds", 0.1}, {"stream_engines", {Engine("HPOut00", "0x00000000", 4752, 4800)}}},
       {}},
      {"a frame less fails",
       {{"stream_seconds", 0.1}, {"stream_engines", {Engine("HPOut00", "0x00000000", 4751, 4800)}}},
       {"stream HPOut00: the device moved 4751 of 4800 frames"}},
      {"more than the client moved passes",
       {{"stream_seconds", 0.1}, {"stream_engines", {Engine("HPOut00", "0x00000000", 4900, 4800)}}},
       {}},
      {"a failed engine is failed for its status alone",
       {{"stream_seconds", 0.1}, {"stream_engines", {Engine("HPOut00", "0xC0000001", 0, 4800)}}},
       {"stream HPOut00 0xC0000001"}},
      {"an engine no client can open",
       {{"stream_seconds", 0.1}, {"stream_engines", {Engine("HPOut00", "0x00000000", 4800, 4800, nullptr)}}},
       {"stream HPOut00: no WaveRT filter is registered for it, so no client can open it"}},
      {"a play", {{"play", Transfer("0x00000000", 12000, 11879)}}, {"play: the device moved 11879 of 12000 frames"}},
      {"a play in full", {{"play", Transfer("0x00000000", 12000, 11880)}}, {}},
      {"a recording", {{"record", Transfer("0x00000000", 9600, 0)}}, {"record: the device moved 0 of 9600 frames"}},
      {"a recording that did not run is failed for its status alone",
       {{"record", Transfer("0xC00000A3", 0, 0)}},
       {"record 0xC00000A3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testbed::FailedSteps(ReportWith(c.steps)), c.failed) << c.what;
  }
}

}  // namespace
