/*
 * Turns the host's argument list into HostOptions. A --help or -h anywhere short-circuits
 * everything. Otherwise each option is checked against the set already seen: flags are set
 * directly, and valued options take the next argument through ApplyValue, which parses seconds and
 * --set texts. After the loop the build is checked against the linked list, required options are
 * checked, files written and read are compared for collisions, and options that only work together
 * are paired up. The first problem found is returned as text. ParseNodeSetting splits
 * NODE:PROPERTY[CHANNEL]=VALUE and checks the value against the property's kind.
 */
#include "HostOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "NodeProperties.h"

namespace testbed {
namespace {

// A finite decimal number and nothing else ("1.5", "-6", not "1x" or "nan").
std::optional<double> ParseNumber(const std::string& text) {
  // Needed because strtod on "" returns 0 with end at the start, which the end check below would
  // accept.
  if (text.empty()) return std::nullopt;
  // strtod sets errno only on a range error ("1e999" gives ERANGE), so a stale value has to be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // end must reach the last character: "1x" stops at x. isfinite drops the "nan" and "inf" that
  // strtod accepts.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<unsigned> ParseIndex(const std::string& text) {
  // Digits only, so there is no sign, space or hex. At most 6 digits, so stoul cannot throw or
  // overflow: "1234567" is refused.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(text));
}

std::optional<double> ParseSeconds(const std::string& option, const std::string& text, std::string* error) {
  const std::optional<double> seconds = ParseNumber(text);
  // The range is above 0 up to kMaxRunSeconds, inclusive. "0" and "-1" fail, and so does any text
  // that is not a plain number.
  if (!seconds || *seconds <= 0 || *seconds > kMaxRunSeconds) {
    *error = option + " needs a number of seconds above 0 and at most 600, not \"" + text + "\"";
    return std::nullopt;
  }
  return seconds;
}

bool TakesValue(const std::string& argument) {
  // Every name here needs a branch in ApplyValue: a name without one would be accepted and its
  // value dropped, since ApplyValue then returns true.
  static const char* const kValued[] = {"--build",  "--device",         "--report",           "--stream", "--play",
                                        "--record", "--record-seconds", "--device-recording", "--set",    "--asio",
                                        "--sleep",  "--device-source",  "--pnp-stop"};
  return std::any_of(std::begin(kValued), std::end(kValued), [&](const char* name) { return argument == name; });
}

// Applies one option with its value; returns false with *error set when the value is bad.
bool ApplyValue(HostOptions& options, const std::string& argument, const std::string& value, std::string* error) {
  if (argument == "--build") {
    // Paths and the build name are stored as given; the build is checked after the loop, and files
    // only for collisions.
    options.build = value;
  } else if (argument == "--device") {
    options.device = value;
  } else if (argument == "--report") {
    options.report = value;
  } else if (argument == "--play") {
    options.play = value;
  } else if (argument == "--record") {
    options.record = value;
  } else if (argument == "--device-recording") {
    options.deviceRecording = value;
  } else if (argument == "--device-source") {
    options.deviceSource = value;
  } else if (argument == "--stream") {
    // On a bad value the optional stays empty and the error is set, so the has_value result
    // reports the failure.
    options.streamSeconds = ParseSeconds(argument, value, error);
    return options.streamSeconds.has_value();
  } else if (argument == "--asio") {
    options.asioSeconds = ParseSeconds(argument, value, error);
    return options.asioSeconds.has_value();
  } else if (argument == "--sleep") {
    options.sleepAt = ParseSeconds(argument, value, error);
    return options.sleepAt.has_value();
  } else if (argument == "--pnp-stop") {
    options.pnpStopAt = ParseSeconds(argument, value, error);
    return options.pnpStopAt.has_value();
  } else if (argument == "--record-seconds") {
    options.recordSeconds = ParseSeconds(argument, value, error);
    return options.recordSeconds.has_value();
  } else if (argument == "--set") {
    std::optional<NodeSetting> setting = ParseNodeSetting(value, error);
    if (!setting) return false;
    // Settings are kept in command-line order.
    options.settings.push_back(std::move(*setting));
  }
  return true;
}

// Every option but --set is given once: a second one would silently win over the first.
bool Repeatable(const std::string& argument) { return argument == "--set"; }

// Two names for one file: the same path, or one that reaches the same file, a pipe or a
// terminal as much as a regular file (which std::filesystem::equivalent does not compare).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat reachedA {};
  struct stat reachedB {};
  // When both names exist, the same device and inode means one file, which covers hard links,
  // symlinks and /dev/stdout reaching fd 1's file.
  if (stat(a.c_str(), &reachedA) == 0 && stat(b.c_str(), &reachedB) == 0)
    return reachedA.st_dev == reachedB.st_dev && reachedA.st_ino == reachedB.st_ino;
  // Paths of files not written yet compare as where they would be written.
  const auto resolved = [](const std::string& path, std::error_code& failed) {
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    // weakly_canonical resolves the existing part of the path and normalizes the rest, so
    // "out/../a.wav" and "a.wav" compare equal even before either exists.
    return failed ? std::filesystem::path(path) : std::filesystem::weakly_canonical(absolute, failed);
  };
  std::error_code left;
  std::error_code right;
  const std::filesystem::path first = resolved(a, left);
  const std::filesystem::path second = resolved(b, right);
  // If either path cannot be resolved, only identical texts count as one file.
  return left || right ? a == b : first == second;
}

// A file the run writes that it also reads or writes under another option: one would end up
// over the other. Without --report the report goes to stdout, which another option may name
// (/dev/stdout, /proc/self/fd/1) or the shell may have sent to that option's file: the names
// compare by the file they reach.
std::string CollidingFiles(const HostOptions& options) {
  // Standing for the report when --report is absent; stat on it reaches whatever fd 1 is.
  const std::string stdoutFile = "/dev/stdout";
  const bool toStdout = options.report.empty();
  const std::pair<const char*, const std::string*> written[] = {
      {toStdout ? "the report on stdout" : "--report", toStdout ? &stdoutFile : &options.report},
      {"--record", &options.record},
      {"--device-recording", &options.deviceRecording}};
  const std::pair<const char*, const std::string*> read[] = {
      {"--device", &options.device}, {"--play", &options.play}, {"--device-source", &options.deviceSource}};
  // Each written file is compared once with every later written file and with every read file; the
  // first collision found is the message.
  for (size_t i = 0; i < std::size(written); ++i) {
    // An empty path means the option was not given.
    if (written[i].second->empty()) continue;
    for (size_t k = i + 1; k < std::size(written); ++k) {
      if (!written[k].second->empty() && SameFile(*written[i].second, *written[k].second))
        return std::string(written[i].first) + " and " + written[k].first + " name one file, \"" + *written[k].second +
               "\"";
    }
    for (const auto& [option, path] : read) {
      if (!path->empty() && SameFile(*written[i].second, *path))
        return std::string(written[i].first) + " would write over the file " + option + " reads, \"" + *path + "\"";
    }
  }
  // An empty string means no collision.
  return {};
}

}  // namespace

