// A virtual USB device as a device file describes it: descriptors as the device returns them,
// string descriptors and per-setup-packet overrides of the model's answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

enum class UsbSpeed { Full, High };

// One entry of "controls": the 8 setup bytes in wire order and what the device does instead.
struct ControlOverride {
  std::vector<uint8_t> setup;
  bool stall = false;
  std::vector<uint8_t> data;
};

// A vendor control of a feature unit (the chip's effect switch 140, say) and its value.
struct VendorFeatureControl {
  uint8_t unit = 0;
  uint8_t control = 0;
  std::vector<uint8_t> current;
};

inline constexpr size_t kChipJackEntryBytes = 8;

// A terminal whose types and jacks the chip reports through vendor requests.
struct ChipTerminal {
  uint8_t id = 0;
  std::vector<uint16_t> types;  // the output types it can be selected to; empty: no list
  uint16_t current = 0;         // the type it presents; 0: it does not say
  std::vector<uint8_t> jacks;   // its jack entries, 8 bytes each; empty: no jack list
};

// One input report of a HID status script and for how many polls it answers (0: from then on).
struct HidInputStep {
  std::vector<uint8_t> report;
  uint32_t times = 0;
};

// "hid": a chip that takes HID class requests on one of its interfaces.
struct HidDescription {
  uint8_t interfaceNumber = 0;
  std::vector<HidInputStep> inputReports;
};

// "chip": what the chip answers beyond the audio class: its vendor registers (unlisted ones
// read 0), the vendor controls of its feature units, its HID reports and its switchable
// terminals.
struct ChipDescription {
  std::map<uint16_t, uint8_t> registers;
  std::vector<VendorFeatureControl> featureControls;
  std::optional<HidDescription> hid;
  std::vector<ChipTerminal> terminals;
};

// One entry of "events": at_ms after the device started, the device changes on its own (a
// terminal presenting another type, new jack entries, a vendor control of a feature unit, a
// class control) and then raises its status interrupt with the given message.
struct DeviceEvent {
  uint32_t atMs = 0;
  std::optional<std::pair<uint8_t, uint16_t>> terminalType;       // terminal id, type
  std::optional<std::pair<uint8_t, std::vector<uint8_t>>> jacks;  // terminal id, 8-byte entries
  std::optional<VendorFeatureControl> featureControl;             // unit, control, value
  std::optional<std::pair<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>>> classControl;  // wIndex, wValue
  std::vector<uint8_t> status;  // the interrupt message; empty: none
};

struct DeviceFile {
  std::string name;
  UsbSpeed speed = UsbSpeed::Full;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configurationDescriptor;
  std::map<uint8_t, std::u16string> strings;
  std::vector<ControlOverride> controls;
  ChipDescription chip;
  std::vector<DeviceEvent> events;  // in the order of their times
};

struct DeviceFileResult {
  std::optional<DeviceFile> file;
  std::string error;  // names the problem when file is empty
};

DeviceFileResult ParseDeviceFile(const std::string& jsonText);
DeviceFileResult LoadDeviceFile(const std::string& path);

// "12 01 00 02" or "12010002": whitespace between digit pairs is optional.
std::optional<std::vector<uint8_t>> ParseHexBytes(const std::string& text);

std::u16string Utf8ToUtf16(const std::string& text);
// A surrogate without its other half is written as U+FFFD, so the text is always valid UTF-8.
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace testbed
