/*
 * Models the class-specific controls of a USB audio function, UAC1 or UAC2, and answers control
 * requests against them. The constructor parses the configuration descriptor and stores one
 * AudioControl per declared control in controls_, keyed by recipient, wIndex and wValue. It then
 * replaces UAC2 clock rates with the ones a device file's recorded answers list. Answer serves GET
 * and SET requests from that map under mutex_, and Current, SetCurrent, StreamRate and PathGainsDb
 * read it too. StreamRate follows clock entities to a source, and PathGainsDb walks the units
 * between a terminal and the stream to add feature and mixer gains in dB.
 */
#include "AudioControls.h"

#include <algorithm>
#include <cstring>

namespace testbed {

// UAC2 controls of terminals, mixers and extension units that hold one byte or the channel
// cluster (bNrChannels, bmChannelConfig, iChannelNames): selector, the pair of bmControls bits
// that declares it, its form, and the byte a one-byte control starts at.
struct UnitControlRow {
  uint8_t selector;
  // Picks bits 2*pair and 2*pair+1 of bmControls. A pair of 0 means the control is absent, and a
  // set high bit (value 2) means the host may set it.
  uint8_t pair;
  // A cluster control copies the entity's channel cluster bytes and is read-only.
  bool cluster;
  // The current value a one-byte control starts with; only enable starts at 1.
  uint8_t start;
};

namespace {

// UAC1 uses a separate request code per attribute, with the IN direction in the high bit. UAC2 has
// only CUR and RANGE, taking the direction from bmRequestType.
enum Uac1Request : uint8_t { kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84 };
enum Uac2Request : uint8_t { kCur = 0x01, kRange = 0x02 };
// Attribute merges both versions' requests so Get can serve them with one switch.
enum class Attribute { Cur, Min, Max, Res, Range };

// Each wValue has the selector in its high byte and channel 0 in its low byte. Sampling and clock
// frequency share 0x0100 but go to different recipients.
constexpr uint16_t kSamplingFrequency = 0x0100;
constexpr uint16_t kPitch = 0x0200;
constexpr uint16_t kClockFrequency = 0x0100;
constexpr uint16_t kClockValidity = 0x0200;
constexpr uint16_t kValidAlternateSettings = 0x0200;

// One row per feature unit control selector: value bytes in each class version (0: not in it),
// start value and range. Volumes are in 1/256 dB, tone and equalizer bands in 1/4 dB, delays in
// 1/64 ms; bands > 0 gives a graphic equalizer of that many bands.
struct FeatureControlRow {
  uint8_t selector;
  // A 0 in uac1Bytes marks a control that UAC1 lacks, so AddUac1Feature skips it.
  uint8_t uac1Bytes, uac2Bytes;
  bool isSigned;
  // min, max and res become the control's single subrange, reported by GET_MIN/MAX/RES or RANGE
  // when ranged is true.
  int32_t current, min, max, res;
  bool ranged;
  // A control with bands > 0 carries a bmBandsPresent prefix followed by one value per band.
  uint8_t bands;

