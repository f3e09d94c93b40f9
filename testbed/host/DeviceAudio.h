// What a device's endpoint carried, measured as the packets pass so that nothing of a long
// stream is kept: whether a known run of bytes went by whole, and what each device channel
// received of each channel of a played file (its level per client channel from that channel's
// tone, and any click: a sample step far above the signal's own slope).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "devices/AudioFunction.h"
#include "ks/WavFile.h"

namespace testbed {

// Finds a run of bytes in a stream given piece by piece (Knuth-Morris-Pratt: each byte looked
// at once, only the pattern's table kept).
class StreamSearch {
 public:
  explicit StreamSearch(std::vector<uint8_t> pattern);
  void Add(const uint8_t* data, size_t length);
  bool Found() const { return found_; }
  // The longest start of the pattern that went by as one run so far.
  size_t Longest() const { return longest_; }

 private:
  std::vector<uint8_t> pattern_;
  std::vector<uint32_t> fallback_;  // the longest proper border of each prefix
  size_t matched_ = 0;
  size_t longest_ = 0;
  bool found_ = false;
};

// Whether a client's recording is what the device sent (in the wire's form: the client's 8-bit
// PCM is unsigned where the device's is signed), unchanged and as one run, and the frames of the
// recording compared. A capture may start before the device's first packet reaches the client and
// the device's signal may start at zero, so the comparison starts at the first frame that is not
// silence (in the recording's own form), but no later than the first millisecond (a USB frame): a
// client that lost the start of what the device sent, or got silence for it, is not taken for
// exact. A recording of another kind or width than the wire's is not exact.
struct RecordingMatch {
  bool exact = false;
  size_t framesCompared = 0;
};
RecordingMatch MatchRecording(const ks::WavAudio& recorded, std::span<const uint8_t> sent, const SampleFormat& wire);

// The samples of one interleaved block as doubles of full scale, in that form or in a client's
// wave format (integer PCM of 1 to 4 bytes, 8-bit unsigned, 32-bit float); false when the form is
// unknown.
bool DecodeSamples(const SampleFormat& form, const uint8_t* data, size_t bytes, std::vector<double>* samples);
bool DecodeSamples(const WAVEFORMATEX& format, const uint8_t* data, size_t bytes, std::vector<double>* samples);

// The tone a channel of a file carries and its level there: a level matrix measures the device's
// channels at these frequencies.
struct ChannelTone {
  std::optional<double> hz;  // none: the channel is silent or its tone is not its own
  double magnitude = 0;      // of the tone over the whole file
};
std::vector<ChannelTone> FindChannelTones(const ks::WavAudio& audio);

// One frequency's share of a signal (Goertzel): |sum x[n] e^(-jwn)| over the samples added,
// whatever delay the signal comes with.
class ToneResonator {
 public:
  ToneResonator(double hz, double rate);
  void Add(double sample) {
    const double s0 = sample + coefficient_ * s1_ - s2_;
    s2_ = s1_;
    s1_ = s0;
  }
  double Magnitude() const;

 private:
  double coefficient_;
  double s1_ = 0;
  double s2_ = 0;
};

class LevelMeter {
 public:
  explicit LevelMeter(const ks::WavAudio& played);
  // One packet of the device's audio, in the endpoint's format (its kind, width and signedness).
  void Add(const StreamingFormat& format, const uint8_t* data, uint32_t length);
  // "tones_hz" per client channel; per device channel its "device_gain_db" (what the device's
  // own controls then do to it, null: silenced), "matrix_db" (each client channel's level in
  // what the endpoint received, relative to the file's) and "peak_dbfs"; the "clicks" found;
  // a "note" saying why levels are null when samples were NaN or infinite.
  nlohmann::ordered_json Section(const std::vector<std::optional<double>>& deviceGainsDb) const;

 private:
  struct DeviceChannel {
    std::vector<ToneResonator> tones;  // one per client channel with a tone
    double previous = 0;
    double peak = 0;
    double stepSquares = 0;  // of the steps where the signal is not silent
    uint64_t steps = 0;
    std::vector<std::pair<double, uint64_t>> largestSteps;  // step, frame: the few largest
  };

  void AddSample(DeviceChannel& channel, double sample, uint64_t frame);

  std::vector<ChannelTone> tones_;
  double rate_ = 0;
  std::vector<DeviceChannel> channels_;
  uint64_t frames_ = 0;
  uint64_t notFinite_ = 0;
  std::vector<double> scratch_;
};

}  // namespace testbed
