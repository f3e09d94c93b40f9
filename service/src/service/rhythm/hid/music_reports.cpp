/*
 * Turns a list of LED colours into the music-mode reports that one controller family expects,
 * chosen by the model's maker string. Each builder returns a MusicFrame. It holds the reports in
 * sending order, each with its channel, whether its failure may be ignored, and a pause to keep
 * after it, plus the text put before a failure. write_music_frame tints the colours in place, then
 * builds and sends the frame, stopping at the first failure that is not ignored.
 */
#include "service/rhythm/hid/music_reports.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <thread>

namespace korvelServe::service::rhythm::hid {
namespace {

constexpr std::array<std::uint8_t, 81> kWendalKeyCodes{
    0x29, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x4C, 0x35, 0x1E,
    0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2D, 0x2E, 0x2A, 0x49, 0x2B, 0x14, 0x1A, 0x08,
    0x15, 0x17, 0x1C, 0x18, 0x1C, 0x0C, 0x12, 0x13, 0x2F, 0x30, 0x4B, 0x39, 0x04, 0x16, 0x07, 0x09, 0x0A,
    0x0B, 0x0D, 0x0E, 0x0F, 0x33, 0x34, 0x28, 0x4E, 0xE1, 0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10, 0x36,
    0x37, 0x38, 0xE5, 0x52, 0xE0, 0xE3, 0xE2, 0x2C, 0xE6, 0x01, 0x50, 0x51, 0x4F,
};

constexpr std::array<std::int32_t, 71> kPembaLedSlots{
    22, 20, 24, 17, 19, 21, 23, 25, 58, 60, 49, 51, 53, 55, 57, 18, 16, 66, 26, 28, 29, 27, 30, 56,
    61, 59, 48, 50, 52, 54, 13, 64, 65, 67, 1,  31, 15, 14, 33, 63, 47, 46, 34, 32, 11, 9,  12, 10,
    8,  4,  2,  0,  44, 42, 40, 38, 36, 7,  5,  3,  69, 70, 6,  71, 72, 45, 43, 41, 39, 37, 35,
};

constexpr RgbColor kBlack{};
constexpr std::size_t kTollanWiredLength = 520;
// (520 - 8) / 3 = 170 colours fit after the 8-byte head; any more are cut off.
constexpr std::size_t kTollanWiredMaxColors = (kTollanWiredLength - 8) / 3;
// A wireless report is 20 bytes: 5 of header, up to 14 of data and 1 of checksum.
constexpr std::size_t kTollanChunk = 14;
constexpr std::size_t kMerrowValues = 15;
constexpr std::size_t kWendalEntries = 14;
constexpr std::size_t kPembaSlots = 75;
constexpr std::size_t kPembaChunk = 56;

std::uint8_t byte_sum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

MusicFrame tollan_wired(std::span<const RgbColor> colors) {
  Report report(kTollanWiredLength, 0);
  const std::array<std::uint8_t, 8> head{0x09, 0x08, 0x00, 0x00, 0x01, 0x00, 0x7A, 0x01};
  std::copy(head.begin(), head.end(), report.begin());
  const std::size_t count = std::min(colors.size(), kTollanWiredMaxColors);
  for (std::size_t i = 0; i < count; ++i) {
    report[8 + 3 * i] = colors[i].r;
    report[9 + 3 * i] = colors[i].g;
    report[10 + 3 * i] = colors[i].b;
  }
  return {{{ReportChannel::feature, std::move(report)}}, "Failed to send wired feature report: "};
}

// Groups of LEDs that share a colour, each r g b n i1..in, in the order of their first LED.
std::vector<std::uint8_t> tollan_color_groups(std::span<const RgbColor> colors) {
  std::vector<std::pair<RgbColor, std::vector<std::uint8_t>>> groups;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // Black LEDs are left out of the stream altogether, so a frame with no lit LED gives an empty
    // stream.
    if (colors[i] == kBlack) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == colors[i]; });
    if (group == groups.end()) group = groups.insert(groups.end(), {colors[i], {}});
    // LED indices and group sizes are single bytes; the largest grid in the model table, 6 x 21 =
    // 126, stays below 256.
    group->second.push_back(static_cast<std::uint8_t>(i));
  }
  std::vector<std::uint8_t> stream;
  for (const auto& [color, leds] : groups) {
    // Example: red, black, red, blue gives FF 00 00 02 00 02, then 00 00 FF 01 03, eleven bytes in
    // all.
    stream.insert(stream.end(), {color.r, color.g, color.b, static_cast<std::uint8_t>(leds.size())});
    stream.insert(stream.end(), leds.begin(), leds.end());
  }
  return stream;
}

