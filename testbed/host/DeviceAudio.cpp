/*
 * Measures what the testbed's audio paths did. Test tones in a played file are found per channel
 * by counting zero crossings and refining with a Goertzel resonator. LevelMeter runs one resonator
 * per tone on every device channel, tracks peaks and sudden sample steps, and reports them as a
 * JSON section. RecordingComparer checks a capture byte for byte against what the device sent: it
 * skips a short leading silence, converts the client's samples to the wire form and finds where
 * the recording starts in the sent stream. StreamSearch finds a byte pattern in a stream fed in
 * pieces.
 */
#include "DeviceAudio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace testbed {
namespace {

using nlohmann::ordered_json;

// Frequencies are told from the file's first second; a longer file adds nothing to that.
constexpr double kToneSearchSeconds = 1;
// Candidate frequencies around the zero-crossing estimate, in steps of a quarter of a bin.
constexpr int kToneSearchSteps = 8;
// Two channels whose tones are closer than this many bins of the file cannot be told apart.
constexpr double kDistinctBins = 4;
// A step this many times the signal's own RMS step is a click; the few largest are kept.
constexpr double kClickFactor = 8;
// Steps below this are never clicks, so a nearly silent channel with a tiny RMS step does not
// report noise.
constexpr double kMinClickStep = 1.0 / 4096;
constexpr size_t kKeptSteps = 4;
// ToneMagnitude decodes this many frames at a time, which keeps its sample buffer bounded on long
// files.
constexpr size_t kDecodeFrames = 4096;
// Bounds the silence skipped at a recording's start: 48 frames at 48000 Hz.
constexpr double kMaxLeadingSilenceSeconds = 0.001;
// Far more than a client lags its device, never the whole of a long run.
constexpr uint64_t kSentKeptBeforeStartSeconds = 2;

// |sum x[n] e^(-jwn)| of one channel over the whole file.
double ToneMagnitude(const ks::WavAudio& audio, unsigned channel, double hz) {
  // Reached only for channels FindChannelTones gave a tone, which needs a nonzero nBlockAlign.
  ToneResonator resonance(hz, audio.Format.nSamplesPerSec);
  const size_t blockAlign = audio.Format.nBlockAlign;
  const unsigned channels = audio.Format.nChannels;
  const size_t frames = audio.Data.size() / blockAlign;
  std::vector<double> samples;
  for (size_t first = 0; first < frames; first += kDecodeFrames) {
    const size_t count = std::min(kDecodeFrames, frames - first);
    DecodeSamples(audio.Format, audio.Data.data() + first * blockAlign, count * blockAlign, &samples);
    for (size_t f = 0; f < count; ++f) resonance.Add(samples[f * channels + channel]);
  }
  return resonance.Magnitude();
}

// A pure tone crosses zero twice a cycle; the strongest frequency near that count is the tone.
// head holds the file's first frames, interleaved.
std::optional<double> ChannelFrequency(const std::vector<double>& head, unsigned channels, unsigned channel,
                                       double rate) {
  // Estimates from zero crossings, then tries 17 candidates a quarter of a bin apart around the
  // estimate and keeps the one with the largest magnitude.
  const size_t frames = head.size() / channels;
  size_t crossings = 0;
  double previous = 0;
  bool sounding = false;
  for (size_t f = 0; f < frames; ++f) {
    const double sample = head[f * channels + channel];
    sounding = sounding || sample != 0;
    if ((sample < 0) != (previous < 0)) ++crossings;
    previous = sample;
  }
  if (!sounding) return std::nullopt;
  // Two crossings per cycle: 2000 crossings in 48000 frames at 48000 Hz give 1000 Hz.
  const double estimate = crossings * rate / (2.0 * frames);
  // A bin is rate/frames wide; with 48000 frames at 48000 Hz the step is 0.25 Hz and the search
  // spans 998 to 1002 Hz.
  const double step = rate / frames / 4;
  double best = estimate;
  double bestMagnitude = -1;
  for (int k = -kToneSearchSteps; k <= kToneSearchSteps; ++k) {
    const double hz = estimate + k * step;
    if (hz <= 0 || hz >= rate / 2) continue;
    ToneResonator resonance(hz, rate);
    for (size_t f = 0; f < frames; ++f) resonance.Add(head[f * channels + channel]);
    if (resonance.Magnitude() > bestMagnitude) {
      bestMagnitude = resonance.Magnitude();
      best = hz;
    }
  }
  return best;
}

ordered_json Decibels(double ratio) {
  // The negated test turns NaN into null, along with zero and negative ratios.
  if (!(ratio > 0)) return nullptr;
  // 20·log10 rounded to hundredths: a ratio of 0.5 gives -6.02.
  return std::round(2000 * std::log10(ratio)) / 100;
}

}  // namespace

