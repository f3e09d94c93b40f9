/*
 * Reads a device file, a JSON object describing a simulated device, into a DeviceFile.
 * ParseDeviceFile refuses blank text, invalid JSON, any member repeated within one object, and
 * unknown top-level members. It then runs Parser's readers for speed, descriptors, strings,
 * controls, chip and events in that order, stopping at the first that fails. Parser keeps only the
 * first error message, so the one reported is where reading stopped. Byte fields are hex strings
 * read by ParseHexBytes, and string descriptors are stored as UTF-16; LoadDeviceFile adds reading
 * from disk with a size limit.
 */
#include "DeviceFile.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "FileBytes.h"

namespace testbed {
namespace {

using nlohmann::json;

// A device descriptor is accepted only at exactly this length.
constexpr size_t kDeviceDescriptorLength = 18;
// Each control's setup field must be one whole setup packet.
constexpr size_t kSetupPacketLength = 8;

// Gives the value of a hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the parsed root, which must outlive it, and the first error met; each reader fills part of
// a DeviceFile and returns false on failure.
struct Parser {
  const json& root;
  std::string error;

  // Keeps only the first message, so an outer reader failing after an inner one cannot hide the
  // inner reason; always returns false, for use as return Fail(...).
  bool Fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // A member the reader does not know is refused, not skipped: a misspelt one would otherwise
  // leave out what its author asked for without a word.
  bool KnownMembers(const json& object, const std::string& where, std::initializer_list<const char*> known) {
    // Non-objects pass here; the callers check the shape themselves.
    if (!object.is_object()) return true;
    for (const auto& item : object.items()) {
      const std::string& key = item.key();  // clang 14 captures no structured binding
      // Any key not in known fails, naming the key and where it was found.
      if (std::none_of(known.begin(), known.end(), [&key](const char* name) { return key == name; }))
        return Fail("unknown member \"" + key + "\" in " + where);
    }
    return true;
  }

  // Fills out only on success; an empty string gives no bytes.
  bool Bytes(const json& value, const std::string& key, std::vector<uint8_t>& out) {
    if (!value.is_string()) return Fail("\"" + key + "\" must be a hex string");
    auto bytes = ParseHexBytes(value.get<std::string>());
    if (!bytes) return Fail("\"" + key + "\" is not valid hex (pairs of hex digits, spaces optional)");
    out = std::move(*bytes);
    return true;
  }

  bool Speed(DeviceFile& file) {
    // With no speed member, file.speed is left as it was.
    if (!root.contains("speed")) return true;
    const json& speed = root["speed"];
    // Any value other than the two strings, a number included, is refused.
    if (speed == "full") {
      file.speed = UsbSpeed::Full;
    } else if (speed == "high") {
      file.speed = UsbSpeed::High;
    } else {
      return Fail("\"speed\" must be \"full\" or \"high\"");
    }
    return true;
  }

  bool Descriptors(DeviceFile& file) {
    if (!root.contains("device_descriptor")) return Fail("\"device_descriptor\" is missing");
    if (!root.contains("configuration_descriptor")) return Fail("\"configuration_descriptor\" is missing");
    if (!Bytes(root["device_descriptor"], "device_descriptor", file.deviceDescriptor)) return false;
    if (file.deviceDescriptor.size() != kDeviceDescriptorLength)
      return Fail("\"device_descriptor\" must be 18 bytes, has " + std::to_string(file.deviceDescriptor.size()));
    // The configuration descriptor may be any length, empty included.
    return Bytes(root["configuration_descriptor"], "configuration_descriptor", file.configurationDescriptor);
  }

  bool Strings(DeviceFile& file) {
    if (!root.contains("strings")) return true;
    const json& strings = root["strings"];
    if (!strings.is_object()) return Fail("\"strings\" must be an object of index to text");
    for (const auto& [key, text] : strings.items()) {
      char* end = nullptr;
      // The key is a decimal index: "3" is string 3, while "0", "256" and "3a" are refused.
      const long index = std::strtol(key.c_str(), &end, 10);
      if (key.empty() || *end != '\0' || index < 1 || index > 255)
        return Fail("string index \"" + key + "\" must be a number from 1 to 255");
      if (!text.is_string()) return Fail("string " + key + " must be text");
      // Distinct keys can still name one index, such as "7" and "07", which the repeat watch
      // cannot see; emplace catches them.
      if (!file.strings.emplace(static_cast<uint8_t>(index), Utf8ToUtf16(text.get<std::string>())).second)
        return Fail("string " + std::to_string(index) + " is given twice");
    }
    return true;
  }

