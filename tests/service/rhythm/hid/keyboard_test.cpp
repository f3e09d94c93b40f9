/*
 * Exercises the rhythm service's keyboard layer against the scripted hid_recorder fixture: model
 * lookup by vendor and product id, opening the lighting interface, the bytes of colour, start,
 * clear and mode reports, isolation of a stalled write, and the LED index map. Each test scripts
 * the recorder with reset or open_scripted, calls the code under test, then reads the recorder's
 * log of writes, opened paths, open handles and init calls. The write count includes only writes
 * that succeeded. reset empties that log, but the init and exit counters keep running across
 * resets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe::service::rhythm::hid;
using hid_recorder::Kind;
using rhythm_test::bytes;
using rhythm_test::open_scripted;

// Each row pins every model field for one id pair. Afterwards, two different pids must share a
// name, and both an unknown pid and a known product id under another vendor must find nothing.
TEST(KeyboardModels, LookupTakesTheFirstRowWithBothIds) {
    struct Case {
        std::uint16_t vid, pid;
        const char* maker;
        std::size_t rows, cols, fft;
        std::uint8_t wired, order;
    };
    const Case cases[] = {
        {0x258A, 0x024E, "Tollan", 6, 18, 5120, 1, 1},      {0x258A, 0x024F, "Tollan", 6, 18, 5120, 0, 1},
        {0x391D, 0x2006, "Tollan", 6, 21, 8196, 1, 1},      {0x391D, 0x2A02, "Tollan", 6, 21, 5120, 0, 1},
        {0x25AA, 0x1001, "Wendal", 6, 15, 8196, 1, 2},      {0x1CA6, 0x0105, "Quillon", 6, 21, 5120, 1, 2},
        {0x391D, 0x2002, "QuillonMini", 6, 21, 8196, 1, 2}, {0x391D, 0x2001, "Merrow", 5, 15, 8196, 1, 2},
        {0x3151, 0x5055, "Merrow", 6, 15, 8196, 0, 2},      {0x391D, 0x2007, "Pemba", 5, 15, 8196, 1, 2},
    };
    for (const Case& c : cases) {
        const auto model = find_keyboard_model(c.vid, c.pid);
        // The hex stream only labels which pair failed, and the ASSERT stops before an empty
        // result is dereferenced.
        ASSERT_TRUE(model) << std::hex << c.vid << ":" << c.pid;
        EXPECT_EQ(model->maker, c.maker);
        EXPECT_EQ(model->rows, c.rows);
        EXPECT_EQ(model->cols, c.cols);
        EXPECT_EQ(model->fft_size, c.fft);
        EXPECT_EQ(model->wired, c.wired);
        EXPECT_EQ(model->led_order, c.order);
    }
    // 0x391D:0x2001 and 0x2002 resolve to different makers, Merrow and QuillonMini, yet must
    // report the same name.
    EXPECT_EQ(find_keyboard_model(0x391D, 0x2001)->name, find_keyboard_model(0x391D, 0x2002)->name);
    EXPECT_FALSE(find_keyboard_model(0x3151, 0x5029));
    // 0x1001 is listed only under vendor 0x25AA, so a matching product id alone is not enough.
    EXPECT_FALSE(find_keyboard_model(0x258A, 0x1001));
}

// The message spells the request as the decimal vid, the pid and the fragment, separated by
// commas: 0x3151 is 12625 and 0x5029 is 20521, so an empty fragment leaves the text ending on the
// comma.
TEST(OpenKeyboard, UnknownIdsNameTheRequestInDecimal) {
    hid_recorder::reset();
    auto missing = open_keyboard(0x3151, 0x5029, "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No device found with name: 12625,20521,");
    EXPECT_EQ(open_keyboard(0x3151, 0x5029, "K 1").error(), "No device found with name: 12625,20521,K 1");
}

TEST(OpenKeyboard, OpensTheInterfaceNamedByTheFragment) {
    // 0x258A:0x024E needs interface 1; the same ids on interface 0 and another product are decoys.
    hid_recorder::reset({.devices = {{"/dev/hidraw0", 0x258A, 0x024E, 0},
                          {"/dev/hidraw1", 0x258A, 0x024F, 1},
                          {"/dev/hidraw2", 0x258A, 0x024E, 1},
                          {"/dev/hidraw3", 0x258A, 0x024E, 1}}});
    {
        auto keyboard = open_keyboard(0x258A, 0x024E, "Alder");
        ASSERT_TRUE(keyboard) << keyboard.error();
        EXPECT_EQ(keyboard.value().model().pid, 0x024E);
        // hidraw3 matches as well, so the single opened path shows that the first matching entry
        // is taken and no other candidate is opened.
        EXPECT_EQ(hid_recorder::opened_paths(), std::vector<std::string>{"/dev/hidraw2"});
        EXPECT_EQ(hid_recorder::open_handles(), 1u);
    }
    // Leaving the scope destroys the Keyboard, which must close its handle and bring the count
    // back to zero.
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

// An open can fail in three ways: a device scripted only on interface 1 while the working cases
// use interface 2, a path that refuses to open, and a failure to switch to non-blocking mode. The
// first two share one message prefix. In every case no handle may stay open, so a handle opened
// before the non-blocking step must be closed again.
TEST(OpenKeyboard, FailuresCarryTheirPrefixAndLeaveNothingOpen) {
    struct Case {
        const char* what;
        hid_recorder::Script script;
        const char* error;
    };
    const hid_recorder::Device lighting = hid_recorder::lighting_interface(0x1CA6, 0x0103, 2);
    const Case cases[] = {
        {"no interface", {.devices = {hid_recorder::lighting_interface(0x1CA6, 0x0103, 1)}},
         "Failed to initialize Open Device: scripted HID failure"},
        {"open", {.devices = {lighting}, .unopenable_paths = {lighting.path}}, "Failed to initialize Open Device: scripted HID failure"},
        {"blocking", {.devices = {lighting}, .fail_nonblocking = true}, "Failed to set non-blocking mode: scripted HID failure"},
    };
    for (const Case& c : cases) {
        hid_recorder::reset(c.script);
        auto keyboard = open_keyboard(0x1CA6, 0x0103, "");
        ASSERT_FALSE(keyboard) << c.what;
        EXPECT_EQ(keyboard.error(), c.error) << c.what;
        EXPECT_EQ(hid_recorder::open_handles(), 0u) << c.what;
    }
}

// The library is initialised by the first open that succeeds in it and never again, so the
// case needs a process in which nothing has opened a keyboard yet (ctest runs each test alone).
TEST(OpenKeyboard, TheLibraryIsInitialisedUntilItSucceedsAndThenNeverAgain) {
    // init_calls counts for the whole process, so an earlier successful open would already have
    // initialised the library and the sequence below could not be observed.
    if (hid_recorder::init_calls() > 0) GTEST_SKIP() << "an earlier test of this process initialised the library";
    const hid_recorder::Device lighting = hid_recorder::lighting_interface(0x1CA6, 0x0103, 2);
    hid_recorder::reset({.devices = {lighting}, .fail_init = true});
    auto refused = open_keyboard(0x1CA6, 0x0103, "");
    ASSERT_FALSE(refused);
    // While initialisation fails, no device path may be opened at all.
    EXPECT_EQ(refused.error(), "Failed to initialize HID API: scripted HID failure");
    EXPECT_TRUE(hid_recorder::opened_paths().empty());
    hid_recorder::reset({.devices = {lighting}});
    // This attempt initialises successfully, which makes the second init call.
    EXPECT_TRUE(open_keyboard(0x1CA6, 0x0103, ""));
    hid_recorder::reset({.devices = {lighting}, .fail_init = true});
    // Initialisation is scripted to fail again, yet the open succeeds because the library is not
    // initialised a second time.
    EXPECT_TRUE(open_keyboard(0x1CA6, 0x0103, ""));
    EXPECT_EQ(hid_recorder::init_calls(), 2u);
    // The library is never shut down between opens, and each Keyboard above was a temporary whose
    // handle closed at once.
    EXPECT_EQ(hid_recorder::exit_calls(), 0u);
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

// 126 LEDs at fifteen per report make eight full reports plus a ninth with the last six, so nine
// writes in all. Each report is 65 bytes: a five-byte header ending in the report index, then
// four-byte slots of blue, green, red and 0xFF. LED i is coloured (i, 0x10, 0x20), so its red byte
// equals its index. The ninth report holds LEDs 120 to 125 in bytes 5 to 28, with zeros after
// them.
TEST(ColorReports, FifteenLedsPerReportInBgrOrder) {
    Keyboard keyboard = open_scripted(0x1CA6, 0x0103);
    std::vector<RgbColor> colors(126);
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = {static_cast<std::uint8_t>(i), 0x10, 0x20};
    // An empty optional means success; a failure carries its message, as a later test shows.
    ASSERT_FALSE(send_color_reports(keyboard, colors));
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 9u);
    for (std::size_t p = 0; p < written.size(); ++p) {
        ASSERT_EQ(written[p].bytes.size(), 65u);
        EXPECT_EQ(written[p].kind, Kind::output);
        EXPECT_EQ(std::vector(written[p].bytes.begin(), written[p].bytes.begin() + 5), bytes({0, 5, 5, 0, int(p)}));
    }
    std::vector<std::uint8_t> last(65, 0);
    for (int k = 0; k < 6; ++k) {
        const std::vector<std::uint8_t> slot = bytes({0x20, 0x10, 120 + k, 0xFF});
        std::copy(slot.begin(), slot.end(), last.begin() + 5 + 4 * k);
    }
    std::copy_n(bytes({0, 5, 5, 0, 8}).begin(), 5, last.begin());
    EXPECT_EQ(written[8].bytes, last);
}

TEST(ColorReports, ReportCountFollowsTheGrid) {
    Keyboard keyboard = open_scripted(0x1CA6, 0x0103);
    // The report count is the colour count divided by fifteen and rounded up, whatever the
    // keyboard's own grid: 108 gives 8, 90 gives 6, 75 gives 5, and an empty list sends nothing.
    for (const auto& [count, reports] : {std::pair{108, 8}, {90, 6}, {75, 5}, {0, 0}}) {
        // Resetting each round limits write_count to this round's writes.
        hid_recorder::reset({.devices = {hid_recorder::lighting_interface(0x1CA6, 0x0103, 2)}});
        EXPECT_FALSE(send_color_reports(keyboard, std::vector<RgbColor>(count)));
        EXPECT_EQ(hid_recorder::write_count(), std::size_t(reports)) << count;
    }
}

// Writes 0 and 1 succeed and write 2 fails. The call stops there and returns the message, so only
// two writes are logged and the remaining reports are never tried.
TEST(ColorReports, AFailedWriteEndsTheFrame) {
    Keyboard keyboard = open_scripted(0x1CA6, 0x0103);
    hid_recorder::fail_writes_from(2);
    const auto failure = send_color_reports(keyboard, std::vector<RgbColor>(126, {1, 2, 3}));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Failed to send feature report: scripted HID failure");
    EXPECT_EQ(hid_recorder::write_count(), 2u);
}

// There are seventeen writes: eight start frames, eight clear frames and one mode packet. A start
// frame is 65 bytes, with the header 0,5,5,p,0 where p is the frame index, then fifteen slots of
// 0,0,0,0xFF. A clear frame is 64 bytes beginning 5,5,0,p, with zeros after. The mode packet's 48
// bytes are zero-padded to 65.
TEST(SharedReports, StartClearAndModeFramesAreByteExact) {
    Keyboard keyboard = open_scripted(0x25AA, 0x1001);
    send_start_frames(keyboard);
    send_clear_frames(keyboard);
    send_mode_packet(keyboard);
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), 17u);
    for (int p = 0; p < 8; ++p) {
        std::vector<std::uint8_t> start = bytes({0, 5, 5, p, 0});
        for (int k = 0; k < 15; ++k) start.insert(start.end(), {0, 0, 0, 0xFF});
        EXPECT_EQ(written[p].bytes, start);
        std::vector<std::uint8_t> clear(64, 0);
        std::copy_n(bytes({5, 5, 0, p}).begin(), 4, clear.begin());
        EXPECT_EQ(written[8 + p].bytes, clear);
    }
    std::vector<std::uint8_t> mode = bytes({0x00, 0x5C, 0x2B, 0x18, 0xD4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x7F, 0x7F, 0xFF, 0xFF, 0x00,
                                            0x00, 0xFF, 0x7F, 0x00, 0x7F, 0xFF, 0x7F, 0x7F, 0x00, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x15, 0x03, 0x00, 0x00});
    mode.resize(65, 0);
    EXPECT_EQ(written[16].bytes, mode);
}

// From the fourth write on, every write fails, yet both helpers return nothing and keep going, so
// only the first three succeed. With failures switched off, one more round of clear frames adds
// eight writes: 3 + 8 = 11.
TEST(SharedReports, WriteFailuresAreIgnoredAndEveryFrameIsTried) {
    Keyboard keyboard = open_scripted(0x1CA6, 0x0104);
    hid_recorder::fail_writes_from(3);
    send_start_frames(keyboard);
    send_clear_frames(keyboard);
    EXPECT_EQ(hid_recorder::write_count(), 3u);
    hid_recorder::fail_writes_from(std::nullopt);
    send_clear_frames(keyboard);
    EXPECT_EQ(hid_recorder::write_count(), 11u);
}

// A keyboard that stopped taking reports holds up its own writer only: reports to other
// keyboards, and opening and closing them, go on.
TEST(KeyboardIo, AWriteThatBlocksHoldsUpNoOtherKeyboard) {
    // Only the stuck device's path is held. The other two keyboards are served by the same
    // recorder while the hold is in place.
    const hid_recorder::Device stuck = rhythm_test::lighting_device(0x1CA6, 0x0103);
    hid_recorder::reset(
        {.devices = {stuck, rhythm_test::lighting_device(0x391D, 0x2002), rhythm_test::lighting_device(0x1CA6, 0x0104)}});
    auto blocked_keyboard = open_keyboard(0x1CA6, 0x0103, "");
    auto other_keyboard = open_keyboard(0x391D, 0x2002, "");
    ASSERT_TRUE(blocked_keyboard && other_keyboard);
    // Each case must finish within three seconds while the stuck write is held. The third case
    // opens a keyboard and closes it again when the temporary result is dropped.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a report to another keyboard", [&] { EXPECT_FALSE(other_keyboard.value().write(build_mode_packet())); }},
        {"a feature report to another keyboard",
         [&] { EXPECT_FALSE(other_keyboard.value().send_feature_report(build_mode_packet())); }},
        {"opening and closing another keyboard", [] { EXPECT_TRUE(open_keyboard(0x1CA6, 0x0104, "")); }},
    };
    // HeldWrites is declared after this vector, so it is destroyed first. In the other order, the
    // stuck write's future would wait forever in its destructor.
    std::vector<std::future<void>> done;  // joined after the hold is released
    const rhythm_test::HeldWrites held({stuck.path});
    done.push_back(std::async(std::launch::async, [&] { (void)blocked_keyboard.value().write(build_mode_packet()); }));
    // Waits until the stuck write is really held, so the cases run while it blocks.
    ASSERT_TRUE(rhythm_test::eventually([] { return hid_recorder::held_writes() == 1; }));
    for (const auto& [what, operation] : cases) {
        done.push_back(std::async(std::launch::async, operation));
        EXPECT_EQ(done.back().wait_for(std::chrono::seconds(3)), std::future_status::ready) << what;
    }
    // The stuck write is still the only held one, so nothing released it during the cases.
    EXPECT_EQ(hid_recorder::held_writes(), 1u);
}

// Maps are indexed [row][column]. Order 1 numbers down each column, so index = column x rows +
// row: cell (5, 17) on a 6 x 18 grid is 17 x 6 + 5 = 107. Order 2 numbers along each row, so index
// = row x cols + column: cell (5, 14) on a 6 x 15 grid is 5 x 15 + 14 = 89. Zero columns give
// empty rows; zero rows give an empty map.
TEST(LedIndexMap, NumbersByColumnOrByRow) {
    const LedIndexMap by_column = build_led_index_map(6, 18, 1);
    EXPECT_EQ(by_column[1][0], 1u);
    EXPECT_EQ(by_column[0][1], 6u);
    EXPECT_EQ(by_column[5][17], 107u);
    const LedIndexMap by_row = build_led_index_map(6, 15, 2);
    EXPECT_EQ(by_row[1][0], 15u);
    EXPECT_EQ(by_row[0][1], 1u);
    EXPECT_EQ(by_row[5][14], 89u);
    EXPECT_EQ(build_led_index_map(3, 0, 1), LedIndexMap(3));
    EXPECT_TRUE(build_led_index_map(0, 5, 2).empty());
}

}  // namespace