  uint8_t Bytes(UacVersion version) const { return version == UacVersion::One ? uac1Bytes : uac2Bytes; }
};

// selector                    UAC1 UAC2 signed current    min        max       res  ranged bands
constexpr FeatureControlRow kFeatureControls[] = {
    {1 /* mute */, 1, 1, false, 0, 0, 0, 0, false, 0},
    {2 /* volume */, 2, 2, true, -10 * 256, -60 * 256, 0, 256, true, 0},
    {3 /* bass */, 1, 1, true, 0, -48, 48, 4, true, 0},
    {4 /* mid */, 1, 1, true, 0, -48, 48, 4, true, 0},
    {5 /* treble */, 1, 1, true, 0, -48, 48, 4, true, 0},
    {6 /* graphic equalizer */, 1, 1, true, 0, -48, 48, 4, true, 10},
    {7 /* automatic gain */, 1, 1, false, 0, 0, 0, 0, false, 0},
    {8 /* delay */, 2, 4, false, 0, 0, 100 * 64, 64, true, 0},
    {9 /* bass boost */, 1, 1, false, 0, 0, 0, 0, false, 0},
    {10 /* loudness */, 1, 1, false, 0, 0, 0, 0, false, 0},
    {11 /* input gain */, 0, 2, true, 0, 0, 30 * 256, 256, true, 0},
    {12 /* input gain pad */, 0, 2, true, 0, -30 * 256, 0, 256, true, 0},
    {13 /* phase inverter */, 0, 1, false, 0, 0, 0, 0, false, 0},
    {14 /* underflow */, 0, 1, false, 0, 0, 0, 0, false, 0},
    {15 /* overflow */, 0, 1, false, 0, 0, 0, 0, false, 0},
};

// A UAC1 mixer control: a gain in 1/256 dB, starting at 0 dB.
constexpr FeatureControlRow kMixerControl = {0, 2, 2, true, 0, -60 * 256, 0, 256, true, 0};

// selector, bmControls pair, cluster, start
constexpr UnitControlRow kUac2InputTerminalControls[] = {
    {1 /* copy protect */, 0, false, 0}, {2 /* connector */, 1, true, 0},  {3 /* overload */, 2, false, 0},
    {4 /* cluster */, 3, true, 0},       {5 /* underflow */, 4, false, 0}, {6 /* overflow */, 5, false, 0},
};
// Output terminals have no cluster control, so underflow and overflow move down one pair compared
// with input terminals.
constexpr UnitControlRow kUac2OutputTerminalControls[] = {
    {1 /* copy protect */, 0, false, 0}, {2 /* connector */, 1, true, 0}, {3 /* overload */, 2, false, 0},
    {4 /* underflow */, 3, false, 0},    {5 /* overflow */, 4, false, 0},
};
constexpr UnitControlRow kUac2MixerControls[] = {
    {2 /* cluster */, 0, true, 0},
    {3 /* underflow */, 1, false, 0},
    {4 /* overflow */, 2, false, 0},
};
// Enable is the only unit control that starts at 1.
constexpr UnitControlRow kUac2ExtensionControls[] = {
    {1 /* enable */, 0, false, 1},
    {2 /* cluster */, 1, true, 0},
    {3 /* underflow */, 2, false, 0},
    {4 /* overflow */, 3, false, 0},
};

constexpr uint8_t kUac2ExtensionUnit = 9;
// Every UAC2 mixer control shares this selector in wValue's high byte; the bitmap bit number goes
// in the low byte.
constexpr uint8_t kUac2MixerControl = 0x01;

// Writes little-endian and truncates to the given width: -2560 in 2 bytes gives 00 F6.
void PutNumber(std::vector<uint8_t>& out, int64_t value, uint8_t bytes) {
  for (uint8_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// Bytes missing from the span read as zero. Signed values are extended from the top bit of count
// bytes, so 00 F6 with count 2 reads as -2560.
int64_t ReadNumber(std::span<const uint8_t> bytes, uint8_t count, bool isSigned) {
  uint64_t value = 0;
  for (uint8_t i = 0; i < count && i < bytes.size(); ++i) value |= uint64_t{bytes[i]} << (8 * i);
  if (isSigned && count > 0 && count < 8 && (value >> (8 * count - 1) & 1) != 0) value |= ~uint64_t{0} << (8 * count);
  return static_cast<int64_t>(value);
}

// Reads at most 4 bytes little-endian. A UAC1 bmaControls of 03 00 gives 3, meaning mute and
// volume.
uint32_t Bits(std::span<const uint8_t> d, size_t at, size_t count) {
  uint32_t bits = 0;
  for (size_t i = 0; i < count && i < 4; ++i) bits |= uint32_t{d[at + i]} << (8 * i);
  return bits;
}

// Writes the prefix, then the same value once per element. With elements 0, as Raw sets it, only
// the prefix remains.
std::vector<uint8_t> Uniform(const AudioControl& control, int64_t value) {
  std::vector<uint8_t> bytes = control.prefix;
  for (uint8_t i = 0; i < control.elements; ++i) PutNumber(bytes, value, control.elementBytes);
  return bytes;
}

AudioControl FromRow(const FeatureControlRow& row, UacVersion version, bool settable) {
  AudioControl control;
  control.elementBytes = row.Bytes(version);
  control.isSigned = row.isSigned;
  if (row.bands > 0) {
    control.elements = row.bands;
    // The mask sets one bit per band: 10 bands give 0x3FF.
    PutNumber(control.prefix, (int64_t{1} << row.bands) - 1, 4);  // bmBandsPresent
  }
  control.current = Uniform(control, row.current);
  if (row.ranged) control.ranges = {{row.min, row.max, row.res}};
  control.reportsRange = row.ranged;
  control.settable = settable;
  return control;
}

// prefix and current hold the same bytes, and elements is 0, so GET_MIN/MAX/RES would return the
// bytes unchanged.
AudioControl Raw(std::vector<uint8_t> bytes) {
  AudioControl control;
  control.elements = 0;
  control.prefix = bytes;
  control.current = std::move(bytes);
  control.settable = false;
  return control;
}

bool InRange(const Subrange& range, int64_t value) {
  if (value < range.min || value > range.max) return false;
  // A res of 0 makes the subrange the single value min. With {-48, 48, 4}, 8 fits because (8+48)%4
  // == 0, and 9 does not.
  return range.res == 0 ? value == range.min : (value - range.min) % range.res == 0;
}

ControlResult Stall() { return {ControlStatus::Stall, 0, 0}; }

// Yields nothing for a request the version does not define, which makes Get stall.
std::optional<Attribute> AttributeOf(UacVersion version, const SetupPacket& setup) {
  if (version == UacVersion::Two) {
    if (setup.request == kCur) return Attribute::Cur;
    if (setup.request == kRange) return Attribute::Range;
    return std::nullopt;
  }
  switch (setup.request) {
    case kGetCur:
      return Attribute::Cur;
    case kGetMin:
      return Attribute::Min;
    case kGetMax:
      return Attribute::Max;
    case kGetRes:
      return Attribute::Res;
    default:
      return std::nullopt;
  }
}

// Only the setting's data endpoint gets sampling-frequency and pitch controls.
bool IsDataEndpoint(const AlternateSetting& setting, const EndpointInfo& endpoint) {
  return setting.DataEndpoint() == endpoint.address;
}

// A device file's answer to a UAC2 clock source's RANGE of its sampling frequency: wIndex and
// the whole subranges it lists (none when the override is something else).
struct ListedClockRates {
  // The wIndex of the answered request: entity id in the high byte, interface in the low byte.
  uint16_t index = 0;
  std::vector<Subrange> ranges;
};

ListedClockRates ClockRatesOf(const ControlOverride& answer) {
  const std::vector<uint8_t>& s = answer.setup;
  ListedClockRates listed;
  // Only a non-stalled class IN request to an interface (0xA1), asking the RANGE of the clock
  // frequency, lists rates.
  if (answer.stall || s.size() != 8 || s[0] != 0xA1 || s[1] != kRange || (s[2] | s[3] << 8) != kClockFrequency) {
    return listed;
  }
  listed.index = static_cast<uint16_t>(s[4] | s[5] << 8);
  const std::span<const uint8_t> data(answer.data);
  constexpr size_t kSubrangeBytes = 12;
  // The count is wNumSubRanges capped by the number of whole 12-byte subranges present. A 14-byte
  // partial read of a 3-range answer yields 1.
  const size_t count =
      data.size() >= 2 ? std::min<size_t>(data[0] | data[1] << 8, (data.size() - 2) / kSubrangeBytes) : 0;
  for (size_t i = 0; i < count; ++i) {
    // Each subrange is three 4-byte unsigned fields: min, max and res.
    const auto field = [&](size_t at) { return ReadNumber(data.subspan(2 + i * kSubrangeBytes + at), 4, false); };
    listed.ranges.push_back({field(0), field(4), field(8)});
  }
  return listed;
}

}  // namespace

AudioControls::AudioControls(std::span<const uint8_t> configuration, std::span<const ControlOverride> answers)
    : function_(ParseAudioFunction(configuration)), controlInterface_(function_.controlInterface.value_or(0)) {
  // Without a control interface, controls_ stays empty and every request falls through to the
  // caller.
  if (!function_.controlInterface) return;
  for (const AudioEntity& entity : function_.entities) AddEntity(entity);
  // UAC1 puts sampling frequency on endpoints. UAC2 puts it on clock sources, and its streaming
  // interfaces only add the valid alternate settings control.
  for (const AlternateSetting& setting : function_.settings) {
    if (function_.version == UacVersion::One) {
      AddEndpointControls(setting);
    } else {
      AddStreamingInterfaceControls(setting);
    }
  }
  // This runs after the entities are added, so the clock frequency controls already exist to be
  // overwritten.
  if (function_.version == UacVersion::Two) TakeListedClockRates(answers);
}

// A clock source whose rates the device file lists offers those (the longest list of the
// answers, as a partial read comes first) and starts at the usual rate when it is one of them,
// else at the first it lists.
void AudioControls::TakeListedClockRates(std::span<const ControlOverride> answers) {
  std::map<uint16_t, std::vector<Subrange>> listed;
  for (const ControlOverride& answer : answers) {
    ListedClockRates rates = ClockRatesOf(answer);
    // The longest list per wIndex wins, so a shorter partial read cannot replace a full one.
    auto& kept = listed[rates.index];
    if (rates.ranges.size() > kept.size()) kept = std::move(rates.ranges);
  }
  for (auto& [index, ranges] : listed) {
    const auto it = controls_.find(Key(ControlRecipient::Interface, index, kClockFrequency));
    // A list for a wIndex with no declared clock frequency is ignored.
    if (ranges.empty() || it == controls_.end()) continue;
    AudioControl& frequency = it->second;
    const auto holdsStart = [](const Subrange& range) { return InRange(range, kClockStartRate); };
    // If no listed subrange holds kClockStartRate, the first subrange's min becomes the start
    // value.
    const int64_t start = std::any_of(ranges.begin(), ranges.end(), holdsStart) ? kClockStartRate : ranges.front().min;
    frequency.ranges = std::move(ranges);
    // Clearing before writing keeps current at exactly 4 bytes.
    frequency.current.clear();
    PutNumber(frequency.current, start, 4);
  }
}

// Recipient r, wIndex 0x0500 and wValue 0x0201 give r << 32 | 0x05000201, so the three fields
// never collide.
uint64_t AudioControls::Key(ControlRecipient recipient, uint16_t index, uint16_t value) {
  return uint64_t{static_cast<uint8_t>(recipient)} << 32 | uint64_t{index} << 16 | value;
}

// Entity id 5 on interface 0 gives wIndex 0x0500.
uint16_t AudioControls::EntityIndex(uint8_t id) const { return static_cast<uint16_t>(id << 8 | controlInterface_); }

void AudioControls::Add(ControlRecipient recipient, uint16_t index, uint16_t value, AudioControl control) {
  // Declaring the same key again replaces the earlier control.
  controls_.insert_or_assign(Key(recipient, index, value), std::move(control));
}

void AudioControls::AddEntity(const AudioEntity& entity) {
  const bool two = function_.version == UacVersion::Two;
  const std::vector<uint8_t>& d = entity.bytes;
  switch (entity.subtype) {
    case kFeature:
      two ? AddUac2Feature(entity) : AddUac1Feature(entity);
      break;
    case kSelector:
      if (two) {
        // A UAC2 selector has d[4] input pins, then its pin list, then bmControls, whose low pair
        // declares the selector control.
        AddSelector(entity, 0x0100, d[4], d[5 + d[4]] & 3);
      } else {
        // A UAC1 selector has no bmControls, so it is treated as readable and settable at wValue
        // 0.
        AddSelector(entity, 0x0000, d[4], 3);
      }
      break;
    case kMixer:
      two ? AddUac2Mixer(entity) : AddUac1Mixer(entity);
      break;
    case kInputTerminal:
    case kOutputTerminal:
      if (two) AddUac2Terminal(entity);
      break;
    case kClockSource:
      if (two) AddClockSource(entity);
      break;
    case kClockSelector:
      if (two) AddSelector(entity, 0x0100, d[4], d[5 + d[4]] & 3);
      break;
    case kUac2ExtensionUnit:
      if (two) AddUac2Extension(entity);
      break;
    // Other entity types declare no controls here.
    default:
      break;
  }
}

void AudioControls::AddUac1Feature(const AudioEntity& entity) {
  const std::vector<uint8_t>& d = entity.bytes;
  const size_t controlSize = d[5];
  // A UAC1 feature unit has bControlSize at d[5] and bmaControls from d[6], master first, with a
  // trailing iFeature byte. 13 bytes with a control size of 2 give 3 entries: master and 2
  // channels.
  const size_t entries = (d.size() - 7) / controlSize;
  for (size_t channel = 0; channel < entries && channel < 256; ++channel) {
    const uint32_t bits = Bits(d, 6 + channel * controlSize, controlSize);
    for (const FeatureControlRow& row : kFeatureControls) {
      // In UAC1, bit (selector - 1) declares a control, and every declared feature control can be
      // set.
      if (row.uac1Bytes == 0 || (bits >> (row.selector - 1) & 1) == 0) continue;
      Add(ControlRecipient::Interface, EntityIndex(entity.id), static_cast<uint16_t>(row.selector << 8 | channel),
          FromRow(row, UacVersion::One, true));
    }
  }
}

void AudioControls::AddUac2Feature(const AudioEntity& entity) {
  const std::vector<uint8_t>& d = entity.bytes;
  // UAC2 bmaControls are 4 bytes each from d[5], followed by iFeature, hence (size - 6) / 4.
  const size_t entries = (d.size() - 6) / 4;
  for (size_t channel = 0; channel < entries && channel < 256; ++channel) {
    const uint32_t bits = Bits(d, 5 + channel * 4, 4);
    for (const FeatureControlRow& row : kFeatureControls) {
      // Volume (selector 2) uses bits 2-3; a pair of 3 is settable and 1 is read-only.
      const uint32_t pair = bits >> (2 * (row.selector - 1)) & 3;
      if (pair == 0) continue;
      Add(ControlRecipient::Interface, EntityIndex(entity.id), static_cast<uint16_t>(row.selector << 8 | channel),
          FromRow(row, UacVersion::Two, (pair & 2) != 0));
    }
  }
}

void AudioControls::ForEachMixerControl(const AudioEntity& entity, size_t bitmapAt, size_t bitmapBytes,
                                        const std::function<void(size_t, size_t, size_t)>& visit) const {
  const std::vector<uint8_t>& d = entity.bytes;
  // The output channel count follows the input pin list; the input channels add up each source's
  // cluster.
  const size_t pins = d[4];
  const size_t outputs = d[5 + pins];
  size_t inputs = 0;
  for (size_t pin = 0; pin < pins; ++pin) inputs += function_.ClusterChannels(d[5 + pin]);
  for (size_t u = 0; u < inputs; ++u) {
    for (size_t v = 0; v < outputs; ++v) {
      const size_t bit = u * outputs + v;
      if (bit / 8 >= bitmapBytes) return;
      // Bit u*outputs + v is read most-significant first, so bit 0 is 0x80 of the first bitmap
      // byte. The walk ends at the first bit past bitmapBytes.
      if ((d[bitmapAt + bit / 8] & (0x80 >> (bit % 8))) != 0) visit(u, v, bit);
    }
  }
}

void AudioControls::AddUac1Mixer(const AudioEntity& entity) {
  // The bitmap follows the pins, bNrChannels, wChannelConfig and iChannelNames, and precedes
  // iMixer, hence 9 + pins and size - 10 - pins.
  const size_t pins = entity.bytes[4];
  // Control [u + 1, v + 1] in the requests.
  ForEachMixerControl(entity, 9 + pins, entity.bytes.size() - 10 - pins, [&](size_t u, size_t v, size_t) {
    // u + 1 must fit in wValue's high byte.
    if (u >= 255) return;
    Add(ControlRecipient::Interface, EntityIndex(entity.id), static_cast<uint16_t>((u + 1) << 8 | (v + 1)),
        FromRow(kMixerControl, UacVersion::One, true));
  });
}

void AudioControls::AddSelector(const AudioEntity& entity, uint16_t value, uint8_t pins, uint8_t pairBits) {
  if (pins == 0 || pairBits == 0) return;
  AudioControl control;
  // A selector starts on pin 1. Because checked is set, Set rejects 0 or anything above the pin
  // count.
  control.current = {1};
  control.ranges = {{1, pins, 1}};
  control.checked = true;
  // Only UAC1 answers GET_MIN/MAX/RES for a selector; a UAC2 selector stalls RANGE.
  control.reportsRange = function_.version == UacVersion::One;
  control.settable = (pairBits & 2) != 0;
  Add(ControlRecipient::Interface, EntityIndex(entity.id), value, std::move(control));
}

void AudioControls::AddClockSource(const AudioEntity& entity) {
  // In bmControls, bits 0-1 declare frequency and bits 2-3 validity.
  const uint8_t controls = entity.bytes[5];
  if ((controls & 3) != 0) {
    AudioControl frequency;
    frequency.elementBytes = 4;
    PutNumber(frequency.current, kClockStartRate, 4);
    // Each known rate is a single-value subrange, with res 0.
    for (uint32_t rate : kClockRates) frequency.ranges.push_back({rate, rate, 0});
    frequency.reportsRange = true;
    frequency.checked = true;
    frequency.settable = (controls & 2) != 0;
    Add(ControlRecipient::Interface, EntityIndex(entity.id), kClockFrequency, std::move(frequency));
  }
  if ((controls >> 2 & 3) != 0) {
    // Validity reads 1 and no request can set it.
    AudioControl validity = Raw({1});
    Add(ControlRecipient::Interface, EntityIndex(entity.id), kClockValidity, std::move(validity));
  }
}

void AudioControls::AddUac2Terminal(const AudioEntity& entity) {
  const std::vector<uint8_t>& d = entity.bytes;
  if (entity.subtype == kInputTerminal) {
    // The terminal's bmControls is 2 bytes at offset 14 for an input terminal and offset 9 for an
    // output terminal.
    AddUac2UnitControls(entity, Bits(d, 14, 2), kUac2InputTerminalControls);
  } else {
    AddUac2UnitControls(entity, Bits(d, 9, 2), kUac2OutputTerminalControls);
  }
}

void AudioControls::AddUac2Mixer(const AudioEntity& entity) {
  const size_t pins = entity.bytes[4];
  // The bitmap follows the pins, bNrChannels, the 4-byte bmChannelConfig and iChannelNames.
  // bmControls and iMixer come after it, hence 11 + pins and size - 13 - pins.
  const size_t bitmapAt = 11 + pins;
  const size_t bitmapBytes = entity.bytes.size() - 13 - pins;
  // The requests number a control as its bitmap bit, in the low byte of wValue.
  ForEachMixerControl(entity, bitmapAt, bitmapBytes, [&](size_t, size_t, size_t bit) {
    // The bit number must fit in wValue's low byte.
    if (bit > 0xFF) return;
    Add(ControlRecipient::Interface, EntityIndex(entity.id), static_cast<uint16_t>(kUac2MixerControl << 8 | bit),
        FromRow(kMixerControl, UacVersion::Two, true));
  });
  // The byte right after the bitmap is the mixer's bmControls.
  AddUac2UnitControls(entity, entity.bytes[bitmapAt + bitmapBytes], kUac2MixerControls);
}

void AudioControls::AddUac2Extension(const AudioEntity& entity) {
  const std::vector<uint8_t>& d = entity.bytes;
  // After bNrInPins at d[6] come the pins, bNrChannels, the 4-byte bmChannelConfig and
  // iChannelNames, so bmControls sits at 13 + pins.
  const size_t controlsAt = 13 + size_t{d[6]};
  if (d.size() <= controlsAt) return;
  AddUac2UnitControls(entity, d[controlsAt], kUac2ExtensionControls);
}

void AudioControls::AddUac2UnitControls(const AudioEntity& entity, uint32_t bits,
                                        std::span<const UnitControlRow> rows) {
  for (const UnitControlRow& row : rows) {
    const uint32_t pair = bits >> (2 * row.pair) & 3;
    if (pair == 0) continue;
    // Non-cluster controls start at row.start, and the pair's high bit decides whether they can be
    // set.
    AudioControl control = row.cluster ? Raw(function_.Uac2Cluster(entity.id)) : AudioControl{};
    if (!row.cluster) {
      control.current = {row.start};
      control.settable = (pair & 2) != 0;
    }
    Add(ControlRecipient::Interface, EntityIndex(entity.id), static_cast<uint16_t>(row.selector << 8),
        std::move(control));
  }
}

void AudioControls::AddEndpointControls(const AlternateSetting& setting) {
  for (const EndpointInfo& endpoint : setting.endpoints) {
    if (!IsDataEndpoint(setting, endpoint)) continue;
    const StreamingFormat& format = setting.format;
    // classControls bit 0 declares sampling frequency and bit 1 pitch.
    if ((endpoint.classControls & 1) != 0 && !format.rates.empty()) {
      const uint64_t key = Key(ControlRecipient::Endpoint, endpoint.address, kSamplingFrequency);
      auto it = controls_.find(key);
      // Alternate settings share one endpoint control. The first one creates it at its first rate,
      // and later ones only add their rates.
      if (it == controls_.end()) {
        AudioControl frequency;
        frequency.elementBytes = 3;
        PutNumber(frequency.current, format.rates.front(), 3);
        frequency.reportsRange = true;
        frequency.checked = true;
        it = controls_.emplace(key, std::move(frequency)).first;
      }
      // A continuous format uses rates[0] and rates[1] as its bounds with a 1 Hz step; a discrete
      // format adds one single-value subrange per rate.
      if (format.continuous) {
        it->second.ranges.push_back({format.rates[0], format.rates[1], 1});
      } else {
        for (uint32_t rate : format.rates) it->second.ranges.push_back({rate, rate, 0});
      }
    }
    if ((endpoint.classControls & 2) != 0) {
      AudioControl pitch;
      pitch.current = {0};
      Add(ControlRecipient::Endpoint, endpoint.address, kPitch, std::move(pitch));
    }
  }
}

void AudioControls::AddStreamingInterfaceControls(const AlternateSetting& setting) {
  // Bits 2-3 of bmControls declare the valid alternate settings control.
  if ((setting.controls >> 2 & 3) == 0) return;
  // bControlSize, then bmValidAltSettings: every alternate setting the interface declares.
  std::vector<uint8_t> valid(2, 0);
  for (const AlternateSetting& other : function_.settings) {
    if (other.interfaceNumber != setting.interfaceNumber) continue;
    // Alternate n sets bit n % 8 of byte 1 + n / 8, so alternates 0, 1 and 2 give 0x07 in byte 1.
    const size_t byte = 1 + other.alternate / 8;
    if (valid.size() <= byte) valid.resize(byte + 1, 0);
    valid[byte] |= static_cast<uint8_t>(1 << (other.alternate % 8));
  }
  // bControlSize is the number of bitmap bytes that follow.
  valid[0] = static_cast<uint8_t>(valid.size() - 1);
  Add(ControlRecipient::Interface, setting.interfaceNumber, kValidAlternateSettings, Raw(std::move(valid)));
}

std::optional<ControlResult> AudioControls::Answer(const SetupPacket& setup, std::span<uint8_t> data) {
  // Only class requests (type 1) are handled here; nullopt leaves every other request to the
  // caller.
  if (setup.Type() != 1) return std::nullopt;
  const auto recipient = static_cast<ControlRecipient>(setup.Recipient());
  if (recipient != ControlRecipient::Interface && recipient != ControlRecipient::Endpoint) return std::nullopt;
  // An endpoint wIndex keeps only its low byte, the endpoint address, to match the stored key.
  const uint16_t index = recipient == ControlRecipient::Endpoint ? (setup.index & 0xFF) : setup.index;
  std::lock_guard lock(mutex_);
  const auto it = controls_.find(Key(recipient, index, setup.value));
  if (it == controls_.end()) return std::nullopt;
  if (setup.IsIn()) return Get(setup, it->second, data);
  // An OUT request other than SET_CUR stalls.
  const bool isSet = function_.version == UacVersion::Two ? setup.request == kCur : setup.request == kSetCur;
  return isSet ? Set(setup, it->second, data) : Stall();
}

ControlResult AudioControls::Get(const SetupPacket& setup, const AudioControl& control, std::span<uint8_t> data) const {
  const std::optional<Attribute> attribute = AttributeOf(function_.version, setup);
  // A MIN, MAX, RES or RANGE request stalls unless the control reports a non-empty range.
  if (!attribute || (*attribute != Attribute::Cur && (!control.reportsRange || control.ranges.empty()))) return Stall();
  std::vector<uint8_t> bytes;
  switch (*attribute) {
    case Attribute::Cur:
      bytes = control.current;
      break;
    case Attribute::Min:
      // MIN takes the smallest min over all subranges and MAX the largest max; RES comes from the
      // first subrange only.
      bytes = Uniform(control, std::min_element(control.ranges.begin(), control.ranges.end(), [](auto& a, auto& b) {
                                 return a.min < b.min;
                               })->min);
      break;
    case Attribute::Max:
      bytes = Uniform(control, std::max_element(control.ranges.begin(), control.ranges.end(), [](auto& a, auto& b) {
                                 return a.max < b.max;
                               })->max);
      break;
    case Attribute::Res:
      bytes = Uniform(control, control.ranges.front().res);
      break;
    case Attribute::Range:
      // A RANGE answer is a 2-byte count followed by min, max and res at element width. Two
      // discrete 4-byte rates give 2 + 2*12 = 26 bytes.
      PutNumber(bytes, static_cast<int64_t>(control.ranges.size()), 2);
      for (const Subrange& range : control.ranges) {
        PutNumber(bytes, range.min, control.elementBytes);
        PutNumber(bytes, range.max, control.elementBytes);
        PutNumber(bytes, range.res, control.elementBytes);
      }
      break;
  }
  // A range may be read in part (its count first); a value only whole.
  if (*attribute != Attribute::Range && setup.length < bytes.size()) return Stall();
  // The copy is cut to wLength and to the caller's buffer; a RANGE answer may be cut anywhere.
  const size_t n = std::min({bytes.size(), data.size(), static_cast<size_t>(setup.length)});
  if (n > 0) std::memcpy(data.data(), bytes.data(), n);
  return {ControlStatus::Ok, static_cast<uint32_t>(n), 0};
}

ControlResult AudioControls::Set(const SetupPacket& setup, AudioControl& control, std::span<uint8_t> data) const {
  const size_t bytes = control.Bytes();
  // A SET needs a wLength of exactly the control's size and at least that many data bytes.
  if (!control.settable || setup.length != bytes || data.size() < bytes) return Stall();
  if (control.checked) {
    // Only the first element is checked against the subranges.
    const int64_t value = ReadNumber(data, control.elementBytes, control.isSigned);
    const auto holds = [&](const Subrange& range) { return InRange(range, value); };
    if (std::none_of(control.ranges.begin(), control.ranges.end(), holds)) return Stall();
  }
  // The bytes are stored exactly as sent, so a later GET_CUR returns them unchanged.
  control.current.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(bytes));
  return {ControlStatus::Ok, static_cast<uint32_t>(bytes), 0};
}

std::optional<std::vector<uint8_t>> AudioControls::Current(uint16_t index, uint16_t value,
                                                           ControlRecipient recipient) const {
  std::lock_guard lock(mutex_);
  const auto it = controls_.find(Key(recipient, index, value));
  if (it == controls_.end()) return std::nullopt;
  return it->second.current;
}

bool AudioControls::SetCurrent(uint16_t index, uint16_t value, std::vector<uint8_t> bytes, ControlRecipient recipient) {
  std::lock_guard lock(mutex_);
  const auto it = controls_.find(Key(recipient, index, value));
  // A size change is refused, so a control keeps its width.
  if (it == controls_.end() || bytes.size() != it->second.current.size()) return false;
  it->second.current = std::move(bytes);
  return true;
}

bool AudioControls::Declared(uint16_t index, uint16_t value, ControlRecipient recipient) const {
  std::lock_guard lock(mutex_);
  return controls_.count(Key(recipient, index, value)) != 0;
}

size_t AudioControls::Count() const {
  std::lock_guard lock(mutex_);
  return controls_.size();
}

// Takes no lock, because its callers already hold mutex_. Only single-element controls without a
// prefix yield a number.
std::optional<int64_t> AudioControls::Number(uint64_t key) const {
  const auto it = controls_.find(key);
  if (it == controls_.end() || it->second.elements != 1 || !it->second.prefix.empty()) return std::nullopt;
  return ReadNumber(it->second.current, it->second.elementBytes, it->second.isSigned);
}

// A UAC1 stream uses its endpoint's current rate when the setting supports it. Otherwise it uses
// the setting's first rate, such as when another setting set the endpoint to a rate this one
// lacks.
uint32_t AudioControls::Uac1Rate(const AlternateSetting& setting) const {
  const StreamingFormat& format = setting.format;
  if (format.rates.empty()) return 0;
  for (const EndpointInfo& endpoint : setting.endpoints) {
    if (!IsDataEndpoint(setting, endpoint)) continue;
    const std::optional<int64_t> rate = Number(Key(ControlRecipient::Endpoint, endpoint.address, kSamplingFrequency));
    if (!rate) break;
    const bool taken = format.continuous
                           ? *rate >= format.rates[0] && *rate <= format.rates[1]
                           : std::find(format.rates.begin(), format.rates.end(), *rate) != format.rates.end();
    if (taken) return static_cast<uint32_t>(*rate);
    break;
  }
  return format.rates.front();
}

uint32_t AudioControls::ClockRate(uint8_t clockId) const {
  // Follows clock selectors and multipliers to the source; a loop ends after as many steps as entities.
  for (size_t steps = 0; steps <= function_.entities.size(); ++steps) {
    // An unknown id ends the walk with rate 0.
    const AudioEntity* entity = function_.Entity(clockId);
    if (entity == nullptr) return 0;
    const std::vector<uint8_t>& d = entity->bytes;
    switch (entity->subtype) {
      case kClockSource:
        return static_cast<uint32_t>(
            Number(Key(ControlRecipient::Interface, EntityIndex(clockId), kClockFrequency)).value_or(kClockStartRate));
      case kClockSelector: {
        // The selector's 1-based current pin indexes baCSourceID from d[5], so pin 2 reads d[6];
        // with no stored value, pin 1 is used.
        const int64_t input = Number(Key(ControlRecipient::Interface, EntityIndex(clockId), 0x0100)).value_or(1);
        if (input < 1 || input > d[4]) return 0;
        clockId = d[4 + input];
        continue;
      }
      case kClockMultiplier:
        // A clock multiplier's source id is at d[4].
        clockId = d[4];
        continue;
      default:
        return 0;
    }
  }
  return 0;
}

uint32_t AudioControls::StreamRate(const AlternateSetting& setting) const {
  std::lock_guard lock(mutex_);
  if (function_.version == UacVersion::One) return Uac1Rate(setting);
  const AudioEntity* terminal = function_.Entity(setting.terminalLink);
  if (terminal == nullptr) return 0;
  // The UAC2 bCSourceID is at byte 7 of an input terminal and byte 8 of an output terminal.
  if (terminal->subtype == kInputTerminal) return ClockRate(terminal->bytes[7]);
  if (terminal->subtype == kOutputTerminal) return ClockRate(terminal->bytes[8]);
  return 0;
}

namespace {

constexpr uint8_t kMuteSelector = 1;
constexpr uint8_t kVolumeSelector = 2;
// INT16_MIN (0x8000) is the level value that means silence.
constexpr int16_t kVolumeSilence = INT16_MIN;
constexpr double kVolumeStepsPerDb = 256;
// Caps the path walk so that a cycle of units cannot loop forever.
constexpr size_t kMaxPathUnits = 32;

// Units that take their inputs as a count and a list after a two-byte type or code: UAC1
// processing (7) and extension (8) units, UAC2 processing (8) and extension (9) units. A UAC2
// effect unit (7) takes one source after its type.
constexpr uint8_t kUac2EffectUnit = 7;
bool HasCountedSources(UacVersion version, uint8_t subtype) {
  return version == UacVersion::One ? subtype == 7 || subtype == 8 : subtype == 8 || subtype == kUac2ExtensionUnit;
}

std::vector<uint8_t> Pins(const std::vector<uint8_t>& d, size_t countAt) {
  if (d.size() <= countAt) return {};
  // The pin count is clamped to the bytes actually present after the count byte.
  const size_t pins = std::min<size_t>(d[countAt], d.size() - countAt - 1);
  const auto first = d.begin() + static_cast<std::ptrdiff_t>(countAt + 1);
  return {first, first + static_cast<std::ptrdiff_t>(pins)};
}

// The entities an entity takes its audio from: a feature unit, an effect unit and an output
// terminal one, a mixer, a selector, a processing and an extension unit as many as their input
// pins.
std::vector<uint8_t> SourcesOf(UacVersion version, const AudioEntity& entity) {
  const std::vector<uint8_t>& d = entity.bytes;
  // Processing and extension units keep their pin count at d[6].
  if (HasCountedSources(version, entity.subtype)) return Pins(d, 6);
  if (version == UacVersion::Two && entity.subtype == kUac2EffectUnit) {
    return d.size() > 6 ? std::vector<uint8_t>{d[6]} : std::vector<uint8_t>{};
  }
  switch (entity.subtype) {
    case kFeature:
      return d.size() > 4 ? std::vector<uint8_t>{d[4]} : std::vector<uint8_t>{};
    case kOutputTerminal:
      return d.size() > 7 ? std::vector<uint8_t>{d[7]} : std::vector<uint8_t>{};
    case kMixer:
    case kSelector:
      return Pins(d, 4);
    default:
      return {};
  }
}

// A level register in 1/256 dB as the path hears it: none for the silence value; 0 dB when
// the control is not declared.
std::optional<double> LevelDb(const std::optional<std::vector<uint8_t>>& level) {
  if (!level || level->size() < 2) return 0.0;
  const auto steps = static_cast<int16_t>((*level)[0] | (*level)[1] << 8);
  if (steps == kVolumeSilence) return std::nullopt;
  // A register of 00 F6 is -2560 steps, or -10.0 dB.
  return steps / kVolumeStepsPerDb;
}

}  // namespace

uint8_t AudioControls::SelectedPin(const AudioEntity& selector) const {
  const uint16_t value = function_.version == UacVersion::One ? 0x0000 : 0x0100;
  const auto selected = Current(EntityIndex(selector.id), value);
  // A selector with no stored value counts as set to pin 1.
  return selected && !selected->empty() ? (*selected)[0] : 1;
}

std::optional<AudioControls::PathStep> AudioControls::SourceOnPath(const AudioEntity& entity) const {
  const std::vector<uint8_t> sources = SourcesOf(function_.version, entity);
  if (sources.empty()) return std::nullopt;
  // Any entity other than a selector follows its first source, reported as pin 0.
  if (entity.subtype != kSelector) return PathStep{sources.front(), 0};
  const size_t pin = SelectedPin(entity);
  if (pin < 1 || pin > sources.size()) return std::nullopt;
  return PathStep{sources[pin - 1], static_cast<uint8_t>(pin - 1)};
}

std::optional<AudioControls::PathStep> AudioControls::ConsumerOnPath(uint8_t source, bool& blocked) const {
  // A selector set to another pin only sets blocked, and the scan goes on, so a later consumer of
  // the source still wins.
  for (const AudioEntity& entity : function_.entities) {
    const std::vector<uint8_t> sources = SourcesOf(function_.version, entity);
    for (size_t pin = 0; pin < sources.size(); ++pin) {
      if (sources[pin] != source) continue;
      if (entity.subtype == kSelector && SelectedPin(entity) != pin + 1) {
        blocked = true;
        continue;
      }
      return PathStep{entity.id, static_cast<uint8_t>(pin)};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<AudioControls::PathStep>> AudioControls::UnitsOnPath(uint8_t terminalLink) const {
  std::vector<PathStep> units;
  const AudioEntity* terminal = function_.Entity(terminalLink);
  if (terminal == nullptr) return units;
  // A stream linked to an input terminal is render and walks forward through consumers; capture
  // walks back through sources.
  const bool render = terminal->subtype == kInputTerminal;
  const AudioEntity* at = terminal;
  for (size_t step = 0; step < kMaxPathUnits && at != nullptr; ++step) {
    bool blocked = false;
    const std::optional<PathStep> next = render ? ConsumerOnPath(at->id, blocked) : SourceOnPath(*at);
    const AudioEntity* entity = next ? function_.Entity(next->id) : nullptr;
    if (entity == nullptr) {
      // A render stream that only reaches selectors set to other inputs is heard nowhere.
      if (blocked) return std::nullopt;
      break;
    }
    // Reaching the other terminal ends the walk; terminals add no gain.
    if (entity->subtype == kInputTerminal || entity->subtype == kOutputTerminal) break;
    // Render enters a unit on the pin it was found on; capture leaves it back through its source.
    units.push_back(render ? *next : PathStep{entity->id, SourceOnPath(*entity).value_or(PathStep{}).pin});
    at = entity;
  }
  return units;
}

std::optional<double> AudioControls::FeatureGainDb(uint8_t unit, uint8_t channel) const {
  const uint16_t index = EntityIndex(unit);
  const auto mute = Current(index, static_cast<uint16_t>(kMuteSelector << 8 | channel));
  if (mute && !mute->empty() && (*mute)[0] != 0) return std::nullopt;
  return LevelDb(Current(index, static_cast<uint16_t>(kVolumeSelector << 8 | channel)));
}

std::optional<double> AudioControls::MixerGainDb(const AudioEntity& mixer, uint8_t pin, uint8_t channel) const {
  const std::vector<uint8_t>& d = mixer.bytes;
  // The input channel is the channels of the earlier pins plus channel: pin 1 after a 2-channel
  // pin 0, channel 0, is input 2.
  size_t input = channel;
  for (size_t p = 0; p < pin; ++p) input += function_.ClusterChannels(d[5 + p]);
  const size_t outputs = d[5 + d[4]];
  // Channels past the mixer's outputs pass at 0 dB.
  if (channel >= outputs) return 0.0;
  // UAC1 numbers a control [input + 1, output + 1]; UAC2 by its bitmap bit.
  const size_t bit = input * outputs + channel;
  const uint16_t value = function_.version == UacVersion::One ? static_cast<uint16_t>((input + 1) << 8 | (channel + 1))
                                                              : static_cast<uint16_t>(kUac2MixerControl << 8 | bit);
  // Controls whose number did not fit were never declared, so they count as 0 dB.
  if ((function_.version == UacVersion::One ? input >= 255 : bit > 0xFF)) return 0.0;
  return LevelDb(Current(EntityIndex(mixer.id), value));
}

std::vector<std::optional<double>> AudioControls::PathGainsDb(uint8_t terminalLink, uint8_t channels) const {
  const std::optional<std::vector<PathStep>> units = UnitsOnPath(terminalLink);
  // A blocked render path leaves every channel silent.
  if (!units) return std::vector<std::optional<double>>(channels, std::nullopt);
  std::vector<std::optional<double>> gains(channels, 0.0);
  const auto add = [](std::optional<double>& gain, std::optional<double> db) {
    // Gains add in dB, and silence on either side stays silence.
    gain = gain && db ? std::optional<double>(*gain + *db) : std::nullopt;
  };
  for (const PathStep& step : *units) {
    const AudioEntity& unit = *function_.Entity(step.id);
    if (unit.subtype == kFeature) {
      // The master channel 0 applies to every channel, on top of channel c+1's own level.
      const std::optional<double> master = FeatureGainDb(unit.id, 0);
      for (uint8_t c = 0; c < channels; ++c) {
        add(gains[c], master);
        add(gains[c], FeatureGainDb(unit.id, static_cast<uint8_t>(c + 1)));
      }
    } else if (unit.subtype == kMixer) {
      // A mixer's gain depends on the pin the path passed through it by.
      for (uint8_t c = 0; c < channels; ++c) add(gains[c], MixerGainDb(unit, step.pin, c));
    }
  }
  return gains;
}

}  // namespace testbed