  bool Controls(DeviceFile& file) {
    if (!root.contains("controls")) return true;
    const json& controls = root["controls"];
    if (!controls.is_array()) return Fail("\"controls\" must be an array");
    for (const json& entry : controls) {
      ControlOverride control;
      if (!entry.is_object() || !entry.contains("setup")) return Fail("each control needs a \"setup\"");
      if (!KnownMembers(entry, "a control", {"setup", "stall", "data"})) return false;
      if (!Bytes(entry["setup"], "setup", control.setup)) return false;
      if (control.setup.size() != kSetupPacketLength) return Fail("a control's \"setup\" must be 8 bytes");
      if (entry.contains("stall")) {
        if (!entry["stall"].is_boolean()) return Fail("a control's \"stall\" must be true or false");
        control.stall = entry["stall"].get<bool>();
      }
      if (entry.contains("data") && !Bytes(entry["data"], "data", control.data)) return false;
      // A control may give both data and stall; it must give at least one.
      if (!control.stall && !entry.contains("data")) return Fail("a control needs \"data\" or \"stall\"");
      file.controls.push_back(std::move(control));
    }
    return true;
  }

  // Parses with strtol in the given base; empty text or trailing characters give none. As with
  // strtol, leading blanks and a sign are accepted, and base 16 also takes a 0x prefix.
  static std::optional<long> Number(const std::string& text, int base) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, base);
    if (text.empty() || *end != '\0') return std::nullopt;
    return value;
  }

  bool Registers(const json& registers, ChipDescription& chip) {
    if (!registers.is_object()) return Fail("\"chip\".\"registers\" must be an object of register to byte");
    for (const auto& [key, byte] : registers.items()) {
      const std::optional<long> reg = Number(key, 16);
      // Keys are hex: "1f" is register 0x1F; negative values or values over 0xFFFF are refused.
      if (!reg || *reg < 0 || *reg > 0xFFFF) return Fail("register \"" + key + "\" must be a hex number up to ffff");
      std::vector<uint8_t> bytes;
      if (!Bytes(byte, "register " + key, bytes)) return false;
      // The value is a hex string of exactly one byte, such as "80".
      if (bytes.size() != 1) return Fail("register " + key + " must hold one byte");
      // "1f" and "01F" name the same register and so count as given twice.
      if (!chip.registers.emplace(static_cast<uint16_t>(*reg), bytes[0]).second)
        return Fail("register " + key + " is given twice");
    }
    return true;
  }

  bool FeatureControls(const json& controls, ChipDescription& chip) {
    if (!controls.is_array()) return Fail("\"chip\".\"feature_controls\" must be an array");
    for (const json& entry : controls) {
      if (!entry.is_object() || !entry.contains("unit") || !entry.contains("control") || !entry.contains("current"))
        return Fail("each feature control needs \"unit\", \"control\" and \"current\"");
      if (!KnownMembers(entry, "a feature control", {"unit", "control", "current"})) return false;
      const json& unit = entry["unit"];
      const json& control = entry["control"];
      // Unit ids run from 1 to 255; 0 is refused.
      if (!unit.is_number_integer() || unit.get<long>() < 1 || unit.get<long>() > 255)
        return Fail("a feature control's \"unit\" must be a number from 1 to 255");
      // Allows vendor controls 0x81 to 0x90: sixteen of them, one per bit of the bitmap
      // ChipVendorModel announces.
      if (!control.is_number_integer() || control.get<long>() < 0x81 || control.get<long>() > 0x90)
        return Fail("a feature control's \"control\" must be a vendor control, 129 to 144");
      VendorFeatureControl vendor{
          static_cast<uint8_t>(unit.get<long>()), static_cast<uint8_t>(control.get<long>()), {}};
      if (!Bytes(entry["current"], "current", vendor.current)) return false;
      // The value's length is fixed here, and SET_CUR must later match it.
      if (vendor.current.empty()) return Fail("a feature control's \"current\" must hold its value");
      chip.featureControls.push_back(std::move(vendor));
    }
    return true;
  }

  bool TerminalType(const json& text, const std::string& what, uint16_t& type) {
    const std::optional<long> value = text.is_string() ? Number(text.get<std::string>(), 16) : std::nullopt;
    // Type 0 is refused because ChipTerminalModel reads a current type of 0 as none.
    if (!value || *value < 1 || *value > 0xFFFF) return Fail(what + " must be a terminal type in hex, 0001 to ffff");
    type = static_cast<uint16_t>(*value);
    return true;
  }

