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
constexpr double kMinClickStep = 1.0 / 4096;
constexpr size_t kKeptSteps = 4;
constexpr size_t kDecodeFrames = 4096;
constexpr double kMaxLeadingSilenceSeconds = 0.001;

// |sum x[n] e^(-jwn)| of one channel over the whole file.
double ToneMagnitude(const ks::WavAudio& audio, unsigned channel, double hz) {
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
  const double estimate = crossings * rate / (2.0 * frames);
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
  if (!(ratio > 0)) return nullptr;
  return std::round(2000 * std::log10(ratio)) / 100;
}

}  // namespace

ToneResonator::ToneResonator(double hz, double rate) : coefficient_(2 * std::cos(2 * std::numbers::pi * hz / rate)) {}

double ToneResonator::Magnitude() const {
  return std::sqrt(std::max(0.0, s1_ * s1_ + s2_ * s2_ - coefficient_ * s1_ * s2_));
}

StreamSearch::StreamSearch(std::vector<uint8_t> pattern) : pattern_(std::move(pattern)), fallback_(pattern_.size()) {
  for (size_t i = 1, k = 0; i < pattern_.size(); ++i) {
    while (k > 0 && pattern_[i] != pattern_[k]) k = fallback_[k - 1];
    if (pattern_[i] == pattern_[k]) ++k;
    fallback_[i] = static_cast<uint32_t>(k);
  }
}

void StreamSearch::Add(const uint8_t* data, size_t length) {
  if (found_ || pattern_.empty()) return;
  for (size_t i = 0; i < length; ++i) {
    while (matched_ > 0 && data[i] != pattern_[matched_]) matched_ = fallback_[matched_ - 1];
    if (data[i] == pattern_[matched_]) ++matched_;
    longest_ = std::max(longest_, matched_);
    if (matched_ == pattern_.size()) {
      found_ = true;
      return;
    }
  }
}

RecordingMatch MatchRecording(const ks::WavAudio& recorded, std::span<const uint8_t> sent, const SampleFormat& wire) {
  const size_t blockAlign = recorded.Format.nBlockAlign;
  const SampleFormat client = ClientSampleFormat(recorded.Format);
  if (blockAlign == 0 || !client.Known()) return {};
  // What the device sent as the client should have it.
  std::vector<uint8_t> expected(sent.begin(), sent.end());
  if (!ConvertSamples(wire, client, expected)) return {};
  const std::span<const uint8_t> data(recorded.Data);
  const size_t frames = data.size() / blockAlign;
  const size_t leadBound =
      std::min(frames, static_cast<size_t>(recorded.Format.nSamplesPerSec * kMaxLeadingSilenceSeconds));
  const auto silent = [&](size_t frame) {
    for (size_t at = frame * blockAlign; at < (frame + 1) * blockAlign; at += client.bytes) {
      if (!client.IsSilence(data.data() + at)) return false;
    }
    return true;
  };
  size_t first = 0;
  while (first < leadBound && silent(first)) ++first;
  const std::span<const uint8_t> compared = data.subspan(first * blockAlign, (frames - first) * blockAlign);
  const bool found = !compared.empty() &&
                     std::search(expected.begin(), expected.end(), compared.begin(), compared.end()) != expected.end();
  return {found, compared.size() / blockAlign};
}

bool DecodeSamples(const SampleFormat& form, const uint8_t* data, size_t bytes, std::vector<double>* samples) {
  samples->clear();
  if (!form.Known()) return false;
  for (size_t at = 0; at + form.bytes <= bytes; at += form.bytes) samples->push_back(form.Decode(data + at));
  return true;
}

bool DecodeSamples(const WAVEFORMATEX& format, const uint8_t* data, size_t bytes, std::vector<double>* samples) {
  return DecodeSamples(ClientSampleFormat(format), data, bytes, samples);
}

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
  if (channels_.size() != format.channels) {
    channels_.assign(format.channels, {});
    for (DeviceChannel& channel : channels_) {
      for (const ChannelTone& tone : tones_) channel.tones.emplace_back(tone.hz.value_or(0), rate_);
    }
  }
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
  if (sample != 0 || channel.previous != 0) {
    channel.stepSquares += step * step;
    ++channel.steps;
  }
  channel.previous = sample;
  auto& kept = channel.largestSteps;
  if (kept.size() < kKeptSteps || step > kept.back().first) {
    if (kept.size() == kKeptSteps) kept.pop_back();
    kept.insert(std::upper_bound(kept.begin(), kept.end(), std::make_pair(step, frame),
                                 [](const auto& a, const auto& b) { return a.first > b.first; }),
                {step, frame});
  }
}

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