// 2cos(2πf/rate) is the Goertzel coefficient. Magnitude turns the last two states into the
// magnitude at f, clamped at 0 against rounding.
ToneResonator::ToneResonator(double hz, double rate) : coefficient_(2 * std::cos(2 * std::numbers::pi * hz / rate)) {}

double ToneResonator::Magnitude() const {
  return std::sqrt(std::max(0.0, s1_ * s1_ + s2_ * s2_ - coefficient_ * s1_ * s2_));
}

// Builds a Knuth-Morris-Pratt prefix table over the head only. The head is the leading run of
// bytes equal to the first byte plus kHeadBytes more, capped at the pattern's length.
StreamSearch::StreamSearch(std::span<const uint8_t> pattern) : pattern_(pattern) {
  const auto leading = std::find_if(pattern_.begin(), pattern_.end(), [&](uint8_t b) { return b != pattern_[0]; });
  head_ = std::min(pattern_.size(), static_cast<size_t>(leading - pattern_.begin()) + kHeadBytes);
  fallback_.resize(head_);
  for (size_t i = 1, k = 0; i < head_; ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = fallback_[k - 1];
    if (pattern_[i] == pattern_[k]) ++k;
    fallback_[i] = static_cast<uint32_t>(k);
  }
}

void StreamSearch::Step(uint8_t byte) {
  // Past the head there are no fallback links: a mismatch drops the match to zero, and the byte is
  // retried as a possible first byte.
  if (matched_ >= head_ && byte != pattern_[matched_]) matched_ = 0;
  if (matched_ >= head_) {
    ++matched_;
    return;
  }
  while (matched_ > 0 && byte != pattern_[matched_]) matched_ = fallback_[matched_ - 1];
  if (byte == pattern_[matched_]) ++matched_;
}

void StreamSearch::Add(const uint8_t* data, size_t length) {
  // Bytes after a find, or for an empty pattern, are ignored. longest_ keeps the longest partial
  // match seen.
  if (found_ || pattern_.empty()) return;
  for (size_t i = 0; i < length; ++i) {
    Step(data[i]);
    longest_ = std::max(longest_, matched_);
    if (matched_ == pattern_.size()) {
      found_ = true;
      return;
    }
  }
}

namespace {

// Converts an empty buffer, so only the result is used: whether this pair of formats converts.
bool Convertible(const SampleFormat& from, const SampleFormat& to) {
  std::vector<uint8_t> none;
  return ConvertSamples(from, to, none);
}

}  // namespace

// Comparison is off unless the recorded format has a nonzero block, is known and converts to the
// wire form. At 48000 Hz with 8-byte frames, leadBound_ is 48 frames, alignBytes_ is 384 bytes and
// keptBeforeStart_ is 768000 bytes.
RecordingComparer::RecordingComparer(const WAVEFORMATEX& recorded, const SampleFormat& wire)
    : blockAlign_(recorded.nBlockAlign),
      client_(ClientSampleFormat(recorded)),
      wire_(wire),
      comparable_(blockAlign_ != 0 && client_.Known() && Convertible(client_, wire)),
      leadBound_(static_cast<size_t>(recorded.nSamplesPerSec * kMaxLeadingSilenceSeconds)),
      alignBytes_(std::max<size_t>(leadBound_, 1) * std::max<size_t>(blockAlign_, 1)),
      keptBeforeStart_(uint64_t{recorded.nSamplesPerSec} * blockAlign_ * kSentKeptBeforeStartSeconds) {}