  bool Terminal(const json& entry, ChipTerminal& terminal) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() ||
        entry["id"].get<long>() < 1 || entry["id"].get<long>() > 255)
      return Fail("each chip terminal needs an \"id\" from 1 to 255");
    if (!KnownMembers(entry, "a chip terminal", {"id", "current", "types", "jacks"})) return false;
    terminal.id = static_cast<uint8_t>(entry["id"].get<long>());
    // A terminal without current keeps 0 and does not answer type reads or selections.
    if (entry.contains("current") && !TerminalType(entry["current"], "a terminal's \"current\"", terminal.current))
      return false;
    if (entry.contains("types")) {
      if (!entry["types"].is_array()) return Fail("a terminal's \"types\" must be an array");
      for (const json& text : entry["types"]) {
        uint16_t type = 0;
        if (!TerminalType(text, "each of a terminal's \"types\"", type)) return false;
        terminal.types.push_back(type);
      }
    }
    if (entry.contains("jacks") && !Bytes(entry["jacks"], "jacks", terminal.jacks)) return false;
    // Requires whole 8-byte entries, at most 255, so the count fits the reply's one-byte count: 16
    // bytes pass as 2 entries, while 12 bytes fail.
    if (terminal.jacks.size() % kChipJackEntryBytes != 0 || terminal.jacks.size() / kChipJackEntryBytes > 255)
      return Fail("a terminal's \"jacks\" must be whole 8-byte entries, at most 255");
    return true;
  }

  bool Terminals(const json& terminals, ChipDescription& chip) {
    if (!terminals.is_array()) return Fail("\"chip\".\"terminals\" must be an array");
    for (const json& entry : terminals) {
      ChipTerminal terminal;
      if (!Terminal(entry, terminal)) return false;
      chip.terminals.push_back(std::move(terminal));
    }
    return true;
  }

  bool Chip(DeviceFile& file) {
    if (!root.contains("chip")) return true;
    const json& chip = root["chip"];
    if (!chip.is_object()) return Fail("\"chip\" must be an object");
    // Sections are read in the order registers, hid, terminals, feature controls; only the first
    // failure is reported.
    if (!KnownMembers(chip, "\"chip\"", {"registers", "hid", "terminals", "feature_controls"})) return false;
    if (chip.contains("registers") && !Registers(chip["registers"], file.chip)) return false;
    if (chip.contains("hid") && !Hid(chip["hid"], file.chip)) return false;
    if (chip.contains("terminals") && !Terminals(chip["terminals"], file.chip)) return false;
    return !chip.contains("feature_controls") || FeatureControls(chip["feature_controls"], file.chip);
  }

  bool Count(const json& value, const std::string& key, uint64_t max, uint64_t& out) {
    // Only non-negative integers pass; -1, 2.5 and "5" are refused.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
      return Fail("\"" + key + "\" must be a number up to " + std::to_string(max));
    }
    out = value.get<uint64_t>();
    return true;
  }

  bool Field(const json& object, const char* key, uint64_t max, uint64_t& out) {
    // Names the missing key; when the key is present, Count checks its range.
    if (!object.is_object() || !object.contains(key))
      return Fail(std::string("an event's change needs \"") + key + "\"");
    return Count(object[key], key, max, out);
  }

  bool Event(const json& entry, DeviceEvent& event) {
    uint64_t at = 0;
    // A bad at_ms keeps Count's own message, since Fail keeps the first one; the general message
    // shows only when at_ms is missing or the entry is not an object.
    if (!entry.is_object() || !entry.contains("at_ms") || !Count(entry["at_ms"], "at_ms", 600000, at)) {
      return Fail("each event needs \"at_ms\" up to 600000");
    }
    event.atMs = static_cast<uint32_t>(at);
    if (!KnownMembers(entry, "an event",
                      {"at_ms", "terminal_type", "jacks", "feature_control", "class_control", "status"}))
      return false;
    // These are shared by the change kinds; one event may carry several changes at once.
    uint64_t terminal = 0;
    uint64_t unit = 0;
    uint64_t control = 0;
    if (entry.contains("terminal_type")) {
      const json& change = entry["terminal_type"];
      if (!KnownMembers(change, "an event's \"terminal_type\"", {"terminal", "type"})) return false;
      uint16_t type = 0;
      if (!Field(change, "terminal", 255, terminal) || !change.contains("type") ||
          !TerminalType(change["type"], "an event's \"type\"", type))
        return false;
      event.terminalType = {{static_cast<uint8_t>(terminal), type}};
    }
    if (entry.contains("jacks")) {
      const json& change = entry["jacks"];
      if (!KnownMembers(change, "an event's \"jacks\"", {"terminal", "entries"})) return false;
      std::vector<uint8_t> jacks;
      if (!Field(change, "terminal", 255, terminal) || !change.contains("entries") ||
          !Bytes(change["entries"], "entries", jacks))
        return false;
      // Applies the same entry rule as a chip terminal's jacks.
      if (jacks.size() % kChipJackEntryBytes != 0 || jacks.size() / kChipJackEntryBytes > 255)
        return Fail("an event's jack \"entries\" must be whole 8-byte entries, at most 255");
      event.jacks = {{static_cast<uint8_t>(terminal), std::move(jacks)}};
    }
    if (entry.contains("feature_control")) {
      const json& change = entry["feature_control"];
      if (!KnownMembers(change, "an event's \"feature_control\"", {"unit", "control", "current"})) return false;
      VendorFeatureControl value;
      // Here unit and control may be any byte, and current any length including empty, unlike the
      // chip's feature_controls list.
      if (!Field(change, "unit", 255, unit) || !Field(change, "control", 255, control) || !change.contains("current") ||
          !Bytes(change["current"], "current", value.current))
        return false;
      value.unit = static_cast<uint8_t>(unit);
      value.control = static_cast<uint8_t>(control);
      event.featureControl = std::move(value);
    }
    if (entry.contains("class_control")) {
      const json& change = entry["class_control"];
      if (!KnownMembers(change, "an event's \"class_control\"", {"index", "value", "current"})) return false;
      uint64_t index = 0;
      uint64_t value = 0;
      std::vector<uint8_t> current;
      if (!Field(change, "index", 0xFFFF, index) || !Field(change, "value", 0xFFFF, value) ||
          !change.contains("current") || !Bytes(change["current"], "current", current))
        return false;
      // Keyed by the (index, value) pair that the class request would carry.
      event.classControl = {{{static_cast<uint16_t>(index), static_cast<uint16_t>(value)}, std::move(current)}};
    }
    // Status bytes are optional and may be any length.
    return !entry.contains("status") || Bytes(entry["status"], "status", event.status);
  }

  bool Events(DeviceFile& file) {
    if (!root.contains("events")) return true;
    if (!root["events"].is_array()) return Fail("\"events\" must be an array");
    for (const json& entry : root["events"]) {
      DeviceEvent event;
      if (!Event(entry, event)) return false;
      // Times must not fall; equal at_ms values may follow each other.
      if (!file.events.empty() && event.atMs < file.events.back().atMs) return Fail("\"events\" must be in time order");
      file.events.push_back(std::move(event));
    }
    return true;
  }

  bool Hid(const json& hid, ChipDescription& chip) {
    // The interface must be a non-negative integer up to 255; each input report step needs its
    // report bytes, and times is optional.
    if (!hid.is_object() || !hid.contains("interface") || !hid["interface"].is_number_unsigned() ||
        hid["interface"].get<uint64_t>() > 255)
      return Fail("\"chip\".\"hid\" needs an \"interface\" number up to 255");
    if (!KnownMembers(hid, "\"chip\".\"hid\"", {"interface", "input_reports"})) return false;
    HidDescription description;
    description.interfaceNumber = static_cast<uint8_t>(hid["interface"].get<uint64_t>());
    if (hid.contains("input_reports")) {
      if (!hid["input_reports"].is_array()) return Fail("\"input_reports\" must be an array");
      for (const json& entry : hid["input_reports"]) {
        HidInputStep step;
        if (!entry.is_object() || !entry.contains("report")) return Fail("each input report needs a \"report\"");
        if (!KnownMembers(entry, "an input report", {"report", "times"})) return false;
        if (!Bytes(entry["report"], "report", step.report)) return false;
        if (entry.contains("times")) {
          if (!entry["times"].is_number_unsigned() || entry["times"].get<uint64_t>() > UINT32_MAX)
            return Fail("an input report's \"times\" must be a count of polls");
          // A step without times keeps the HidInputStep default.
          step.times = static_cast<uint32_t>(entry["times"].get<uint64_t>());
        }
        description.inputReports.push_back(std::move(step));
      }
    }
    chip.hid = std::move(description);
    return true;
  }
};

