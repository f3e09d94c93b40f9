// driver-host's command line (HostUsage() spells it out): the build, the device file, how the
// device goes away, where the report goes, and what to do while the device is started.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testbed {

// One --set NODE:PROPERTY[CHANNEL]=VALUE, as typed; the node is resolved against the topology
// filter of the started device.
struct NodeSetting {
  std::string text;                 // the argument as given, for the report
  std::string node;                 // a node index, or a node kind ("volume", "mute", ...) with an optional "#N"
  std::string property;             // a name from the property table
  std::optional<unsigned> channel;  // none: every channel the node has
  double value = 0;
};

struct HostOptions {
  bool help = false;  // --help or -h: print the usage and do nothing else
  std::string build;
  std::string device;
  bool surpriseRemoval = false;
  bool trace = false;         // the driver's trace lines go to stderr as they are written
  bool virtualClock = false;  // --stream and --asio on the virtual clock: their figures do not depend on load
  std::string report;         // empty: stdout
  std::optional<double> streamSeconds;
  std::optional<double> asioSeconds;    // an ASIO session on the device's ASIO interface
  std::optional<double> sleepAt;        // the ASIO session's second at which the system sleeps (D3, then D0)
  bool sleepStop = false;               // a second ASIO client sends Stop while the device is in D3
  std::optional<double> pnpStopAt;      // the session's second at which the device is stopped, then started again
  std::string play;                     // WAV file played through the first render WaveRT filter
  std::string record;                   // WAV file recorded from the first capture WaveRT filter
  std::optional<double> recordSeconds;  // how long --record records; none: a second
  std::string deviceRecording;          // WAV file of what the device received while playing
  std::string deviceSource;             // WAV file every capture endpoint sends (in a loop) instead of its test tones
  std::vector<NodeSetting> settings;
};

struct HostOptionsResult {
  std::optional<HostOptions> options;
  std::string error;
};

HostOptionsResult ParseHostOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& builds);
std::string HostUsage();

// "NODE:PROPERTY=VALUE" or "NODE:PROPERTY[CHANNEL]=VALUE"; the error names what is wrong.
std::optional<NodeSetting> ParseNodeSetting(const std::string& text, std::string* error);

// The longest stream or recording a run may ask for, so a typo cannot hang a test run.
constexpr double kMaxRunSeconds = 600;
// --pnp-stop: how long after the stop the device is started again.
constexpr double kPnpRestartSeconds = 0.5;

}  // namespace testbed
