/*
 * Turns a driver-host report into failure lines, one per step that did not succeed. FailedSteps
 * walks the sections in a fixed order, and each Note helper appends to the one shared vector, so
 * the lines follow that order. Success is the status text "0x00000000". Any other status counts as
 * a failure, and so does any "error" member. A device end that moved less than 99% of its due
 * frames, a checked section that is not bit-exact, unapplied event members, a stream with no
 * WaveRT filter, failed PnP steps and failed reopens also count.
 */
#include "RunFailures.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// Statuses in the report are eight-digit hex strings, so success is matched as this exact text.
constexpr const char* kSuccess = "0x00000000";

// Strings appear without quotes; any other value is shown as its JSON dump, e.g. 42 as "42".
std::string Text(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A section's "status" other than success, or an "error" it carries, as "what status: error".
void NoteSection(const ordered_json& report, const char* key, const std::string& what,
                 std::vector<std::string>& failed) {
  if (!report.contains(key)) return;
  const ordered_json& section = report[key];
  const bool badStatus = section.contains("status") && section["status"] != kSuccess;
  // A section whose status is success and that has no "error" adds nothing. One that carries an
  // "error" fails even with a success status, e.g. "play 0x00000000: timeout".
  if (!badStatus && !section.contains("error")) return;
  std::string line = what;
  if (section.contains("status")) line += " " + Text(section["status"]);
  if (section.contains("error")) line += ": " + Text(section["error"]);
  failed.push_back(line);
}

// The one rule every step that streams is held to: audio its client moved that the device's
// endpoint did not carry never reached anyone, whatever status the calls returned.
constexpr double kDeviceShare = 0.99;

void NoteDeviceShortfall(const ordered_json& section, const char* dueKey, const std::string& what,
                         std::vector<std::string>& failed) {
  // The check needs both counts; a section missing either is not held to the share.
  if (!section.contains("frames_at_device") || !section.contains(dueKey)) return;
  const auto moved = section["frames_at_device"].get<uint64_t>();
  const auto due = section[dueKey].get<uint64_t>();
  // E.g. due 48000 gives a threshold of 47520: 47519 frames at the device fail, 47520 pass.
  if (static_cast<double>(moved) < kDeviceShare * static_cast<double>(due))
    failed.push_back(what + ": the device moved " + std::to_string(moved) + " of " + std::to_string(due) + " frames");
}

// A play or a recording that went through yet did not reach the device end whole, or did not
// arrive unchanged, failed its check.
void NoteCheckedSection(const ordered_json& report, const char* key, const std::string& what,
                        std::vector<std::string>& failed) {
  const size_t before = failed.size();
  NoteSection(report, key, what, failed);
  // The shortfall and bit-exact checks run only when the status check added nothing, so a section
  // with a bad status yields just one line.
  if (failed.size() != before || !report.contains(key)) return;
  NoteDeviceShortfall(report[key], "frames_delivered", what, failed);
  // A missing "bit_exact" counts as exact; only an explicit false fails.
  if (report[key].value("bit_exact", true) == false) failed.push_back(what + ": not bit-exact");
}

void NoteSettings(const ordered_json& report, std::vector<std::string>& failed) {
  if (!report.contains("settings")) return;
  for (const ordered_json& setting : report["settings"]) {
    // Every entry is read for "status" and "set"; the line repeats the --set argument so the
    // failing setting can be found.
    if (setting["status"] != kSuccess)
      failed.push_back("--set " + Text(setting["set"]) + " " + Text(setting["status"]));
  }
}

// A device file's event that names what the device lacks changed nothing it was written to.
void NoteEvents(const ordered_json& report, std::vector<std::string>& failed) {
  if (!report.contains("events")) return;
  for (const ordered_json& event : report["events"]["applied"]) {
    // Only events carrying "unapplied" add lines, one for each member named there.
    if (!event.contains("unapplied")) continue;
    for (const ordered_json& member : event["unapplied"])
      failed.push_back("event at " + Text(event["at_ms"]) + " ms: its " + Text(member) +
                       " names what the device lacks");
  }
}

// Whatever ran the engines (--stream, across a PnP stop or not), each is held to the same.
void NoteStreams(const ordered_json& report, std::vector<std::string>& failed) {
  if (!report.contains("stream_engines")) return;
  for (const ordered_json& engine : report["stream_engines"]) {
    // Engines that did not stream, having no "stream" object, are skipped.
    if (!engine.contains("stream") || !engine["stream"].is_object()) continue;
    const ordered_json& stream = engine["stream"];
    const std::string what = "stream " + Text(engine["name"]);
    // A bad status gives one line and skips the remaining checks for that engine.
    if (stream["status"] != kSuccess) {
      failed.push_back(what + " " + Text(stream["status"]));
      continue;
    }
    // Only a "wave_filter" key that is present and null fails; an absent key is no finding.
    if (stream.contains("wave_filter") && stream["wave_filter"].is_null())
      failed.push_back(what + ": no WaveRT filter is registered for it, so no client can open it");
    // Held to frames_due, which on the virtual clock can exceed what the client delivered.
    NoteDeviceShortfall(stream, "frames_due", what, failed);
  }
}

void NoteAsio(const ordered_json& report, std::vector<std::string>& failed) {
  if (!report.contains("asio")) return;
  const ordered_json& asio = report["asio"];
  // A single "error" and each entry of "errors" each add their own line.
  if (asio.contains("error")) failed.push_back("asio: " + Text(asio["error"]));
  if (asio.contains("errors")) {
    for (const ordered_json& error : asio["errors"]) failed.push_back("asio " + Text(error));
  }
}

void NotePnpStop(const ordered_json& report, std::vector<std::string>& failed) {
  if (!report.contains("pnp_stop")) return;
  const ordered_json& stop = report["pnp_stop"];
  if (stop.contains("error")) failed.push_back("pnp stop: " + Text(stop["error"]));
  for (const char* key : {"stop_status", "start_status"}) {
    // A null status means that step never ran, which is not a failure by itself here.
    if (!stop[key].is_null() && stop[key] != kSuccess)
      failed.push_back(std::string("pnp ") + key + " " + Text(stop[key]));
  }
  // The stop succeeded but no start status was recorded, so the restart never happened.
  if (stop["stop_status"] == kSuccess && stop["start_status"].is_null())
    failed.push_back("pnp start: the session ended before it");
  for (const ordered_json& client : stop["clients"]) {
    // Clients with no "reopen_status" are not checked.
    if (client.contains("reopen_status") && client["reopen_status"] != kSuccess)
      failed.push_back("pnp reopen " + Text(client["client"]) + " " + Text(client["reopen_status"]));
  }
}

}  // namespace

std::vector<std::string> FailedSteps(const ordered_json& report) {
  std::vector<std::string> failed;
  // Start and remove statuses are read whether or not any other section exists.
  if (report["start_status"] != kSuccess) failed.push_back("start " + Text(report["start_status"]));
  NoteSection(report, "device_source", "--device-source", failed);
  NoteSettings(report, failed);
  NoteEvents(report, failed);
  NoteCheckedSection(report, "play", "play", failed);
  NoteSection(report, "device_recording", "--device-recording", failed);
  NoteCheckedSection(report, "record", "record", failed);
  // The top-level "stream" section is checked on its own, apart from the per-engine streams below.
  NoteSection(report, "stream", "stream", failed);
  NoteStreams(report, failed);
  NoteAsio(report, failed);
  NotePnpStop(report, failed);
  if (report["remove_status"] != kSuccess) failed.push_back("remove " + Text(report["remove_status"]));
  return failed;
}

}  // namespace testbed