// The JSON reader keeps the last of a member given twice: the first would be dropped without a
// word, as a misspelt one would. Notes the first member any object repeats.
json::parser_callback_t RepeatedMemberWatch(std::string& repeated) {
  // Keeps one set of keys per object still open, innermost last; it is held by shared_ptr so every
  // copy of the callback works on the same stack.
  auto open = std::make_shared<std::vector<std::set<std::string>>>();
  // repeated is captured by reference and must live until parsing ends.
  return [open, &repeated](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open->emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open->empty()) open->pop_back();
    } else if (event == json::parse_event_t::key && !open->empty() &&
               !open->back().insert(parsed.get<std::string>()).second && repeated.empty()) {
      repeated = parsed.get<std::string>();
    }
    // Returning true keeps every value; the callback only watches.
    return true;
  };
}

}  // namespace

// Reads pairs of hex digits, with blanks allowed between pairs: "0a 1B" gives 0x0A 0x1B, "0 a" is
// refused, and blank text gives no bytes.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (high >= 0) return std::nullopt;  // a blank inside a digit pair
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A single digit left over, as in "abc", is refused.
  if (high >= 0) return std::nullopt;
  return bytes;
}

DeviceFileResult ParseDeviceFile(const std::string& jsonText) {
  // Blank text gets its own message rather than a JSON error.
  if (jsonText.find_first_not_of(" \t\r\n") == std::string::npos) return {std::nullopt, "the device file is empty"};
  std::string repeated;
  // With exceptions off, invalid JSON gives a discarded value instead of throwing.
  json root = json::parse(jsonText, RepeatedMemberWatch(repeated), false);
  if (root.is_discarded()) return {std::nullopt, "the device file is not valid JSON"};
  // A repeat is reported even in otherwise valid JSON, and before the object check.
  if (!repeated.empty()) return {std::nullopt, "member \"" + repeated + "\" is given twice in one object"};
  if (!root.is_object()) return {std::nullopt, "the device file must hold a JSON object"};
  Parser parser{root, {}};
  DeviceFile file;
  if (!parser.KnownMembers(
          root, "the device file",
          {"name", "speed", "device_descriptor", "configuration_descriptor", "strings", "controls", "chip", "events"}))
    return {std::nullopt, parser.error};
  if (root.contains("name")) {
    if (!root["name"].is_string()) return {std::nullopt, "\"name\" must be text"};
    file.name = root["name"].get<std::string>();
  }
  // The readers run in this order and stop at the first failure, whose message Fail kept.
  if (parser.Speed(file) && parser.Descriptors(file) && parser.Strings(file) && parser.Controls(file) &&
      parser.Chip(file) && parser.Events(file))
    return {std::move(file), {}};
  return {std::nullopt, parser.error};
}