void RecordingComparer::Sent(const uint8_t* data, size_t length) {
  if (!comparable_ || mismatch_) return;
  sent_.insert(sent_.end(), data, data + length);
  // Until the start is found, only the newest two seconds of sent bytes are kept.
  if (!aligned_ && sent_.size() > keptBeforeStart_) {
    sent_.erase(sent_.begin(), sent_.end() - static_cast<std::ptrdiff_t>(keptBeforeStart_));
  }
  Compare();
}

void RecordingComparer::Recorded(const uint8_t* data, size_t length) {
  // Every byte is counted, because Finish derives the compared frame count from this total.
  recordedBytes_ += length;
  if (!comparable_ || mismatch_) return;
  recorded_.insert(recorded_.end(), data, data + length);
  SkipLeadingSilence();
  if (!pastLead_) return;
  // What is compared is in the wire's form; a partial frame waits for its rest.
  const size_t whole = recorded_.size() / blockAlign_ * blockAlign_;
  // Only the whole frames past converted_ are converted, so no byte is converted twice.
  ConvertSamples(client_, wire_, std::span<uint8_t>(recorded_.data() + converted_, whole - converted_));
  converted_ = whole;
  Compare();
}

// Drops silent frames from the front, at most leadBound_ of them per recording. Once that many are
// gone, the next frame counts as sound. A frame is silent only when every sample in it is.
void RecordingComparer::SkipLeadingSilence() {
  size_t skipped = 0;
  while (!pastLead_ && skipped + blockAlign_ <= recorded_.size()) {
    bool silent = leadFrames_ < leadBound_;
    for (size_t at = skipped; silent && at < skipped + blockAlign_; at += client_.bytes) {
      silent = client_.IsSilence(recorded_.data() + at);
    }
    if (!silent) {
      pastLead_ = true;
      break;
    }
    ++leadFrames_;
    skipped += blockAlign_;
  }
  recorded_.erase(recorded_.begin(), recorded_.begin() + static_cast<std::ptrdiff_t>(skipped));
}

bool RecordingComparer::Align(bool final) {
  if (aligned_) return true;
  if (converted_ == 0 || (!final && converted_ < alignBytes_)) return false;
  // The device sent every byte before the client got it: a start not found is a change.
  const auto probe = recorded_.begin() + static_cast<std::ptrdiff_t>(std::min(converted_, alignBytes_));
  // The recording's first converted bytes, up to alignBytes_, must appear together in the sent
  // stream. Sent bytes before that place are dropped, so both streams start together.
  const auto start = std::search(sent_.begin(), sent_.end(), recorded_.begin(), probe);
  if (start == sent_.end()) {
    mismatch_ = true;
    return false;
  }
  sent_.erase(sent_.begin(), start);
  aligned_ = true;
  return true;
}

void RecordingComparer::Compare() {
  // Compares only the part both sides hold, then drops it from both. One differing byte sets
  // mismatch_ for good.
  if (mismatch_ || !Align(false)) return;
  const size_t length = std::min(converted_, sent_.size());
  const auto recordedEnd = recorded_.begin() + static_cast<std::ptrdiff_t>(length);
  mismatch_ = !std::equal(recorded_.begin(), recordedEnd, sent_.begin());
  recorded_.erase(recorded_.begin(), recordedEnd);
  sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(length));
  converted_ -= length;
}

