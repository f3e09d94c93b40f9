// What a device's endpoint carried, measured as the packets pass so that nothing of a long
// stream is kept: whether a known run of bytes went by whole, and what each device channel
// received of each channel of a played file (its level per client channel from that channel's
// tone, and any click: a sample step far above the signal's own slope).
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "devices/AudioFunction.h"
#include "ks/WavFile.h"

namespace testbed {

// Finds a run of bytes in a stream given piece by piece, keeping little however long the run:
// Knuth-Morris-Pratt over the pattern's head (its leading run of one byte value, as silence is,
// and kHeadBytes after it), then the rest compared byte for byte from where the head matched. A
// difference past the head starts the search afresh at that byte: a stream that repeats more
// than the head and then differs is judged from its first copy. The pattern outlives the search.
class StreamSearch {
 public:
  static constexpr size_t kHeadBytes = 64u << 10;
  explicit StreamSearch(std::span<const uint8_t> pattern);
  void Add(const uint8_t* data, size_t length);
  bool Found() const { return found_; }
  // The longest start of the pattern that went by as one run so far.
  size_t Longest() const { return longest_; }

 private:
  void Step(uint8_t byte);

  std::span<const uint8_t> pattern_;
  size_t head_ = 0;
  std::vector<uint32_t> fallback_;  // the longest proper border of each prefix of the head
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

// The same judgment as the audio streams: the device's bytes as it sends them, the client's as
// it records them, both kept only from where the recording is found in what was sent (its first
// millisecond compared decides where), so a long run stays small. Not locked: one thread at a
// time.
class RecordingComparer {
 public:
  RecordingComparer(const WAVEFORMATEX& recorded, const SampleFormat& wire);
  void Sent(const uint8_t* data, size_t length);
  void Recorded(const uint8_t* data, size_t length);
  // Once both have stopped.
  RecordingMatch Finish();

 private:
  void SkipLeadingSilence();
  bool Align(bool final);
  void Compare();

  const size_t blockAlign_;
  const SampleFormat client_;
  const SampleFormat wire_;
  const bool comparable_;
  const size_t leadBound_;          // frames of silence skipped at most
  const size_t alignBytes_;         // what decides where the recording starts in what was sent
  const uint64_t keptBeforeStart_;  // of what was sent, until the start is found
  std::deque<uint8_t> sent_;        // not yet compared (from the start once found), as sent
  std::vector<uint8_t> recorded_;   // past the lead, not yet compared
  size_t converted_ = 0;            // recorded_'s leading bytes in the wire's form: its whole frames
  uint64_t recordedBytes_ = 0;
  size_t leadFrames_ = 0;
  bool pastLead_ = false;
  bool aligned_ = false;
  bool mismatch_ = false;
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