DeviceFileResult LoadDeviceFile(const std::string& path) {
  // Far more than any descriptor set and its controls take.
  constexpr size_t kMaxDeviceFileBytes = 64u << 20;
  const FileBytesResult file = ReadFileBytes(path, kMaxDeviceFileBytes);
  // The file reader's error is reported together with the path.
  if (!file.bytes) return {std::nullopt, "device file " + path + ": " + file.error};
  DeviceFileResult result = ParseDeviceFile(std::string(file.bytes->begin(), file.bytes->end()));
  // Parse errors are prefixed with the path, since the parser's own messages do not name it.
  if (!result.file) result.error = path + ": " + result.error;
  return result;
}

// Decodes by the lead byte, with each following byte adding its low six bits: 0xC3 0xA9 gives
// 0xE9. A lead byte of no known form, or a sequence cut short by the end of the text, gives U+FFFD
// and moves on one byte.
std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead >> 5) == 0x6) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead >> 3) == 0x1E) {
      length = 4;
      code = lead & 0x07;
    }
    if (length > 1) {
      if (i + length > text.size()) {
        code = 0xFFFD;
        length = 1;
      } else {
        for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
    }
    // Above 0xFFFF a code is split into a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction, giving 0xD83D and then 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | code >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

// Joins a high surrogate followed by a low one into one code: 0xD83D 0xDE00 gives U+1F600, which
// takes four bytes.
std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;  // a surrogate without its other half has no UTF-8 form
    }
    // Writes 1 to 4 bytes depending on the range: 0xE9 gives 0xC3 0xA9.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace testbed
