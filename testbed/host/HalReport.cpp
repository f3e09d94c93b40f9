/*
 * Builds the report sections for a HAL's stream engines and topology units by asking the HAL for
 * each index in turn and skipping any it cannot return. Driver codes become names through small
 * code-to-name tables, with a prefixed number for codes a table lacks. Each engine's formats
 * become records of sub-format name, channels, bit depths, rate and channel mask, read from the
 * WAVEFORMATEXTENSIBLE fields only when the extension is present. FirstEngineFormat and HexText
 * are shared with the streaming code.
 */
#include "HalReport.h"

#include <cstdio>

#include "interfaces/StreamEngineInterface.h"
#include "interfaces/UnitInterface.h"
#include "interfaces/UnitTypes.h"
#include "devices/DeviceFile.h"
#include "ks/KsClient.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

constexpr size_t kEngineNameChars = 100;  // what GetName may write, terminator included

// A driver code and its report name.
struct CodeName {
  ULONG code;
  const char* name;
};

// The row's name, or the prefix and the number for a code the table lacks.
template <size_t N>
std::string NameOf(const CodeName (&rows)[N], ULONG code, const char* unknownPrefix) {
  for (const CodeName& row : rows) {
    if (row.code == code) return row.name;
  }
  return unknownPrefix + std::to_string(code);
}

// unit type code, report name
constexpr CodeName kUnitTypeNames[] = {
    {kUnitInputTerminal, "input_terminal"},
    {kUnitOutputTerminal, "output_terminal"},
    {kUnitMute, "mute"},
    {kUnitVolume, "volume"},
    {kUnitSelector, "selector"},
    {kUnitStereoMix, "stereo_mix"},
    {kUnitAgc, "agc"},
    {kUnitLoudness, "loudness"},
    {kUnitVolumeKind, "volume_kind"},
    {kUnitBass, "bass"},
    {kUnitMid, "mid"},
    {kUnitTreble, "treble"},
    {kUnitClockSource, "clock_source"},
    {kUnitOutputPinType, "output_pin_type"},
    {kUnitSwitch18, "switch_18"},
    {kUnitValueArray, "value_array"},
    {kUnitSwitch22, "switch_22"},
    {kUnitSwitch23, "switch_23"},
    {kUnitSwitch24, "switch_24"},
    {kUnitDevSpecific, "dev_specific"},
};

// terminal type index the engine carries, report name; a capture path with several input
// terminals carries an index past the table
constexpr CodeName kTerminalTypeNames[] = {
    {kTerminalStream, "stream"},
    {kTerminalSpeaker, "speaker"},
    {kTerminalHeadphone, "headphone"},
    {kTerminalSpdif, "spdif"},
    {kTerminalHdmi, "hdmi"},
    {kTerminalDisplayPort, "display_port"},
    {kTerminalLine, "line"},
    {kTerminalMicrophone, "microphone"},
    {kTerminalAux, "aux"},
    {kTerminalCd, "cd"},
    {kTerminalVideo, "video"},
    {kTerminalFrontMicrophone, "front_microphone"},
    {kTerminalTelephone, "telephone"},
    {kTerminalHandSet, "handset"},
    {kTerminalHeadSet, "headset"},
    {kTerminalSpeakerphone, "speakerphone"},
    {kTerminalStereoMix, "stereo_mix"},
    {kTerminalFrontHeadphone, "front_headphone"},
    {kTerminalEchoSuppressingSpeakerphone, "echo_suppressing_speakerphone"},
    {kTerminalCommunicationSpeaker, "communication_speaker"},
};

ordered_json EngineName(StreamEngineBaseInterface* engine) {
  WCHAR name[kEngineNameChars] = {};
  // A name the engine cannot give is reported as JSON null.
  if (!NT_SUCCESS(engine->GetName(name))) return nullptr;
  // Forces a terminator, so the string ends inside the buffer even when GetName fills all of it.
  name[kEngineNameChars - 1] = 0;
  return Utf16ToUtf8(std::u16string(name));
}