std::string HostUsage() {
  return "usage: driver-host --build Drovask_Q31_PRO|Korvel_Tamsin --device FILE [--surprise-removal] "
         "[--report FILE] [--trace]\n"
         "                   [--set NODE:PROPERTY[CHANNEL]=VALUE]... [--play FILE.wav [--device-recording FILE.wav]]\n"
         "                   [--record FILE.wav [--record-seconds SECONDS]] [--device-source FILE.wav]\n"
         "                   [--stream SECONDS]\n"
         "                   [--virtual-clock] [--asio SECONDS [--sleep AT [--sleep-stop]]] [--pnp-stop AT]\n"
         "       driver-host --help\n"
         "Loads the driver build, plugs in the device, starts it, does what the options ask, removes it\n"
         "and prints a JSON report of what Windows saw. Exit status: 0 when everything asked for\n"
         "succeeded; 1 when the start, a --set, the play, the recording, a stream, the ASIO session, the\n"
         "PnP stop or the removal failed, the play or the recording did not arrive bit-exact, the device\n"
         "end of a play, recording or stream moved less than 0.99 of what its client moved, or --stream\n"
         "drove an engine no client can open (the report's \"failed\" names each);\n"
         "2 for a bad command line (an option other than --set given twice, a file written twice or\n"
         "over one the run reads, stdout among them) or device file (a member it does not know or\n"
         "gives twice, an empty file), or a\n"
         "report it cannot write. SECONDS and AT are above 0 and at most 600. A file to read is a\n"
         "regular file or a pipe.\n"
         "  --build      the driver build to load: Drovask_Q31_PRO or Korvel_Tamsin\n"
         "  --device     the device file (JSON) that describes the virtual headset to plug in\n"
         "  --report     writes the report to FILE instead of stdout\n"
         "  --surprise-removal  unplugs the device before it is removed, as pulling its cable does\n"
         "  --set        sets a topology node property while the device is started, then reads it back.\n"
         "               NODE is a node index of the topology filter (as the report lists its nodes) or a\n"
         "               node kind (volume, mute, mux, tone, agc, loudness, sum, dev_specific) with an\n"
         "               optional #N for the Nth node of that kind, counted from 0. PROPERTY is volume, bass,\n"
         "               mid or treble (VALUE in dB), mute, agc or loudness (0 or 1), mux (the 1-based\n"
         "               input), dev_specific (a device-specific node's 32-bit value), or param[N] (parameter\n"
         "               N of a device-specific node's value array: param[0]=1 switches a 352Q or 352T chip's\n"
         "               effect on).\n"
         "               CHANNEL (0-based) picks one channel; without it every channel is set.\n"
         "               Example: --set volume:volume=-12.5 --set mute#1:mute[0]=1\n"
         "  --play       plays a PCM WAV file through the first render WaveRT filter, as an application would;\n"
         "               the report gives whether it arrived bit-exact, each device channel's level of each\n"
         "               file channel's tone (dB) and any click\n"
         "  --device-recording  with --play: writes what the device received as a WAV file\n"
         "  --record     records from the first capture WaveRT filter into a WAV file; the report gives\n"
         "               whether the client got what the device sent bit-exact\n"
         "  --record-seconds  with --record: how long it records (default 1)\n"
         "  --device-source  with --record, --stream or --asio: the device sends this WAV file (in a loop)\n"
         "               on every capture endpoint instead of its test tones (a tone per channel)\n"
         "  --stream     runs every stream engine for SECONDS (at most 600) in real time (render: a 997 Hz\n"
         "               tone at -6 dBFS)\n"
         "  --virtual-clock  runs --stream, --asio, --play and --record on the stand-in's virtual clock\n"
         "               instead of in real time, so the figures do not depend on how busy the machine is\n"
         "  --asio       runs an ASIO session for SECONDS (at most 600) in real time on the device's ASIO\n"
         "               interface (every channel, the device's latency): buffer switches, latency figures,\n"
         "               errors\n"
         "  --sleep      takes the device to D3 and back to D0 at second AT of the ASIO session, as a\n"
         "               system sleep would\n"
         "  --sleep-stop  with --sleep: a second ASIO client sends Stop while the device is in D3\n"
         "  --pnp-stop   stops the device (as Windows does to rebalance) at second AT of the --play, --stream\n"
         "               or --asio session and starts it again 0.5 s later; the report gives both statuses,\n"
         "               the bytes each data endpoint moved between them and after the start, and whether\n"
         "               each client went on with what it held or had to open the device anew; a session\n"
         "               goes on until its client has streamed 0.1 s on the restarted device\n"
         "  --trace      prints the driver's trace lines to stderr as it writes them\n"
         "  -h, --help   prints this and exits with 0";
}