MusicFrame tollan_wireless(std::span<const RgbColor> colors) {
  const std::vector<std::uint8_t> stream = tollan_color_groups(colors);
  // Rounded up: 11 bytes make one report, 15 bytes make two, and an empty stream makes none.
  const std::size_t total = (stream.size() + kTollanChunk - 1) / kTollanChunk;
  MusicFrame frame{{}, "Failed to write wireless report: "};
  for (std::size_t p = 0; p < total; ++p) {
    const std::size_t begin = p * kTollanChunk;
    const std::size_t length = std::min(kTollanChunk, stream.size() - begin);
    Report report(20, 0);
    report[0] = 0x13;
    report[1] = 0x88;
    report[2] = static_cast<std::uint8_t>(total);
    report[3] = static_cast<std::uint8_t>(p);
    report[4] = static_cast<std::uint8_t>(length | 0x10);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(begin), length, report.begin() + 5);
    // The checksum covers bytes 0 to 18 and is written last, after the data; each report is then
    // followed by a 20 ms pause.
    report[19] = byte_sum(std::span(report).first(19));
    frame.reports.push_back({ReportChannel::output, std::move(report), false, std::chrono::milliseconds(20)});
  }
  return frame;
}

MusicFrame merrow(const KeyboardModel& model, std::span<const RgbColor> colors) {
  // Wired models put the values from byte 9 on, after 0xF2 at byte 8; receivers put them from byte
  // 2 on.
  const std::size_t first_value = model.wired == 1 ? 9 : 2;
  Report report(65, 0);
  report[1] = 0x0D;
  if (model.wired == 1) report[8] = 0xF2;
  // Only the red byte of each of the first 15 colours is sent.
  for (std::size_t k = 0; k < std::min(colors.size(), kMerrowValues); ++k) report[first_value + k] = colors[k].r;
  MusicFrame frame{{}, "Failed to send feature report: "};
  // Receivers get an extra report first, and its failure does not stop the frame.
  if (model.wired != 1) {
    Report wake(65, 0);
    wake[1] = 0xFE;
    wake[2] = 0x0C;
    frame.reports.push_back({ReportChannel::feature, std::move(wake), true});
  }
  frame.reports.push_back({ReportChannel::feature, std::move(report)});
  return frame;
}

MusicFrame wendal(std::span<const RgbColor> colors) {
  MusicFrame frame{{}, "Failed to send feature report: "};
  Report packet(64, 0);
  for (std::size_t k = 0; k < colors.size(); ++k) {
    // Entries run 14 to a packet, four bytes each from byte 6: key code, red, green, blue. Colours
    // past the 81 key codes still advance the slot but leave their entry zero.
    const std::size_t slot = k % kWendalEntries;
    if (k < kWendalKeyCodes.size()) {
      const std::size_t at = 6 + 4 * slot;
      packet[at] = kWendalKeyCodes[k];
      packet[at + 1] = colors[k].r;
      packet[at + 2] = colors[k].g;
      packet[at + 3] = colors[k].b;
    }
    // A packet goes out when slot 13 is filled or at the last colour; with 90 colours, packets go
    // out at k = 13, 27, 41, 55, 69, 83 and 89.
    if (slot != kWendalEntries - 1 && k + 1 != colors.size()) continue;
    const unsigned length = 4 * static_cast<unsigned>(slot);
    packet[1] = 0x5C;
    packet[2] = static_cast<std::uint8_t>(length | 1);
    packet[3] = 0x2A;
    // Byte 4 is derived from the length and the blue byte of the packet's last colour k, truncated
    // to a byte.
    packet[4] = static_cast<std::uint8_t>(length + 0x2A + colors[k].b + 0x92);
    packet[5] = 0x01;
    // The packet is copied into the frame because the buffer is reused. Its data bytes are then
    // zeroed, and the header is rewritten for the next packet.
    frame.reports.push_back({ReportChannel::output, packet});
    std::fill(packet.begin() + 6, packet.end(), 0);
  }
  return frame;
}

