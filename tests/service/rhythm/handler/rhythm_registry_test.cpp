/*
 * Tests the registry that starts, replaces and stops one lighting run per keyboard: ID parsing and
 * device keys, the JSON envelopes it answers with, and the races between starts, stops, a run's
 * own end and its clean-up. Most tests build the registry from RhythmServices whose run is
 * FakeRuns and whose spawn puts each body on a BlockingPool. FakeRuns loops until its stop flag or
 * a release switch lets it return, so a test can hold a run past its stop and see which runs began
 * from its call log. Frames reaching the keyboard are read back from hid_recorder. Some tests swap
 * spawn for one that only holds the bodies, or stalls, to force orderings the pool would rarely
 * produce.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "handler/mod/handler.h"
#include "handler/rhythm/rhythm_registry.h"
#include "server/blocking_pool.h"
#include "service/rhythm/lighting_run.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe;
using namespace korvelServe::handler::ryhthm;
using rhythm_test::eventually;

// The table sets the accepted forms: one or more lower-case "0x" prefixes or a leading "+", then
// hex digits, leading zeros allowed. An upper-case "0X", a sign alone, a minus, a space, an empty
// text and anything above 0xFFFF all give no value.
TEST(RhythmIds, HexIdsParseAfterLowerCasePrefixes) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"0x1CA6", 0x1CA6}, {"1ca6", 0x1CA6}, {"+1CA6", 0x1CA6}, {"0x0x1CA6", 0x1CA6}, {"0000ffff", 0xFFFF},
        {"0x", std::nullopt}, {"0X1CA6", std::nullopt}, {"-1", std::nullopt},  {"", std::nullopt},
        {"+", std::nullopt},  {"10000", std::nullopt},  {"1c a6", std::nullopt}, {"0x+", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hex_id(text), expected) << text;
    // The key is the decimal VID, the decimal PID and the name, joined by underscores: 0x1CA6 is
    // 7334 and 0x0103 is 259, so an empty name leaves the key ending in "_". Likewise 0x391D is
    // 14621 and 0x2002 is 8194.
    EXPECT_EQ(rhythm_device_id(0x1CA6, 0x0103, ""), "7334_259_");
    EXPECT_EQ(rhythm_device_id(0x391D, 0x2002, "Fjord Mini"), "14621_8194_Fjord Mini");
}

// Runs that end when their stop flag is set, unless told to ignore it until released.
struct FakeRuns {
    // Keeps the flag the registry handed over, so a test can later set it to end the run, or read
    // it to see whether the registry stopped the run.
    struct Call {
        RhythmRequest request;
        RunFlag stop;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    // Read once when a run enters, so a run that began while this was set keeps ignoring its flag
    // after the test clears it; later runs obey theirs.
    std::atomic_bool ignore_flags{false};
    std::atomic_bool released{false};           // every run ends
    std::atomic_bool ignoring_released{false};  // the runs that ignore their flag end
    // Counts runs that got past their wait, before they return, so a test can tell that a run has
    // ended even while its clean-up is still queued.
    std::atomic<std::size_t> returned{0};

    service::rhythm::Outcome<std::string> run(const RhythmRequest& request, RunFlag stop) {
        const bool ignore = ignore_flags.load();
        {
            std::lock_guard lock(mutex);
            calls.push_back({request, stop});
        }
        changed.notify_all();
        // A released run ends whatever its flag says; otherwise an ignoring run waits for
        // ignoring_released and any other run for its own flag.
        const auto may_end = [&] { return released.load() || (ignore ? ignoring_released.load() : stop->load()); };
        while (!may_end()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++returned;
        // Mode 99 makes the run fail, so a test can check how the registry reports a run's error.
        if (request.mode == 99) return service::rhythm::error("HID init failed: gone");
        return std::string("Music rhythm mode started");
    }
    // calls is filled from pool threads, so reads go through the same mutex as run's push_back.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    Call call(std::size_t i) {
        std::lock_guard lock(mutex);
        return calls.at(i);
    }
};

class RhythmRegistryTest : public testing::Test {
protected:
    // Each spawned body is wrapped to count finished_bodies once it returns, so a test can wait
    // for runs and clean-up tasks that never call run. The recorder is reset after the registry is
    // built.
    RhythmRegistryTest() {
        RhythmServices services = RhythmServices::defaults();
        services.run = [this](const RhythmRequest& r, RunFlag stop) { return runs.run(r, std::move(stop)); };
        services.spawn = [this](std::function<void()> body) {
            pool.spawn([this, body = std::move(body)] {
                body();
                ++finished_bodies;
            });
        };
        services.stop_wait = std::chrono::milliseconds(1000);
        registry = std::make_shared<RhythmRegistry>(services);
        hid_recorder::reset();
    }
    // Every run is released before the registry goes, so the pool can finish the bodies it waits
    // for. Members are destroyed in reverse order: registry, then pool, so runs and
    // finished_bodies outlive every body that uses them.
    ~RhythmRegistryTest() override {
        runs.released.store(true);
        registry.reset();
    }

    // The four trailing fields are left empty so the registry's defaults apply; the next tests
    // show mode 1 and a black colour.
    static StartRhythmReq start_req(std::string vid, std::string pid, std::optional<std::string> name = {}) {
        return {std::move(vid), std::move(pid), std::move(name), {}, {}, {}, {}};
    }
    static RhythmDeviceReq device_req(std::string vid, std::string pid, std::optional<std::string> name = {}) {
        return {std::move(vid), std::move(pid), std::move(name)};
    }
    // status answers with JSON text inside the data string, so it is parsed a second time here.
    nlohmann::json status_data() { return nlohmann::json::parse(registry->status().data.get<std::string>()); }
    bool is_running(const RhythmDeviceReq& r) {
        return nlohmann::json::parse(registry->device_status(r).data.get<std::string>())["is_running"].get<bool>();
    }

    FakeRuns runs;
    std::atomic<std::size_t> finished_bodies{0};  // runs and clean-up tasks
    runtime::BlockingPool pool;
    std::shared_ptr<RhythmRegistry> registry;
};

void expect_envelope(const ApiResponse& answer, int code, const std::string& msg) {
    EXPECT_EQ(answer.code, code);
    EXPECT_EQ(answer.msg, msg);
}

// Each pair fails for a different reason: an upper-case "0X", a zero PID, an empty VID, a PID
// above 16 bits. None may leave an entry or reach run.
TEST_F(RhythmRegistryTest, StartRejectsUnusableIdsAndChangesNothing) {
    for (const auto& [vid, pid] : {std::pair{"0X1CA6", "0103"}, {"1ca6", "0"}, {"", "103"}, {"1ca6", "10000"}}) {
        expect_envelope(registry->start(start_req(vid, pid)), 400, "Invalid VID or PID");
    }
    EXPECT_EQ(status_data(), nlohmann::json::parse(R"({"total_devices":0,"running_devices":[]})"));
    EXPECT_EQ(runs.count(), 0u);
}

// Starting with default fields and then setting the run's own flag checks both the start answer
// and the two stdout lines the run's end and clean-up print.
TEST_F(RhythmRegistryTest, StartRunsWithDefaultsAndTheRunCleansUpWhenItEnds) {
    testing::internal::CaptureStdout();
    expect_envelope(registry->start(start_req("0x1CA6", "0103")), 200, "Music rhythm started for device 7334_259_");
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    const FakeRuns::Call call = runs.call(0);
    EXPECT_EQ(call.request.mode, 1);
    EXPECT_EQ(call.request.color, (service::rhythm::hid::RgbColor{0, 0, 0}));
    EXPECT_EQ(call.request.kb_name, "");
    EXPECT_EQ(status_data()["running_devices"], nlohmann::json::array({"7334_259_"}));
    // "103" and an empty name find the same key as "0103" with no name, since lookups go through
    // the parsed IDs.
    EXPECT_TRUE(is_running(device_req("1ca6", "103", "")));
    EXPECT_FALSE(is_running(device_req("1ca6", "104")));
    call.stop->store(true);  // the run ends on its own
    ASSERT_TRUE(eventually([&] { return status_data()["total_devices"] == 0; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Music rhythm completed successfully for device 7334_259_: Music rhythm mode started\n"),
              std::string::npos);
    EXPECT_NE(out.find("Cleaned up device 7334_259_\n"), std::string::npos);
}

// Released before the start, so the run returns its mode 99 error at once and only the stderr line
// and the entry's removal remain to be seen.
TEST_F(RhythmRegistryTest, AFailedRunPrintsItsErrorAndLeaves) {
    testing::internal::CaptureStderr();
    StartRhythmReq request = start_req("391d", "2002", "K");
    request.mode = 99;
    runs.released.store(true);
    registry->start(request);
    ASSERT_TRUE(eventually([&] { return status_data()["total_devices"] == 0 && runs.count() == 1; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Music rhythm error for device 14621_8194_K: HID init failed: gone\n");
}

// The device ID holds the whole keyboard name, up to a form's bound: its lines show its start, and
// its length, with what is not printable escaped.
TEST_F(RhythmRegistryTest, ARunsLinesShowALongKeyboardNameBoundedAndEscaped) {
  // A newline and an escape sequence ahead of a megabyte of 'n' test both the escaping and the
  // bound on the printed ID.
  const std::string name = "K\n\x1b[2J" + std::string(1 << 20, 'n');
  testing::internal::CaptureStdout();
  registry->start(start_req("1ca6", "0103", name));
  ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
  runs.call(0).stop->store(true);
  ASSERT_TRUE(eventually([&] { return status_data()["total_devices"] == 0; }));
  const std::string out = testing::internal::GetCapturedStdout();
  // The ID starts "7334_259_K\n\x1b[2J", 15 raw bytes, so 33 'n's bring the shown part to 48 raw
  // bytes, with the two control bytes written as \x escapes. The count is the full ID: 9 bytes of
  // prefix plus the name.
  const std::string shown =
      "7334_259_K\\x0a\\x1b[2J" + std::string(48 - 15, 'n') + "... (" + std::to_string(9 + name.size()) + " bytes)";
  EXPECT_EQ(out, "Music rhythm completed successfully for device " + shown + ": Music rhythm mode started\n" +
                     "Cleaned up device " + shown + "\n");
}

// The first run's flag is checked right after the second start answers, so the old run is stopped
// before the start returns, and the new run gets a fresh, unset flag.
TEST_F(RhythmRegistryTest, ASecondStartStopsTheFirstAndKeepsOneEntry) {
    registry->start(start_req("1ca6", "0103"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    expect_envelope(registry->start(start_req("1ca6", "0103")), 200, "Music rhythm started for device 7334_259_");
    EXPECT_TRUE(runs.call(0).stop->load());
    ASSERT_TRUE(eventually([&] { return runs.count() == 2; }));
    EXPECT_FALSE(runs.call(1).stop->load());
    EXPECT_EQ(status_data()["total_devices"], 1);
    EXPECT_TRUE(is_running(device_req("1ca6", "0103")));
}

// Each case scripts its own keyboard. For PID 0x0104 the stop must write exactly the frames
// build_clear_frames gives (eight), for 0x0106 none. Either way every handle is closed again; the
// key uses 0x0104 = 260 in decimal.
TEST_F(RhythmRegistryTest, StopEndsTheRunAndClearsTheKeyboardsThatNeedIt) {
    struct Case {
        const char* pid;
        std::size_t clear_frames;
    };
    for (const Case& c : {Case{"0104", 8}, Case{"0106", 0}}) {
        rhythm_test::script_keyboard(0x1CA6, static_cast<std::uint16_t>(std::stoi(c.pid, nullptr, 16)));
        registry->start(start_req("1CA6", c.pid, "Fjord"));
        ASSERT_TRUE(eventually([&] { return runs.count() > 0 && !runs.call(runs.count() - 1).stop->load(); }));
        const std::string key = "7334_" + std::to_string(std::stoi(c.pid, nullptr, 16)) + "_Fjord";
        expect_envelope(registry->stop(device_req("1CA6", c.pid, "Fjord")), 200, "Music rhythm stopped for device " + key);
        EXPECT_TRUE(runs.call(runs.count() - 1).stop->load());
        EXPECT_FALSE(is_running(device_req("1CA6", c.pid, "Fjord")));
        const auto written = hid_recorder::writes();
        ASSERT_EQ(written.size(), c.clear_frames) << c.pid;
        const auto clear_frames = service::rhythm::hid::build_clear_frames();
        for (std::size_t p = 0; p < written.size(); ++p) EXPECT_EQ(written[p].bytes, clear_frames[p]);
        EXPECT_EQ(hid_recorder::open_handles(), 0u);
    }
}

// After the reset no keyboard can be opened, yet the stop still answers 200 with the key; 0x0105
// is 261.
TEST_F(RhythmRegistryTest, StopAnswersEvenWhenTheKeyboardIsGone) {
    registry->start(start_req("1CA6", "0105"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    hid_recorder::reset();  // unplugged: opening for the clearing frames fails
    expect_envelope(registry->stop(device_req("1CA6", "0105")), 200, "Music rhythm stopped for device 7334_261_");
    EXPECT_EQ(hid_recorder::write_count(), 0u);
}

// An unparsable VID is not rejected here: it shows up as 0 in the key the answer names.
TEST_F(RhythmRegistryTest, StopOfAnUnknownRhythmNamesTheKey) {
    expect_envelope(registry->stop(device_req("1CA6", "0103", "x")), 400,
                    "No running music rhythm found for device 7334_259_x");
    expect_envelope(registry->stop(device_req("0X1CA6", "0103")), 400, "No running music rhythm found for device 0_259_");
}

// held keeps the bodies unrun, so stop_all meets two runs that have not begun. Running the bodies
// afterwards must not call run at all. The second half checks that stop_all sets a live run's flag
// and that a repeat counts zero.
TEST_F(RhythmRegistryTest, StopAllStopsEveryRunAndCancelsRunsThatHaveNotBegun) {
    std::vector<std::function<void()>> held;
    RhythmServices services = RhythmServices::defaults();
    services.run = [this](const RhythmRequest& r, RunFlag stop) { return runs.run(r, std::move(stop)); };
    services.spawn = [&](std::function<void()> body) { held.push_back(std::move(body)); };
    auto waiting = std::make_shared<RhythmRegistry>(services);
    waiting->start(start_req("1CA6", "0103"));
    waiting->start(start_req("391D", "2007"));
    expect_envelope(waiting->stop_all(), 200, "Stopped all 2 music rhythm instances");
    EXPECT_EQ(nlohmann::json::parse(waiting->status().data.get<std::string>())["total_devices"], 0);
    for (auto& body : held) body();
    EXPECT_EQ(runs.count(), 0u);

    registry->start(start_req("1CA6", "0103"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    expect_envelope(registry->stop_all(), 200, "Stopped all 1 music rhythm instances");
    EXPECT_TRUE(runs.call(0).stop->load());
    expect_envelope(registry->stop_all(), 200, "Stopped all 0 music rhythm instances");
}

// A quote in the name is escaped once in the data text and once more when render_json puts that
// text in the body as a string.
TEST_F(RhythmRegistryTest, StatusDataIsJsonTextInsideAString) {
    registry->start(start_req("1CA6", "0103", "a\"b"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    const ApiResponse answer = registry->status();
    EXPECT_EQ(answer.data, R"({"total_devices":1,"running_devices":["7334_259_a\"b"]})");
    http::Response response;
    render_json(response, answer);
    EXPECT_EQ(response.body,
              R"({"code":200,"msg":"Success","data":"{\"total_devices\":1,\"running_devices\":[\"7334_259_a\\\"b\"]}"})");
    EXPECT_EQ(registry->device_status(device_req("1CA6", "0103", "a\"b")).data,
              R"({"device_id":"7334_259_a\"b","is_running":true})");
}

// Start B waits for a run A that ignores its flag; meanwhile start C puts a newer run under
// the key. B must stop C too rather than drop it unreachable (C, stopped while A still held
// the keyboard, never begins), and A's late clean-up must not remove B's entry.
TEST_F(RhythmRegistryTest, NoStartLeavesARunThatNoRouteCanStop) {
    // Trace: A ignores its flag. B, on another thread, sets A's flag and waits for it. C then
    // starts under the same key and answers 200. B answers too, with one entry and no new run yet.
    // Once A ends, exactly one more run begins, B's, whose flag is unset, and the two finished
    // bodies are A's and C's.
    runs.ignore_flags.store(true);
    registry->start(start_req("1CA6", "0103"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    runs.ignore_flags.store(false);
    auto b = std::async(std::launch::async, [&] { return registry->start(start_req("1CA6", "0103")); });
    ASSERT_TRUE(eventually([&] { return runs.call(0).stop->load(); }));
    expect_envelope(registry->start(start_req("1CA6", "0103")), 200, "Music rhythm started for device 7334_259_");
    ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    expect_envelope(b.get(), 200, "Music rhythm started for device 7334_259_");
    EXPECT_EQ(status_data()["total_devices"], 1);
    EXPECT_EQ(runs.count(), 1u) << "a run began while A still drove the keyboard";
    runs.ignoring_released.store(true);  // A ends late; its clean-up finds B's entry, not its own
    ASSERT_TRUE(eventually([&] { return finished_bodies.load() == 2 && runs.count() == 2; }));  // A and C ended
    EXPECT_FALSE(runs.call(1).stop->load()) << "the newer run was dropped while still running";
    EXPECT_EQ(status_data()["total_devices"], 1);
    EXPECT_TRUE(is_running(device_req("1CA6", "0103")));
}

// One keyboard is driven by one run, whatever name each start gives it: a start under another
// name stops the run first, and begins only once that run has really ended.
TEST_F(RhythmRegistryTest, OneRunDrivesAKeyboardWhateverItsName) {
    // A under name "a" ignores its stop. A start under "b" on the same keyboard stops A and
    // replaces its entry, while a start on 0x0104 runs at once. B's run begins only after A is
    // released, and carries the name "b".
    runs.ignore_flags.store(true);  // A overstays its stop
    registry->start(start_req("1ca6", "0103", "a"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    runs.ignore_flags.store(false);
    registry->start(start_req("1ca6", "0103", "b"));
    EXPECT_TRUE(runs.call(0).stop->load());
    EXPECT_EQ(status_data()["running_devices"], nlohmann::json::array({"7334_259_b"}));
    registry->start(start_req("1ca6", "0104", "a"));  // another keyboard goes on beside it
    ASSERT_TRUE(eventually([&] { return runs.count() == 2; }));
    EXPECT_EQ(runs.call(1).request.pid, 0x0104);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.count(), 2u) << "b began while a still drove the keyboard";
    runs.ignoring_released.store(true);
    ASSERT_TRUE(eventually([&] { return runs.count() == 3; }));
    EXPECT_EQ(runs.call(2).request.kb_name, "b");
    EXPECT_FALSE(runs.call(2).stop->load());
}

// Whichever comes first, a run's own end or a stop's request for the clearing frames, a stop
// that answers "stopped" has cleared the keyboard. Here the stop waits for the registry (held
// by a start whose launch stalls) before the run, which then ends by itself.
TEST_F(RhythmRegistryTest, AStopQueuedBeforeARunEndsByItselfClearsTheKeyboard) {
    // Trace: the 0103 run is live. A start for 0104 then stalls inside spawn, holding the
    // registry. A stop for 0103 queues behind it, and only then does the run end by itself, so its
    // clean-up queues last. Once the stall lifts, the stop must have sent the clearing frames
    // once, matching build_clear_frames.
    rhythm_test::script_keyboard(0x1CA6, 0x0103);
    std::promise<void> go_on;
    std::shared_future<void> launch_may_go_on = go_on.get_future().share();
    std::atomic_bool stall_launch{false};
    RhythmServices services = RhythmServices::defaults();
    services.run = [this](const RhythmRequest& r, RunFlag stop) { return runs.run(r, std::move(stop)); };
    services.spawn = [&](std::function<void()> body) {
        // Blocks only after stall_launch is set, so the first start launches normally.
        if (stall_launch.load()) launch_may_go_on.wait();  // under the registry
        pool.spawn(std::move(body));
    };
    services.stop_wait = std::chrono::milliseconds(1000);
    auto stalled = std::make_shared<RhythmRegistry>(services);
    stalled->start(start_req("1CA6", "0103"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));

    stall_launch.store(true);
    auto holding = std::async(std::launch::async, [&] { return stalled->start(start_req("1CA6", "0104")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopping = std::async(std::launch::async, [&] { return stalled->stop(device_req("1CA6", "0103")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop waits for the registry
    runs.call(0).stop->store(true);                                // the run ends on its own
    ASSERT_TRUE(eventually([&] { return runs.returned.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and waits for the registry too
    go_on.set_value();
    expect_envelope(holding.get(), 200, "Music rhythm started for device 7334_260_");
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    expect_envelope(stopping.get(), 200, "Music rhythm stopped for device 7334_259_");
    const auto clear_frames = service::rhythm::hid::build_clear_frames();
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), clear_frames.size()) << "the stop answered stopped and the keyboard was not cleared";
    for (std::size_t p = 0; p < written.size(); ++p) EXPECT_EQ(written[p].bytes, clear_frames[p]);
    // The leftover runs are released and stopped so the pool can finish before the test's members
    // go.
    runs.released.store(true);
    (void)stalled->stop_all();
}

// A run that never drove its keyboard (an older run overstays on it) owes the clearing frames
// its stop asked for all the same: the stop answers that the run is still stopping, and once
// the keyboard is free the frames are sent and the run leaves.
TEST_F(RhythmRegistryTest, AStopOfARunWaitingForItsKeyboardClearsItOnceTheKeyboardIsFree) {
    // A overstays its stop, so B never drives the keyboard. Stopping B answers 500 "still
    // stopping" and writes nothing yet; both keys are listed under stopping_devices. Once A ends
    // without frames, B's frames are sent, B's run never begins and every handle is closed.
    rhythm_test::script_keyboard(0x1CA6, 0x0105);
    runs.ignore_flags.store(true);  // A overstays its stop
    registry->start(start_req("1CA6", "0105", "a"));
    ASSERT_TRUE(eventually([&] { return runs.count() == 1; }));
    runs.ignore_flags.store(false);
    registry->start(start_req("1CA6", "0105", "b"));  // B waits for A to let the keyboard go
    expect_envelope(registry->stop(device_req("1CA6", "0105", "b")), 500,
                    "Music rhythm still stopping for device 7334_261_b");
    EXPECT_EQ(hid_recorder::write_count(), 0u);
    // value with an empty default, since stopping_devices may be absent from the status object.
    auto stopping = status_data().value("stopping_devices", std::vector<std::string>{});
    std::sort(stopping.begin(), stopping.end());
    EXPECT_EQ(stopping, (std::vector<std::string>{"7334_261_a", "7334_261_b"}));
    runs.ignoring_released.store(true);  // A ends, without clearing frames of its own
    ASSERT_TRUE(eventually([&] { return status_data()["total_devices"] == 0; }));
    const auto clear_frames = service::rhythm::hid::build_clear_frames();
    const auto written = hid_recorder::writes();
    ASSERT_EQ(written.size(), clear_frames.size());
    for (std::size_t p = 0; p < written.size(); ++p) EXPECT_EQ(written[p].bytes, clear_frames[p]);
    EXPECT_EQ(runs.count(), 1u) << "B began although it was stopped";
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

// Standard output into a full pipe that nobody reads: a write to it blocks until release().
class BlockedStdout {
public:
    // stdout is flushed first, so buffered text does not land in the pipe. The write end is shrunk
    // and filled while non-blocking until a write fails, then made blocking again, so the next
    // write to standard output blocks.
    BlockedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "no pipe";
        read_ = fds[0];
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while (::write(fds[1], "x", 1) == 1) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
    }
    ~BlockedStdout() { release(); }
    // Puts standard output back and reads the pipe until the blocked writes are done.
    void release() {
        // saved_ is set to -1 after the first call, so the destructor's second call does nothing.
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(std::exchange(saved_, -1));
        char chunk[4096];
        // read returns 0 only once no write end is left, so this drains the pipe until the blocked
        // writes have finished.
        while (::read(read_, chunk, sizeof chunk) > 0) {
        }
        ::close(read_);
    }

private:
    int saved_ = -1;
    int read_ = -1;
};

// A run's ending logs to standard output; a pipe that nobody reads blocks that, and status
// still answers.
TEST_F(RhythmRegistryTest, StatusAnswersWhileARunsEndingWaitsForTheConsole) {
    // The run's body is held and then run on a thread of its own after stop_all set its flag, so
    // it ends at once and its lines block on the full pipe. status must answer within two seconds
    // meanwhile.
    std::vector<std::function<void()>> held;
    RhythmServices services = RhythmServices::defaults();
    services.run = [this](const RhythmRequest& r, RunFlag stop) { return runs.run(r, std::move(stop)); };
    services.spawn = [&](std::function<void()> body) { held.push_back(std::move(body)); };
    auto waiting = std::make_shared<RhythmRegistry>(services);
    waiting->start(start_req("1CA6", "0103"));
    expect_envelope(waiting->stop_all(), 200, "Stopped all 1 music rhythm instances");
    std::optional<ApiResponse> status;
    {
        BlockedStdout blocked;
        std::thread ending([&] { held.at(0)(); });  // its clean-up line blocks
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto answer = std::async(std::launch::async, [&] { return waiting->status(); });
        // status is only stored if it answered in time; after release the future finishes anyway,
        // so the scope can end.
        if (answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready) status = answer.get();
        blocked.release();
        ending.join();
    }
    ASSERT_TRUE(status) << "status waited for the console";
    EXPECT_EQ(status->data, R"({"total_devices":0,"running_devices":[]})");
}

// Runs that last until stopped live on a pool of their own: however many there are, the
// handlers' pool keeps its threads for status and stop-all.
TEST(RhythmRegistryPools, RunsNeverHoldTheHandlersThreads) {
    // With the default spawn, runs go to a lighting pool of their own. Eight starts are made
    // through a three-thread pool, then status and stop_all through the same pool; all must answer
    // within five seconds while the eight runs still last. The handlers' pool must not grow.
    auto fake = std::make_shared<FakeRuns>();  // the runs may outlive the test on the lighting pool
    FakeRuns& runs = *fake;
    RhythmServices services = RhythmServices::defaults();
    services.run = [fake](const RhythmRequest& r, RunFlag stop) { return fake->run(r, std::move(stop)); };
    auto registry = std::make_shared<RhythmRegistry>(services);
    const std::size_t handler_threads_before = runtime::blocking_pool().thread_count();
    constexpr int kRuns = 8;
    {
        runtime::BlockingPool requests(3);
        std::vector<std::future<ApiResponse>> answers;
        const auto ask = [&](std::function<ApiResponse()> operation) {
            auto promise = std::make_shared<std::promise<ApiResponse>>();
            answers.push_back(promise->get_future());
            requests.spawn([promise, operation] { promise->set_value(operation()); });
        };
        for (int i = 0; i < kRuns; ++i) {
            // The PIDs are decimal strings read as hex: i = 0 gives "512", which parses as 0x0512,
            // so each run gets its own key.
            ask([&registry, i] { return registry->start({"1ca6", std::to_string(0x200 + i), "k", {}, {}, {}, {}}); });
        }
        ASSERT_TRUE(eventually([&] { return runs.count() == kRuns; }));
        EXPECT_LE(runtime::blocking_pool().thread_count(), handler_threads_before);
        ask([&registry] { return registry->status(); });
        ask([&registry] { return registry->stop_all(); });
        for (auto& answer : answers) ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // answers[kRuns] is the status request, since the eight starts were asked first.
        EXPECT_EQ(nlohmann::json::parse(answers[kRuns].get().data.get<std::string>())["total_devices"], kRuns);
        expect_envelope(answers[kRuns + 1].get(), 200, "Stopped all 8 music rhythm instances");
    }
    // Releases the runs, which may still be on the lighting pool after the registry is gone; the
    // shared_ptr keeps FakeRuns alive for them.
    runs.released.store(true);
}

// A keyboard slower than the audio (each report takes a while) and a capture that hands over
// many blocks at once: once a stop or a stop-all has answered, no report reaches the keyboard.
TEST(RhythmRegistryStop, NoReportFollowsTheStopAnswer) {
    // Both cases drive the real lighting run with a fake capture. Each HID write sleeps 15 ms, so
    // reports back up behind the audio. Once the stop answers, the write count taken then must not
    // change over the next 300 ms.
    struct Case {
        const char* route;
        std::function<ApiResponse(RhythmRegistry&)> stop;
        const char* msg;
    };
    const Case cases[] = {
        {"stop", [](RhythmRegistry& r) { return r.stop({"1ca6", "0103", ""}); }, "Music rhythm stopped for device 7334_259_"},
        {"stop_all", [](RhythmRegistry& r) { return r.stop_all(); }, "Stopped all 1 music rhythm instances"},
    };
    for (const Case& c : cases) {
        rhythm_test::script_keyboard(0x1CA6, 0x0103);
        // The hook slows every write, so many reports are pending when the stop arrives; it is
        // cleared again at the end of each case.
        hid_recorder::on_write([](const hid_recorder::Written&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); });
        auto audio = std::make_shared<rhythm_test::FakeAudio>();
        service::rhythm::LightingFacilities facilities;
        facilities.music.open_capture = rhythm_test::fake_capture(audio);
        runtime::BlockingPool pool;
        RhythmServices services = RhythmServices::defaults();
        services.run = [facilities](const RhythmRequest& r, RunFlag stop) {
            return service::rhythm::run_rhythm_mode(r.vid, r.pid, r.kb_name, r.mode, r.color, std::move(stop), facilities);
        };
        services.spawn = [&pool](std::function<void()> body) { pool.spawn(std::move(body)); };
        services.stop_wait = std::chrono::milliseconds(1000);
        auto registry = std::make_shared<RhythmRegistry>(services);

        registry->start({"1ca6", "0103", "", 2, {}, {}, {}});
        ASSERT_TRUE(eventually([&] { return audio->running(); }));
        std::atomic_bool pushing{true};
        std::thread capture([&] {
            const std::vector<float> burst(5120 * 20, 0.5f);  // twenty blocks: seconds of reports
            // Pushing goes on until the test clears pushing or push returns false.
            while (pushing.load() && audio->push(burst)) {
            }
        });
        // Waiting for a first write makes sure the run is sending reports before the stop, so the
        // test checks that a live stream is cut off.
        ASSERT_TRUE(eventually([] { return hid_recorder::write_count() > 0; }));
        expect_envelope(c.stop(*registry), 200, c.msg);
        const std::size_t written = hid_recorder::write_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(hid_recorder::write_count(), written) << "reports were sent after the " << c.route << " answered";
        pushing.store(false);
        capture.join();
        hid_recorder::on_write({});
    }
}

}  // namespace