std::optional<NodeSetting> ParseNodeSetting(const std::string& text, std::string* error) {
  // '=' is looked for only after the colon. A missing colon or an empty NODE is refused: ":mute=1"
  // fails.
  const size_t colon = text.find(':');
  const size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || equals == std::string::npos || colon == 0) {
    *error = "--set needs NODE:PROPERTY=VALUE, not \"" + text + "\"";
    return std::nullopt;
  }
  NodeSetting setting;
  setting.text = text;
  setting.node = text.substr(0, colon);
  // For "mute#1:mute[0]=1", node is "mute#1" and property is "mute[0]", which is split below.
  setting.property = text.substr(colon + 1, equals - colon - 1);
  const size_t bracket = setting.property.find('[');
  if (bracket != std::string::npos) {
    const std::string inside = setting.property.substr(bracket + 1);
    // The bracket must close the property and hold only digits: "volume[0]" gives channel 0, while
    // "volume[", "volume[a]" and "volume[0]x" are refused.
    setting.channel =
        inside.empty() || inside.back() != ']' ? std::nullopt : ParseIndex(inside.substr(0, inside.size() - 1));
    if (!setting.channel) {
      *error = "--set channel must be [N], as in volume[0], not \"" + setting.property + "\"";
      return std::nullopt;
    }
    setting.property.resize(bracket);
  }
  const NodeProperty* property = FindNodeProperty(setting.property.c_str());
  if (property == nullptr) {
    *error = "--set knows no property \"" + setting.property + "\"";
    return std::nullopt;
  }
  // Everything after the first '=' after the colon; a second '=' makes it fail to parse.
  const std::optional<double> value = ParseNumber(text.substr(equals + 1));
  const bool whole = value && std::floor(*value) == *value;
  // Decibels take any number up to 32767 in size, fractions allowed (volume=-12.5). Switch takes 0
  // or 1 (mute=0.5 fails). Word takes a whole 0 to 4294967295. Param takes a whole number up to
  // 2147483647 in size. Any other kind, such as the mux input, takes a whole 1 to 255.
  const bool fits = value && (property->kind == NodeValueKind::Decibels ? std::fabs(*value) <= 32767
                              : property->kind == NodeValueKind::Switch ? whole && (*value == 0 || *value == 1)
                              : property->kind == NodeValueKind::Word   ? whole && *value >= 0 && *value <= 4294967295.0
                              : property->kind == NodeValueKind::Param  ? whole && std::fabs(*value) <= 2147483647.0
                                                                        : whole && *value >= 1 && *value <= 255);
  if (!fits) {
    *error = "--set value \"" + text.substr(equals + 1) + "\" does not fit " + setting.property;
    return std::nullopt;
  }
  if (property->kind == NodeValueKind::Input && setting.channel) {
    *error = "--set mux takes no channel";
    return std::nullopt;
  }
  // For param the bracket is the parameter's index rather than a channel, so it is required.
  if (property->kind == NodeValueKind::Param && !setting.channel) {
    *error = "--set param needs the parameter's index, as in param[0]";
    return std::nullopt;
  }
  setting.value = *value;
  return setting;
}

