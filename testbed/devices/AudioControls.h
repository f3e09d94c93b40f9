// The audio class controls of a virtual device, built from what its descriptors declare: feature
// unit controls per channel, selectors, mixer controls, UAC1 endpoint sampling frequencies,
// UAC2 clock sources, clock selectors, terminal, mixer and extension unit controls and valid
// alternate settings. Each
// answers current, minimum, maximum and resolution (UAC1) or current and range (UAC2); a set
// value is kept and read back. A request to an undeclared control, or with a bad length, stalls.
// Safe to use from any thread: the answers and the values share one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "AudioFunction.h"
#include "ControlRequest.h"
#include "DeviceFile.h"

namespace testbed {

struct Subrange {
  int64_t min = 0;
  int64_t max = 0;
  int64_t res = 0;
};

// One addressable control. Its value is `prefix` followed by `elements` numbers of
// `elementBytes` each (a graphic equalizer: the band bitmap, then one number per band).
struct AudioControl {
  uint8_t elementBytes = 1;
  uint8_t elements = 1;
  bool isSigned = false;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> current;
  std::vector<Subrange> ranges;  // what MIN/MAX/RES or RANGE report
  bool reportsRange = false;
  bool settable = true;
  bool checked = false;  // a set must fall inside one of the ranges

  size_t Bytes() const { return prefix.size() + size_t{elements} * elementBytes; }
};

struct UnitControlRow;  // one UAC2 unit control of one byte or a cluster

enum class ControlRecipient : uint8_t { Interface = 1, Endpoint = 2 };

class AudioControls {
 public:
  // Answers: the device file's overrides; a UAC2 clock source whose rates they list offers those.
  explicit AudioControls(std::span<const uint8_t> configuration, std::span<const ControlOverride> answers = {});

  const AudioFunction& Function() const { return function_; }

  // Answers a class request to a declared control; nothing for requests it does not serve.
  std::optional<ControlResult> Answer(const SetupPacket& setup, std::span<uint8_t> data);

  // wIndex and wValue as the requests carry them.
  std::optional<std::vector<uint8_t>> Current(uint16_t index, uint16_t value,
                                              ControlRecipient recipient = ControlRecipient::Interface) const;
  // What the device changed on its own (a knob, a jack); false for an undeclared control or a
  // value of the wrong size.
  bool SetCurrent(uint16_t index, uint16_t value, std::vector<uint8_t> bytes,
                  ControlRecipient recipient = ControlRecipient::Interface);
  bool Declared(uint16_t index, uint16_t value, ControlRecipient recipient = ControlRecipient::Interface) const;
  size_t Count() const;

  // What the feature units on a streaming terminal's path do to each of its channels as they
  // stand: from a streaming input terminal (render) on to the output terminal it feeds, from a
  // streaming output terminal (capture) back to the input terminal it comes from. Per channel
  // the sum of master and channel volume in dB, and of a mixer's control from that channel to
  // the same output; none where a mute (or a level's silence value) silences it. Render goes on
  // to the unit that takes the path as any input (a selector only when set to it); capture
  // goes back through a selector's selected input and any other unit's first. Other units pass
  // the channels unchanged. Read from the controls as they stand, so a set takes effect at once.
  std::vector<std::optional<double>> PathGainsDb(uint8_t terminalLink, uint8_t channels) const;

  // The rate a streaming setting runs at: UAC1 from its endpoint's sampling frequency when the
  // setting takes it, else the setting's first rate; UAC2 from the clock its terminal names.
  uint32_t StreamRate(const AlternateSetting& setting) const;

  // The rates a UAC2 clock source offers when the device file lists none, and the one it starts at.
  static constexpr uint32_t kClockRates[] = {44100, 48000, 96000};
  static constexpr uint32_t kClockStartRate = 48000;

 private:
  static uint64_t Key(ControlRecipient recipient, uint16_t index, uint16_t value);
  void Add(ControlRecipient recipient, uint16_t index, uint16_t value, AudioControl control);
  void AddEntity(const AudioEntity& entity);
  void AddUac1Feature(const AudioEntity& entity);
  void AddUac2Feature(const AudioEntity& entity);
  void AddUac1Mixer(const AudioEntity& entity);
  // Calls visit(u, v, bit) for every control a mixer's bitmap marks: bit (u * outputs + v), most
  // significant bit first, from input channel u to output channel v.
  void ForEachMixerControl(const AudioEntity& entity, size_t bitmapAt, size_t bitmapBytes,
                           const std::function<void(size_t, size_t, size_t)>& visit) const;
  void AddSelector(const AudioEntity& entity, uint16_t value, uint8_t pins, uint8_t pairBits);
  void AddClockSource(const AudioEntity& entity);
  void TakeListedClockRates(std::span<const ControlOverride> answers);
  void AddUac2Terminal(const AudioEntity& entity);
  void AddUac2Mixer(const AudioEntity& entity);
  void AddUac2Extension(const AudioEntity& entity);
  void AddUac2UnitControls(const AudioEntity& entity, uint32_t bits, std::span<const UnitControlRow> rows);
  void AddEndpointControls(const AlternateSetting& setting);
  void AddStreamingInterfaceControls(const AlternateSetting& setting);
  uint16_t EntityIndex(uint8_t id) const;

  ControlResult Get(const SetupPacket& setup, const AudioControl& control, std::span<uint8_t> data) const;
  ControlResult Set(const SetupPacket& setup, AudioControl& control, std::span<uint8_t> data) const;
  uint32_t ClockRate(uint8_t clockId) const;
  uint32_t Uac1Rate(const AlternateSetting& setting) const;
  std::optional<int64_t> Number(uint64_t key) const;
  // A unit on a streaming terminal's path and the input pin the stream passes it on.
  struct PathStep {
    uint8_t id = 0;
    uint8_t pin = 0;
  };
  uint8_t SelectedPin(const AudioEntity& selector) const;
  // The entity an entity on a capture path takes its audio from, with the entity's pin it comes
  // in on; none at the path's start.
  std::optional<PathStep> SourceOnPath(const AudioEntity& entity) const;
  // The entity a render stream at source goes on to; blocked is set when a selector that
  // lists source is set to another input.
  std::optional<PathStep> ConsumerOnPath(uint8_t source, bool& blocked) const;
  // The units on a streaming terminal's path, from the terminal on; none when no input of the
  // path's selectors selects it.
  std::optional<std::vector<PathStep>> UnitsOnPath(uint8_t terminalLink) const;
  std::optional<double> FeatureGainDb(uint8_t unit, uint8_t channel) const;
  // A mixer's control from the stream's channel on its pin to the same output channel.
  std::optional<double> MixerGainDb(const AudioEntity& mixer, uint8_t pin, uint8_t channel) const;

  AudioFunction function_;
  uint8_t controlInterface_ = 0;
  mutable std::mutex mutex_;
  std::map<uint64_t, AudioControl> controls_;
};

}  // namespace testbed