MusicFrame pemba(std::span<const RgbColor> colors) {
  std::array<std::uint8_t, 3 * kPembaSlots> slots{};
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // Colour i goes to the slot the table gives it. Every colour past the table's 71 entries goes
    // to slot 70, so the last one written wins.
    const auto slot = static_cast<std::size_t>(i < kPembaLedSlots.size() ? kPembaLedSlots[i] : 70);
    slots[3 * slot] = colors[i].r;
    slots[3 * slot + 1] = colors[i].g;
    slots[3 * slot + 2] = colors[i].b;
  }
  MusicFrame frame{{}, "Failed to send feature report: "};
  for (std::size_t j = 0; j < 4; ++j) {
    Report report(65, 0);
    report[1] = 0x55;
    report[2] = 0xDD;
    // 0x38 is 56, the chunk length. Byte 6 is the chunk's offset into the slot bytes: 0, 56, 112
    // or 168.
    report[5] = 0x38;
    report[6] = static_cast<std::uint8_t>(kPembaChunk * j);
    std::copy_n(slots.begin() + static_cast<std::ptrdiff_t>(kPembaChunk * j), kPembaChunk, report.begin() + 9);
    // The checksum over bytes 5 to 64 is written after the data it covers.
    report[4] = byte_sum(std::span(report).subspan(5));
    frame.reports.push_back({ReportChannel::output, std::move(report)});
  }
  return frame;
}

MusicFrame quillon(std::span<const RgbColor> colors) {
  MusicFrame frame{{}, "Failed to send feature report: "};
  for (Report& report : build_color_reports(colors))
    frame.reports.push_back({ReportChannel::output, std::move(report)});
  return frame;
}

}  // namespace

void apply_request_tint(const KeyboardModel& model, std::span<RgbColor> colors, RgbColor request) {
  // Merrow frames and a black request leave the colours unchanged. Otherwise each lit LED takes
  // the request colour and black LEDs stay off. The caller's span is changed in place.
  if (model.maker == "Merrow" || request == kBlack) return;
  for (RgbColor& color : colors) {
    if (color != kBlack) color = request;
  }
}

Outcome<MusicFrame> build_music_frame(const KeyboardModel& model, std::span<const RgbColor> colors) {
  if (model.maker == "Tollan") return model.wired == 1 ? tollan_wired(colors) : tollan_wireless(colors);
  if (model.maker == "Merrow") return merrow(model, colors);
  if (model.maker == "Wendal") return wendal(colors);
  // QuillonMini shares the Quillon format; a maker with no builder gives "Unknown device".
  if (model.maker == "Quillon" || model.maker == "QuillonMini") return quillon(colors);
  if (model.maker == "Pemba") return pemba(colors);
  return error("Unknown device");
}

Status write_music_frame(Keyboard& keyboard, std::span<RgbColor> colors, RgbColor request) {
  apply_request_tint(keyboard.model(), colors, request);
  Outcome<MusicFrame> frame = build_music_frame(keyboard.model(), colors);
  if (!frame) return frame.error();
  for (const FrameReport& report : frame.value().reports) {
    Status failure = report.channel == ReportChannel::feature ? keyboard.send_feature_report(report.bytes)
                                                              : keyboard.write(report.bytes);
    // A failure marked as ignored is passed over, and its pause is still kept; any other failure
    // ends the frame and leaves the later reports unsent.
    if (failure && !report.failure_ignored) return frame.value().error_prefix + *failure;
    if (report.pause_after.count() > 0) std::this_thread::sleep_for(report.pause_after);
  }
  return std::nullopt;
}

}  // namespace korvelServe::service::rhythm::hid