RecordingMatch RecordingComparer::Finish() {
  if (!comparable_) return {};
  if (!mismatch_ && Align(true)) Compare();
  // Whole recorded frames less the skipped lead: 4801 frames with 48 skipped gives 4753.
  const size_t framesCompared = recordedBytes_ / blockAlign_ - leadFrames_;
  // What the client got beyond what the device sent did not come from it.
  return {aligned_ && !mismatch_ && converted_ == 0 && framesCompared > 0, framesCompared};
}

RecordingMatch MatchRecording(const ks::WavAudio& recorded, std::span<const uint8_t> sent, const SampleFormat& wire) {
  RecordingComparer comparer(recorded.Format, wire);
  comparer.Sent(sent.data(), sent.size());
  comparer.Recorded(recorded.Data.data(), recorded.Data.size());
  return comparer.Finish();
}

// A trailing partial sample is ignored. An unknown form leaves samples empty and returns false.
bool DecodeSamples(const SampleFormat& form, const uint8_t* data, size_t bytes, std::vector<double>* samples) {
  samples->clear();
  if (!form.Known()) return false;
  for (size_t at = 0; at + form.bytes <= bytes; at += form.bytes) samples->push_back(form.Decode(data + at));
  return true;
}

bool DecodeSamples(const WAVEFORMATEX& format, const uint8_t* data, size_t bytes, std::vector<double>* samples) {
  return DecodeSamples(ClientSampleFormat(format), data, bytes, samples);
}

// Tones are searched in the first second, but the distinctness threshold uses the whole file's
// frame count: at 48000 Hz, a 10-second file needs tones 0.4 Hz apart. Every channel whose tone is
// that close to another loses it.
std::vector<ChannelTone> FindChannelTones(const ks::WavAudio& audio) {
  const WAVEFORMATEX& format = audio.Format;
  std::vector<ChannelTone> tones(format.nChannels);
  const size_t frames = format.nBlockAlign != 0 ? audio.Data.size() / format.nBlockAlign : 0;
  const size_t searched = std::min(frames, static_cast<size_t>(format.nSamplesPerSec * kToneSearchSeconds));
  std::vector<double> head;
  if (searched == 0 || !DecodeSamples(format, audio.Data.data(), searched * format.nBlockAlign, &head)) return tones;
  for (unsigned c = 0; c < format.nChannels; ++c) {
    tones[c].hz = ChannelFrequency(head, format.nChannels, c, format.nSamplesPerSec);
  }
  const double apart = kDistinctBins * format.nSamplesPerSec / static_cast<double>(frames);
  std::vector<bool> shared(tones.size(), false);
  for (size_t a = 0; a < tones.size(); ++a) {
    for (size_t b = a + 1; b < tones.size(); ++b) {
      if (tones[a].hz && tones[b].hz && std::fabs(*tones[a].hz - *tones[b].hz) < apart) shared[a] = shared[b] = true;
    }
  }
  for (size_t c = 0; c < tones.size(); ++c) {
    if (shared[c]) tones[c].hz.reset();
    if (tones[c].hz) tones[c].magnitude = ToneMagnitude(audio, static_cast<unsigned>(c), *tones[c].hz);
  }
  return tones;
}

LevelMeter::LevelMeter(const ks::WavAudio& played)
    : tones_(FindChannelTones(played)), rate_(played.Format.nSamplesPerSec) {}

void LevelMeter::Add(const StreamingFormat& format, const uint8_t* data, uint32_t length) {
  const uint32_t blockAlign = uint32_t{format.channels} * format.subframeBytes;
  if (blockAlign == 0 || rate_ == 0) return;
  // A new channel count restarts every channel's sums. A played channel without a tone gets a 0 Hz
  // resonator, which Section never reports.
  if (channels_.size() != format.channels) {
    channels_.assign(format.channels, {});
    for (DeviceChannel& channel : channels_) {
      for (const ChannelTone& tone : tones_) channel.tones.emplace_back(tone.hz.value_or(0), rate_);
    }
  }
  // Only whole frames are decoded; a partial frame's bytes are dropped, not carried into the next
  // call.
  DecodeSamples(WireSampleFormat(format), data, length / blockAlign * blockAlign, &scratch_);
  for (size_t i = 0; i < scratch_.size(); ++i) {
    if (!std::isfinite(scratch_[i])) ++notFinite_;
    AddSample(channels_[i % format.channels], scratch_[i], frames_ + i / format.channels);
  }
  frames_ += length / blockAlign;
}