HostOptionsResult ParseHostOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& builds) {
  HostOptions options;
  // Help wins over any other argument, even a bad one.
  if (std::any_of(arguments.begin(), arguments.end(),
                  [](const std::string& argument) { return argument == "--help" || argument == "-h"; })) {
    HostOptions help;
    help.help = true;
    return {help, {}};
  }
  std::set<std::string> given;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Only arguments starting with "--" are tracked, and only --set may repeat. Values are skipped
    // by the ++i below, so a value that begins with -- is never taken for an option.
    if (argument.rfind("--", 0) == 0 && !Repeatable(argument) && !given.insert(argument).second)
      return {std::nullopt, argument + " is given twice"};
    if (argument == "--surprise-removal") {
      options.surpriseRemoval = true;
      continue;
    }
    if (argument == "--trace") {
      options.trace = true;
      continue;
    }
    if (argument == "--virtual-clock") {
      options.virtualClock = true;
      continue;
    }
    if (argument == "--sleep-stop") {
      options.sleepStop = true;
      continue;
    }
    // Any other argument, including a bare word, is unknown.
    if (!TakesValue(argument)) return {std::nullopt, "unknown argument \"" + argument + "\""};
    // A valued option as the last argument has nothing to take.
    if (i + 1 >= arguments.size()) return {std::nullopt, argument + " needs a value"};
    std::string error;
    if (!ApplyValue(options, argument, arguments[++i], &error)) return {std::nullopt, error};
  }
  // The checks run in this order, and the first that fails is the one reported.
  if (options.build.empty()) return {std::nullopt, "--build is missing"};
  if (std::find(builds.begin(), builds.end(), options.build) == builds.end()) {
    return {std::nullopt, "unknown build \"" + options.build + "\""};
  }
  if (options.device.empty()) return {std::nullopt, "--device is missing"};
  if (const std::string collision = CollidingFiles(options); !collision.empty()) return {std::nullopt, collision};
  if (!options.deviceRecording.empty() && options.play.empty()) {
    return {std::nullopt, "--device-recording needs --play"};
  }
  if (options.recordSeconds && options.record.empty()) return {std::nullopt, "--record-seconds needs --record"};
  if (!options.deviceSource.empty() && options.record.empty() && !options.streamSeconds && !options.asioSeconds) {
    return {std::nullopt, "--device-source needs --record, --stream or --asio"};
  }
  // The sleep must fall inside the ASIO session: --asio 10 --sleep 10 is refused.
  if (options.sleepAt && (!options.asioSeconds || *options.sleepAt >= *options.asioSeconds)) {
    return {std::nullopt, "--sleep needs --asio with more SECONDS than AT"};
  }
  if (options.sleepStop && !options.sleepAt) return {std::nullopt, "--sleep-stop needs --sleep"};
  if (options.pnpStopAt) {
    // The flags add as 0 or 1, so this counts the sessions given; exactly one is allowed.
    const int sessions = !options.play.empty() + options.streamSeconds.has_value() + options.asioSeconds.has_value();
    if (sessions != 1 || !options.record.empty() || options.sleepAt) {
      return {std::nullopt, "--pnp-stop needs one of --play, --stream or --asio, and no --record or --sleep"};
    }
    const std::optional<double> seconds = options.streamSeconds ? options.streamSeconds : options.asioSeconds;
    // The restart must come before the session ends: --stream 2 --pnp-stop 1.5 gives 1.5 + 0.5 =
    // 2, which is refused. A --play session has no seconds, so it skips this check.
    if (seconds && *options.pnpStopAt + kPnpRestartSeconds >= *seconds) {
      return {std::nullopt, "--pnp-stop needs a session of more SECONDS than AT + 0.5"};
    }
  }
  return {options, {}};
}

}  // namespace testbed
