/*
 * Checks how write_music_frame encodes one frame of LED colours for each keyboard family, using
 * the reports the scripted recorder logs. The families covered are Tollan wired and wireless,
 * Merrow wired and wireless, Wendal, Pemba and the Quillon families. It also covers
 * apply_request_tint, the error text of the first failed write, and a maker with no format. Frames
 * come from numbered so that every LED and channel carries a distinct value, and expected checksum
 * bytes are recomputed with sum.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "service/rhythm/hid/music_reports.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe::service::rhythm::hid;
using hid_recorder::Kind;
using rhythm_test::bytes;
using rhythm_test::open_scripted;
using rhythm_test::padded;

// LED i gets (i + 1, i + 2, i + 3), so LED 0 is (1, 2, 3) and a misplaced LED or swapped channel
// shows up in the bytes.
std::vector<RgbColor> numbered(std::size_t count) {
    std::vector<RgbColor> colors(count);
    for (std::size_t i = 0; i < count; ++i) {
        colors[i] = {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 2), static_cast<std::uint8_t>(i + 3)};
    }
    return colors;
}

// Adds the bytes in [first, end) and keeps the low eight bits, which is the form of the checksums
// expected below.
std::uint8_t sum(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t end) {
    return static_cast<std::uint8_t>(std::accumulate(bytes.begin() + first, bytes.begin() + end, 0u));
}

// A single feature report: an eight-byte header, then 108 RGB triples (324 bytes, ending at byte
// 332), zero-padded to 520 bytes.
TEST(MusicReports, TollanWiredIsOneFeatureReportOfRgbTriples) {
    Keyboard keyboard = open_scripted(0x258A, 0x024E);
    std::vector<RgbColor> colors = numbered(108);
    ASSERT_FALSE(write_music_frame(keyboard, colors, {}));
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].kind, Kind::feature);
    std::vector<std::uint8_t> expected = bytes({0x09, 0x08, 0x00, 0x00, 0x01, 0x00, 0x7A, 0x01});
    for (const RgbColor& c : colors) expected.insert(expected.end(), {c.r, c.g, c.b});
    EXPECT_EQ(written[0].bytes, padded(expected, 520));
}

// LEDs of one colour form a group: the colour, the LED count, then the LED indices in ascending
// order, whatever order they were assigned in. Blue comes first because its LED 1 precedes green's
// first LED, 2, and black LEDs are left out. The groups take 5 + 7 = 12 bytes, which the fifth
// header byte carries OR'd with 0x10. Byte 19 is the checksum of bytes 0 to 18.
TEST(MusicReports, TollanWirelessGroupsLedsByColourInOrderOfTheirFirstLed) {
    Keyboard keyboard = open_scripted(0x258A, 0x024F);
    std::vector<RgbColor> colors(108);
    const RgbColor blue{0, 0, 200}, green{0, 90, 0};
    colors[9] = colors[2] = colors[5] = green;
    colors[1] = blue;
    ASSERT_FALSE(write_music_frame(keyboard, colors, {}));
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].kind, Kind::output);
    std::vector<std::uint8_t> expected =
        padded(bytes({0x13, 0x88, 1, 0, 12 | 0x10, 0, 0, 200, 1, 1, 0, 90, 0, 3, 2, 5, 9}), 20);
    expected[19] = sum(expected, 0, 19);
    EXPECT_EQ(written[0].bytes, expected);
}

TEST(MusicReports, TollanWirelessCutsTheStreamIntoChunksWithPauses) {
    Keyboard keyboard = open_scripted(0x258A, 0x024F);
    std::vector<RgbColor> colors(108);
    // Four colours on LEDs 0-2, 3-5, 6-8 and 9-11 give four groups of three LEDs, each 3 + 1 + 3 =
    // 7 bytes.
    for (std::uint8_t g = 0; g < 4; ++g) colors[3 * g] = colors[3 * g + 1] = colors[3 * g + 2] = {g, 1, 1};
    ASSERT_FALSE(write_music_frame(keyboard, colors, {}));  // 4 groups x 7 bytes
    const auto written = hid_recorder::writes();
    // The 28 bytes exceed the 14 between one report's five-byte header and its checksum. So two
    // chunks go out, both with 2 in byte 2, each with its own index in byte 3 and its own
    // checksum.
    ASSERT_EQ(written.size(), 2u);
    for (std::uint8_t p = 0; p < 2; ++p) {
        EXPECT_EQ(std::vector(written[p].bytes.begin(), written[p].bytes.begin() + 5), bytes({0x13, 0x88, 2, p, 0x1E}));
        EXPECT_EQ(written[p].bytes[19], sum(written[p].bytes, 0, 19));
    }
    // Consecutive chunks must be at least 19 ms apart.
    EXPECT_GE(written[1].at - written[0].at, std::chrono::milliseconds(19));

    hid_recorder::reset({.devices = {hid_recorder::lighting_interface(0x258A, 0x024F, 1)}});
    std::vector<RgbColor> dark(108);
    // An all-black frame forms no groups and sends nothing; the tint does not light black LEDs.
    EXPECT_FALSE(write_music_frame(keyboard, dark, {9, 9, 9}));
    EXPECT_EQ(hid_recorder::write_count(), 0u);
}

// Merrow ignores the red tint and sends one level per LED: the red channel of LEDs 0 to 14, which
// numbered makes 1 to 15. The wired model sends them in one 65-byte feature report after a
// nine-byte header.
TEST(MusicReports, MerrowSendsTheRedLevelsOfTheFirstFifteenLedsUntinted) {
    Keyboard wired = open_scripted(0x3151, 0x502F);
    std::vector<RgbColor> colors = numbered(75);
    ASSERT_FALSE(write_music_frame(wired, colors, {255, 0, 0}));
    std::vector<std::uint8_t> levels;
    for (std::size_t k = 0; k < 15; ++k) levels.push_back(static_cast<std::uint8_t>(k + 1));
    std::vector<std::uint8_t> wired_report = bytes({0, 0x0D, 0, 0, 0, 0, 0, 0, 0xF2});
    wired_report.insert(wired_report.end(), levels.begin(), levels.end());
    auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].kind, Kind::feature);
    EXPECT_EQ(written[0].bytes, padded(wired_report, 65));

    Keyboard wireless = open_scripted(0x3151, 0x5038);
    // Clears any scripted failure so both writes of the wireless keyboard succeed.
    hid_recorder::fail_writes_from(std::nullopt);
    std::vector<RgbColor> short_list = numbered(4);
    // With only four colours, the level report carries four levels, after a separate pre-report.
    ASSERT_FALSE(write_music_frame(wireless, short_list, {}));
    written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].bytes, padded(bytes({0, 0xFE, 0x0C}), 65));
    EXPECT_EQ(written[1].bytes, padded(bytes({0, 0x0D, 1, 2, 3, 4}), 65));
}

TEST(MusicReports, MerrowWirelessGoesOnWhenItsPreReportFails) {
    Keyboard keyboard = open_scripted(0x3151, 0x5055);
    // failing_writes {0} fails only the first write, the pre-report. The frame still succeeds, and
    // the log holds just the level report.
    hid_recorder::reset({.devices = {hid_recorder::lighting_interface(0x3151, 0x5055, 2)}, .failing_writes = {0}});
    std::vector<RgbColor> colors = numbered(90);
    EXPECT_FALSE(write_music_frame(keyboard, colors, {}));
    ASSERT_EQ(hid_recorder::write_count(), 1u);
    EXPECT_EQ(hid_recorder::writes()[0].bytes[1], 0x0D);
}

// Each 64-byte packet has a six-byte header, whose byte 4 is the check value the inline
// expressions compute. Four-byte slots of key code and colour follow, fourteen per packet. The red
// tint replaces every lit colour, while LED 40, set black, stays black. The sixth packet stops
// after eleven slots, and the seventh carries only a header.
TEST(MusicReports, WendalKeyPacketsCarryKeyCodesAndChecks) {
    Keyboard keyboard = open_scripted(0x25AA, 0x1001);
    std::vector<RgbColor> colors = numbered(90);
    colors[40] = {};
    ASSERT_FALSE(write_music_frame(keyboard, colors, {255, 0, 0}));
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 7u);
    const RgbColor red{255, 0, 0};
    const std::vector<std::uint8_t> first = written[0].bytes;
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(std::vector(first.begin(), first.begin() + 6), bytes({0, 0x5C, 0x35, 0x2A, (52 + 0x2A + 0 + 0x92) & 0xFF, 1}));
    EXPECT_EQ(std::vector(first.begin() + 6, first.begin() + 14), bytes({0x29, red.r, red.g, red.b, 0x3A, 255, 0, 0}));
    EXPECT_EQ(std::vector(first.begin() + 58, first.end()), bytes({0x46, 255, 0, 0, 0, 0}));
    // Index 40 stayed black; index 38 carries the repeated code 0x1C.
    EXPECT_EQ(std::vector(written[2].bytes.begin() + 6 + 4 * 10, written[2].bytes.begin() + 6 + 4 * 13),
              bytes({0x1C, 255, 0, 0, 0x0C, 255, 0, 0, 0x12, 0, 0, 0}));
    const std::vector<std::uint8_t> sixth = written[5].bytes;
    EXPECT_EQ(sixth[2], 0x35);
    EXPECT_EQ(sixth[6 + 4 * 10], 0x4F);
    EXPECT_EQ(std::vector(sixth.begin() + 6 + 4 * 11, sixth.end()), std::vector<std::uint8_t>(14, 0));
    const std::vector<std::uint8_t> seventh = written[6].bytes;
    EXPECT_EQ(std::vector(seventh.begin(), seventh.begin() + 6), bytes({0, 0x5C, 21, 0x2A, (20 + 0x2A + 0 + 0x92) & 0xFF, 1}));
    EXPECT_EQ(std::vector(seventh.begin() + 6, seventh.end()), std::vector<std::uint8_t>(58, 0));
}

// Each 65-byte report has fixed bytes 0 to 3, byte 4 as the checksum of bytes 5 to 64, and bytes 5
// to 8 holding 0x38 and the report's offset 56 x j. The 56 bytes from byte 9 on are a slice of one
// slot stream, so the four reports hold 224 bytes of three-byte slots.
TEST(MusicReports, PembaPlacesColoursBySlotInFourReports) {
    Keyboard keyboard = open_scripted(0x391D, 0x2007);
    std::vector<RgbColor> colors = numbered(75);
    ASSERT_FALSE(write_music_frame(keyboard, colors, {}));
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 4u);
    std::vector<std::uint8_t> slots;
    for (const auto& report : written) {
        ASSERT_EQ(report.bytes.size(), 65u);
        slots.insert(slots.end(), report.bytes.begin() + 9, report.bytes.end());
    }
    for (std::size_t j = 0; j < 4; ++j) {
        const auto& report = written[j].bytes;
        EXPECT_EQ(std::vector(report.begin(), report.begin() + 4), bytes({0, 0x55, 0xDD, 0}));
        EXPECT_EQ(std::vector(report.begin() + 5, report.begin() + 9), bytes({0x38, int(56 * j), 0, 0}));
        EXPECT_EQ(report[4], sum(report, 5, 65));
    }
    // Reads slot s as the s-th RGB triple of the concatenated slices.
    auto slot = [&](std::size_t s) { return RgbColor{slots[3 * s], slots[3 * s + 1], slots[3 * s + 2]}; };
    // LEDs reach slots through a table, not by position: LED 0 lands in slot 22, LED 51 in slot 0
    // and LED 64 in slot 72.
    EXPECT_EQ(slot(22), colors[0]);
    EXPECT_EQ(slot(0), colors[51]);
    EXPECT_EQ(slot(72), colors[64]);
    EXPECT_EQ(slot(70), colors[74]);  // index 61 and every index past 70 share slot 70; the last wins
    // No LED maps to slot 62, so it keeps zeros.
    EXPECT_EQ(slot(62), RgbColor{});
}

// Both the 0x1CA6:0x0104 and the 0x391D:0x2002 keyboards must send exactly the reports
// build_color_reports returns for the same colours, in the same order.
TEST(MusicReports, QuillonFamiliesUseColourReports) {
    for (const auto& [vid, pid] : {std::pair<std::uint16_t, std::uint16_t>{0x1CA6, 0x0104}, {0x391D, 0x2002}}) {
        Keyboard keyboard = open_scripted(vid, pid);
        std::vector<RgbColor> colors = numbered(126);
        ASSERT_FALSE(write_music_frame(keyboard, colors, {}));
        const auto written = hid_recorder::writes();
        const auto expected = build_color_reports(colors);
        ASSERT_EQ(written.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(written[i].bytes, expected[i]);
    }
}

// Only maker is set on an otherwise default model. Wendal replaces lit colours with the request,
// Merrow keeps its colours whatever the request, and a black request leaves Tollan's colours as
// they were. The black middle LED stays black in every case.
TEST(MusicReports, TintReplacesLitColoursExceptOnMerrow) {
    struct Case {
        const char* maker;
        RgbColor request, expected_lit;
    };
    const Case cases[] = {
        {"Wendal", {255, 0, 0}, {255, 0, 0}},
        {"Merrow", {255, 0, 0}, {7, 8, 9}},
        {"Tollan", {0, 0, 0}, {7, 8, 9}},
    };
    for (const Case& c : cases) {
        KeyboardModel model;
        model.maker = c.maker;
        std::vector<RgbColor> colors{{7, 8, 9}, {}, {7, 8, 9}};
        apply_request_tint(model, colors, c.request);
        EXPECT_EQ(colors, (std::vector<RgbColor>{c.expected_lit, {}, c.expected_lit})) << c.maker;
    }
}

// fail_at is the index of the first failing write, and writes is the number of writes logged
// before it, since the failure ends the frame at once. Merrow wireless fails on its level report
// after the pre-report, because a failed pre-report alone is ignored. Each family words its error
// differently.
TEST(MusicReports, TheFirstFailedWriteEndsTheFrameWithTheFamilysText) {
    struct Case {
        std::uint16_t vid, pid;
        std::size_t fail_at, writes;
        const char* error;
    };
    const Case cases[] = {
        {0x258A, 0x024E, 0, 0, "Failed to send wired feature report: scripted HID failure"},
        {0x258A, 0x024F, 0, 0, "Failed to write wireless report: scripted HID failure"},
        {0x3151, 0x502F, 0, 0, "Failed to send feature report: scripted HID failure"},
        {0x3151, 0x5038, 1, 1, "Failed to send feature report: scripted HID failure"},
        {0x25AA, 0x1001, 2, 2, "Failed to send feature report: scripted HID failure"},
        {0x391D, 0x2007, 3, 3, "Failed to send feature report: scripted HID failure"},
        {0x1CA6, 0x0103, 1, 1, "Failed to send feature report: scripted HID failure"},
    };
    for (const Case& c : cases) {
        Keyboard keyboard = open_scripted(c.vid, c.pid);
        hid_recorder::fail_writes_from(c.fail_at);
        // The frame has one colour per grid cell, rows x cols of the model.
        std::vector<RgbColor> colors(keyboard.model().rows * keyboard.model().cols, {1, 2, 3});
        const auto failure = write_music_frame(keyboard, colors, {});
        ASSERT_TRUE(failure) << c.vid << ":" << c.pid;
        EXPECT_EQ(*failure, c.error);
        EXPECT_EQ(hid_recorder::write_count(), c.writes) << c.vid << ":" << c.pid;
    }
}

// The maker is compared exactly, so lower-case "quillon" selects no format and the call returns
// "Unknown device" without writing.
TEST(MusicReports, AFamilyWithoutAFormatIsAnUnknownDevice) {
    KeyboardModel model = *find_keyboard_model(0x1CA6, 0x0103);
    model.maker = "quillon";
    // open_with_model builds a keyboard around the edited model.
    Keyboard keyboard = rhythm_test::open_with_model(model);
    std::vector<RgbColor> colors(126, {1, 1, 1});
    EXPECT_EQ(write_music_frame(keyboard, colors, {}), std::optional<std::string>("Unknown device"));
    EXPECT_EQ(hid_recorder::write_count(), 0u);
}

}  // namespace