// wave format tag (the first field of a WAVEFORMATEX-based sub-format), report name
constexpr struct {
  USHORT tag;
  const char* name;
} kSubFormatNames[] = {
    {0x0001, "pcm"},
    {0x0003, "ieee_float"},
    {0x0092, "iec61937_dolby_digital"},
    {0x0164, "iec61937_wma_pro"},
};

ordered_json SubFormatName(const WAVEFORMATEXTENSIBLE& format, bool extensible) {
  GUID subFormat = {};
  // A plain tag is turned into its WAVEFORMATEX GUID, so plain and extensible formats are matched
  // against the same table; an extensible format uses its own SubFormat instead.
  INIT_WAVEFORMATEX_GUID(&subFormat, format.Format.wFormatTag);
  if (extensible) subFormat = format.SubFormat;
  for (const auto& row : kSubFormatNames) {
    GUID known = {};
    INIT_WAVEFORMATEX_GUID(&known, row.tag);
    if (IsEqualGUID(known, subFormat)) return row.name;
  }
  // A sub-format outside the table is reported as its GUID text.
  return ks::GuidText(subFormat);
}

ordered_json FormatRecord(const WAVEFORMATEXTENSIBLE& format) {
  // 22 is the number of extra bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX. Without them,
  // valid_bits repeats bits_per_sample and the mask reads 0x0.
  const bool extensible = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.Format.cbSize >= 22;
  return {{"sub_format", SubFormatName(format, extensible)},
          {"channels", format.Format.nChannels},
          {"bits_per_sample", format.Format.wBitsPerSample},
          {"valid_bits", extensible ? format.Samples.wValidBitsPerSample : format.Format.wBitsPerSample},
          {"sample_rate", format.Format.nSamplesPerSec},
          {"channel_mask", HexText("0x%X", extensible ? format.dwChannelMask : 0)}};
}

ordered_json Formats(StreamEngineBaseInterface* engine) {
  ordered_json formats = ordered_json::array();
  const ULONG count = engine->GetNumOfSupportFormat();
  for (ULONG i = 0; i < count; ++i) {
    WAVEFORMATEXTENSIBLE format = {};
    // A format the engine fails to return is left out, so the array can be shorter than the count.
    if (NT_SUCCESS(engine->GetSupportFormat(i, &format))) formats.push_back(FormatRecord(format));
  }
  return formats;
}

}  // namespace

std::string HexText(const char* format, unsigned value) {
  char text[16];
  // The 16-byte buffer holds "0x%X" of any 32-bit value: at most 10 characters plus the
  // terminator. Longer output is truncated by snprintf.
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

bool FirstEngineFormat(StreamEngineBaseInterface* engine, WAVEFORMATEXTENSIBLE* format) {
  *format = {};
  // Index 0 is asked for only when the engine reports at least one format.
  return engine->GetNumOfSupportFormat() != 0 && NT_SUCCESS(engine->GetSupportFormat(0, format));
}

ordered_json StreamEnginesSection(AudioHalInterface* hal) {
  ordered_json engines = ordered_json::array();
  if (hal == nullptr) return engines;
  const ULONG count = hal->GetStreamEngineCount();
  for (ULONG i = 0; i < count; ++i) {
    StreamEngineBaseInterface* engine = nullptr;
    // A skipped engine leaves no entry, so an array position need not equal the HAL index.
    if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine)) || engine == nullptr) continue;
    engines.push_back({{"name", EngineName(engine)},
                       {"direction", engine->GetType() == 0 ? "render" : "capture"},
                       {"terminal_type", NameOf(kTerminalTypeNames, engine->GetTerminalTypeIndex(), "index_")},
                       {"formats", Formats(engine)}});
  }
  return engines;
}

ordered_json UnitsSection(AudioHalInterface* hal) {
  ordered_json units = ordered_json::array();
  if (hal == nullptr) return units;
  const ULONG count = hal->GetUnitCount();
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(hal->GetUnit(i, &unit)) && unit != nullptr) {
      // As with engines, a unit the HAL cannot return leaves no entry.
      units.push_back({{"id", unit->GetUnitId()}, {"type", NameOf(kUnitTypeNames, unit->GetUnitType(), "type_")}});
    }
  }
  return units;
}

}  // namespace testbed