void LevelMeter::AddSample(DeviceChannel& channel, double sample, uint64_t frame) {
  for (ToneResonator& tone : channel.tones) tone.Add(sample);
  channel.peak = std::max(channel.peak, std::fabs(sample));
  const double step = std::fabs(sample - channel.previous);
  // Steps between two zero samples stay out of the RMS, so silence does not lower the slope a
  // click is judged against.
  if (sample != 0 || channel.previous != 0) {
    channel.stepSquares += step * step;
    ++channel.steps;
  }
  channel.previous = sample;
  auto& kept = channel.largestSteps;
  // Keeps the largest steps, largest first. Once the list is full, a new step must beat the
  // smallest kept. A tie is placed after the equal steps already kept.
  if (kept.size() < kKeptSteps || step > kept.back().first) {
    if (kept.size() == kKeptSteps) kept.pop_back();
    kept.insert(std::upper_bound(kept.begin(), kept.end(), std::make_pair(step, frame),
                                 [](const auto& a, const auto& b) { return a.first > b.first; }),
                {step, frame});
  }
}

// One matrix row per device channel and one column per played channel: the device channel's
// magnitude at that tone over the played file's own, in dB.
ordered_json LevelMeter::Section(const std::vector<std::optional<double>>& deviceGainsDb) const {
  ordered_json tones = ordered_json::array();
  for (const ChannelTone& tone : tones_)
    tones.push_back(tone.hz ? ordered_json(std::round(*tone.hz * 10) / 10) : nullptr);
  ordered_json gains = ordered_json::array();
  ordered_json matrix = ordered_json::array();
  ordered_json peaks = ordered_json::array();
  ordered_json clicks = ordered_json::array();
  for (size_t d = 0; d < channels_.size(); ++d) {
    const DeviceChannel& channel = channels_[d];
    // Channels beyond the given gains count as 0 dB; an empty entry shows as null.
    const std::optional<double> gainDb = d < deviceGainsDb.size() ? deviceGainsDb[d] : 0.0;
    gains.push_back(gainDb ? ordered_json(*gainDb) : nullptr);
    ordered_json row = ordered_json::array();
    for (size_t c = 0; c < tones_.size(); ++c) {
      row.push_back(tones_[c].hz && tones_[c].magnitude > 0
                        ? Decibels(channel.tones[c].Magnitude() / tones_[c].magnitude)
                        : nullptr);
    }
    matrix.push_back(row);
    peaks.push_back(Decibels(channel.peak));
    const double slope = channel.steps != 0 ? std::sqrt(channel.stepSquares / channel.steps) : 0;
    for (const auto& [step, frame] : channel.largestSteps) {
      // A step is a click only above eight times the RMS step and at least kMinClickStep: with an
      // RMS step of 0.001, the threshold is 0.008.
      if (step <= kClickFactor * slope || step < kMinClickStep) continue;
      clicks.push_back({{"channel", d},
                        {"frame", frame},
                        {"step", std::round(step * 1e4) / 1e4},
                        {"slope_rms", std::round(slope * 1e5) / 1e5}});
    }
  }
  ordered_json section = {
      {"tones_hz", tones}, {"device_gain_db", gains}, {"matrix_db", matrix}, {"peak_dbfs", peaks}, {"clicks", clicks}};
  // A NaN spoils every sum it enters, which the report can only show as null.
  if (notFinite_ != 0) {
    section["note"] = "NaN or infinite samples: " + std::to_string(notFinite_) + " (the levels they reach are null)";
  }
  return section;
}

}  // namespace testbed
