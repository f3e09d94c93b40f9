/*
 * Opens a supported keyboard and builds and writes its lighting reports. open_keyboard looks the
 * IDs up in the model table, then, under the HID library lock, initialises hidapi, finds the
 * model's lighting interface and opens it. The handle is wrapped in a Keyboard only after the lock
 * is released, because closing a Keyboard takes the lock again. The build_ functions make plain
 * byte vectors, and the send_ functions pass them to Keyboard::write, which runs without the lock.
 */
#include "service/rhythm/hid/keyboard.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "service/rhythm/console.h"
#include "service/rhythm/hid/hid_library.h"

namespace korvelServe::service::rhythm::hid {
namespace {

constexpr std::size_t kReportLength = 65;
constexpr std::size_t kClearFrameLength = 64;
constexpr std::size_t kLedsPerReport = 15;
constexpr std::size_t kFrameCount = 8;

// hidraw has one node per USB interface, shared by its collections, so the "&MI_xx"
// part of a model's interface fragment selects by interface number and "&Colyy" is left
// to the report ID. A fragment without it is matched as a substring of the path.
std::optional<int> interface_number_of(const std::string& fragment) {
  constexpr std::string_view kMarker = "&MI_";
  const std::size_t at = fragment.find(kMarker);
  // Two hex digits must follow the marker: "&MI_01&Col09" gives 1 and "&MI_0A" gives 10, while a
  // shorter or non-hex tail gives nothing.
  if (at == std::string::npos || at + kMarker.size() + 2 > fragment.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at + kMarker.size(); i < at + kMarker.size() + 2; ++i) {
    const char c = fragment[i];
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

bool is_lighting_interface(const hid_device_info& info, const KeyboardModel& model) {
  if (info.vendor_id != model.vid || info.product_id != model.pid) return false;
  // When the fragment has an interface number, the path is not looked at; without one, the whole
  // fragment has to appear in the path.
  if (const auto number = interface_number_of(model.interface)) return info.interface_number == *number;
  const std::string path = info.path != nullptr ? info.path : "";
  return path.find(model.interface) != std::string::npos;
}

// Must run inside with_hid_library. Returns the path of the first matching entry in enumeration
// order, or an empty string when none matches.
std::string find_lighting_path(const KeyboardModel& model) {
  hid_device_info* list = hid_enumerate(0, 0);
  std::string path;
  for (const hid_device_info* info = list; info != nullptr; info = info->next) {
    if (is_lighting_interface(*info, model)) {
      path = info->path != nullptr ? info->path : "";
      break;
    }
  }
  // The path was copied into a std::string before this call, since the enumeration's strings are
  // freed here.
  hid_free_enumeration(list);
  return path;
}

void write_all_ignoring_errors(Keyboard& keyboard, const std::vector<Report>& reports) {
  for (const Report& report : reports) (void)keyboard.write(report);
}

}  // namespace

Keyboard::Keyboard(KeyboardModel model, hid_device_* device) : model_(std::move(model)), device_(device) {}

Keyboard::Keyboard(Keyboard&& other) noexcept
    : model_(std::move(other.model_)), device_(std::exchange(other.device_, nullptr)) {}

Keyboard& Keyboard::operator=(Keyboard&& other) noexcept {
  if (this != &other) {
    // The handle held before is closed first, so it is not lost by the overwrite.
    close();
    model_ = std::move(other.model_);
    device_ = std::exchange(other.device_, nullptr);
  }
  return *this;
}

Keyboard::~Keyboard() { close(); }

void Keyboard::close() {
  // A moved-from or already closed keyboard holds nullptr and makes no library call.
  if (device_ == nullptr) return;
  with_hid_library([&] { hid_close(device_); });
  device_ = nullptr;
}

Status Keyboard::write(std::span<const std::uint8_t> report) {
  if (hid_write(device_, report.data(), report.size()) < 0) return hid_error_text(device_);
  return std::nullopt;
}

Status Keyboard::send_feature_report(std::span<const std::uint8_t> report) {
  if (hid_send_feature_report(device_, report.data(), report.size()) < 0) return hid_error_text(device_);
  return std::nullopt;
}

Outcome<Keyboard> open_keyboard(std::uint16_t vid, std::uint16_t pid, const std::string& kb_name) {
  std::optional<KeyboardModel> model = find_keyboard_model(vid, pid);
  if (!model) {
    return error("No device found with name: " + std::to_string(vid) + "," + std::to_string(pid) + "," + kb_name);
  }
  // A failure after the open closes the raw handle with hid_close directly, still under the lock.
  // Wrapping it in a Keyboard here would lock the same non-recursive mutex again when it is
  // dropped.
  Outcome<hid_device*> device = with_hid_library([&]() -> Outcome<hid_device*> {
    if (!initialise_hid_library()) return error("Failed to initialize HID API: " + hid_error_text(nullptr));
    const std::string path = find_lighting_path(*model);
    if (path.empty()) print_out("No matching device found.");
    hid_device* opened = hid_open_path(path.c_str());
    if (opened == nullptr) return error("Failed to initialize Open Device: " + hid_error_text(nullptr));
    if (hid_set_nonblocking(opened, 0) != 0) {
      std::string failure = "Failed to set non-blocking mode: " + hid_error_text(opened);
      hid_close(opened);
      return error(std::move(failure));
    }
    return opened;
  });
  // The Keyboard is built here, outside the lock, so dropping it later can take the lock.
  if (!device) return error(device.error());
  return Keyboard(std::move(*model), device.value());
}

std::vector<Report> build_color_reports(std::span<const RgbColor> colors) {
  std::vector<Report> reports;
  for (std::size_t first = 0; first < colors.size(); first += kLedsPerReport) {
    Report report(kReportLength, 0);
    report[1] = 0x05;
    report[2] = 0x05;
    // Byte 4 is the report's index. With 108 colours (6 x 18), reports 0 to 6 carry 15 colours
    // each and report 7 carries the last 3; no colours means no reports.
    report[4] = static_cast<std::uint8_t>(first / kLedsPerReport);
    const std::size_t count = std::min(kLedsPerReport, colors.size() - first);
    for (std::size_t k = 0; k < count; ++k) {
      const RgbColor& color = colors[first + k];
      // Each LED takes four bytes, starting at byte 5, in blue, green, red, 0xFF order; 5 + 4 * 15
      // = 65 fills the report exactly.
      const std::size_t at = 5 + 4 * k;
      report[at] = color.b;
      report[at + 1] = color.g;
      report[at + 2] = color.r;
      report[at + 3] = 0xFF;
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

Status send_color_reports(Keyboard& keyboard, std::span<const RgbColor> colors) {
  for (const Report& report : build_color_reports(colors)) {
    // The first failed write stops the remaining reports from being sent.
    if (Status failure = keyboard.write(report)) return "Failed to send feature report: " + *failure;
  }
  return std::nullopt;
}

std::vector<Report> build_start_frames() {
  std::vector<Report> frames;
  for (std::size_t p = 0; p < kFrameCount; ++p) {
    Report frame(kReportLength, 0);
    frame[1] = 0x05;
    frame[2] = 0x05;
    // Unlike colour reports, start frames carry their index in byte 3 and leave every colour byte
    // zero, setting only the fourth byte of each of the 15 entries.
    frame[3] = static_cast<std::uint8_t>(p);
    for (std::size_t k = 0; k < kLedsPerReport; ++k) frame[5 + 4 * k + 3] = 0xFF;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<Report> build_clear_frames() {
  std::vector<Report> frames;
  for (std::size_t p = 0; p < kFrameCount; ++p) {
    // Clear frames are 64 bytes long, with their 0x05 0x05 header starting at byte 0 rather than
    // byte 1, and they carry no LED data.
    Report frame(kClearFrameLength, 0);
    frame[0] = 0x05;
    frame[1] = 0x05;
    frame[3] = static_cast<std::uint8_t>(p);
    frames.push_back(std::move(frame));
  }
  return frames;
}

Report build_mode_packet() {
  static constexpr std::array<std::uint8_t, 48> kHead{
      0x00, 0x5C, 0x2B, 0x18, 0xD4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
      0x00, 0xFF, 0x00, 0x7F, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x7F, 0xFF, 0x7F, 0x7F,
      0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x15, 0x03, 0x00, 0x00,
  };
  Report packet(kReportLength, 0);
  // The fixed 48 bytes fill the front of the packet; bytes 48 to 64 stay zero.
  std::copy(kHead.begin(), kHead.end(), packet.begin());
  return packet;
}

void send_start_frames(Keyboard& keyboard) { write_all_ignoring_errors(keyboard, build_start_frames()); }

void send_clear_frames(Keyboard& keyboard) { write_all_ignoring_errors(keyboard, build_clear_frames()); }

void send_mode_packet(Keyboard& keyboard) { (void)keyboard.write(build_mode_packet()); }

LedIndexMap build_led_index_map(std::size_t rows, std::size_t cols, std::uint8_t led_order) {
  LedIndexMap map(rows, std::vector<std::size_t>(cols));
  for (std::size_t r = 0; r < rows; ++r) {
    // led_order 1 counts down each column first. With 6 rows and 18 columns, cell (2, 3) is 2 + 3
    // * 6 = 20; any other led_order gives 2 * 18 + 3 = 39.
    for (std::size_t c = 0; c < cols; ++c) map[r][c] = led_order == 1 ? r + c * rows : r * cols + c;
  }
  return map;
}

}  // namespace korvelServe::service::rhythm::hid
