// Real lighting runs on recorded keyboards, some of which stop taking reports: their writes
// block until the test lets them go. No route may wait for such a write beyond a stop's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "handler/rhythm/rhythm_registry.h"
#include "server/blocking_pool.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe;
using namespace korvelServe::handler::ryhthm;
using rhythm_test::eventually;
using nlohmann::json;

constexpr auto kStopWait = std::chrono::milliseconds(400);
// Far longer than any answer takes that does not wait for the held write.
constexpr auto kPrompt = std::chrono::seconds(3);

const hid_recorder::Device kStuck = rhythm_test::lighting_device(0x1CA6, 0x0103);
const hid_recorder::Device kAlsoStuck = rhythm_test::lighting_device(0x1CA6, 0x0104);
const hid_recorder::Device kThirdStuck = rhythm_test::lighting_device(0x1CA6, 0x0105);
const hid_recorder::Device kHealthy = rhythm_test::lighting_device(0x391D, 0x2002);  // in shadow mode

std::string hex(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// The stuck keyboards run music mode in automatic style, which writes start frames first;
// the healthy one runs shadow mode, which writes at once and on and on.
StartRhythmReq start_req(const hid_recorder::Device& keyboard) {
    return {hex(keyboard.vid), hex(keyboard.pid), "", keyboard.path == kHealthy.path ? -2 : -1, {}, {}, {}};
}

RhythmDeviceReq device_req(const hid_recorder::Device& keyboard) { return {hex(keyboard.vid), hex(keyboard.pid), ""}; }

std::string key_of(const hid_recorder::Device& keyboard) { return rhythm_device_id(keyboard.vid, keyboard.pid, ""); }

json data_of(const ApiResponse& answer) { return json::parse(answer.data.get<std::string>()); }

class BlockedKeyboardTest : public testing::Test {
protected:
    BlockedKeyboardTest() {
        hid_recorder::reset({.devices = {kStuck, kAlsoStuck, kThirdStuck, kHealthy}});
        held.emplace(std::vector<std::string>{kStuck.path, kAlsoStuck.path, kThirdStuck.path});
        RhythmServices services = RhythmServices::defaults();
        services.run = [facilities = rhythm_test::quiet_facilities()](const RhythmRequest& r, RunFlag stop) {
            return service::rhythm::run_rhythm_mode(r.vid, r.pid, r.kb_name, r.mode, r.color, std::move(stop), facilities);
        };
        services.spawn = [this](std::function<void()> body) { runs.spawn(std::move(body)); };
        services.stop_wait = kStopWait;
        registry = std::make_shared<RhythmRegistry>(services);
    }
    ~BlockedKeyboardTest() override {
        hid_recorder::release_writes();
        (void)registry->stop_all();
    }

    // The operation on a thread of its own, as a handler runs; none when it has not answered
    // by the deadline.
    std::optional<ApiResponse> answer(std::function<ApiResponse()> operation,
                                      std::chrono::milliseconds deadline = kPrompt) {
        auto promise = std::make_shared<std::promise<ApiResponse>>();
        std::future<ApiResponse> answered = promise->get_future();
        requests.spawn([promise, operation = std::move(operation)] { promise->set_value(operation()); });
        if (answered.wait_for(deadline) != std::future_status::ready) return std::nullopt;
        return answered.get();
    }
    // Null, and a failure, when status did not answer promptly.
    json status() {
        const auto answered = answer([this] { return registry->status(); });
        if (!answered) ADD_FAILURE() << "status waited for the blocked write";
        return answered ? data_of(*answered) : json();
    }
    void start_held(const std::vector<hid_recorder::Device>& keyboards) {
        for (const auto& keyboard : keyboards) registry->start(start_req(keyboard));
        ASSERT_TRUE(eventually([&] { return hid_recorder::held_writes() == keyboards.size(); }));
    }

    std::optional<rhythm_test::HeldWrites> held;
    std::shared_ptr<RhythmRegistry> registry;
    runtime::BlockingPool runs;
    runtime::BlockingPool requests;  // gone first: its requests end while the registry is there
};

// Only the first stop waits its bound: a run past it is answered at once, so stops repeated
// against a stuck keyboard never hold the pool's threads.
TEST_F(BlockedKeyboardTest, AStopAnswersWithinItsBoundAndTheRunStaysListedAsStopping) {
    ASSERT_NO_FATAL_FAILURE(start_held({kStuck}));
    const std::string key = key_of(kStuck);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto begun = std::chrono::steady_clock::now();
        const auto stopped = answer([&] { return registry->stop(device_req(kStuck)); }, kStopWait + kPrompt);
        const auto took = std::chrono::steady_clock::now() - begun;
        ASSERT_TRUE(stopped) << "the stop waited for the blocked write";
        if (attempt == 0) EXPECT_GE(took, kStopWait) << "the first stop did not wait for the run";
        else EXPECT_LT(took, kStopWait / 2) << "a stop of a run past its bound waited the bound again";
        EXPECT_EQ(stopped->code, 500);
        EXPECT_EQ(stopped->msg, "Music rhythm still stopping for device " + key);
        EXPECT_EQ(status(), json::parse(R"({"total_devices":1,"running_devices":[],"stopping_devices":[")" + key + "\"]}"));
        const auto device = answer([&] { return registry->device_status(device_req(kStuck)); });
        ASSERT_TRUE(device);
        EXPECT_EQ(data_of(*device), json::parse(R"({"device_id":")" + key + R"(","is_running":false,"is_stopping":true})"));
    }
    const auto begun = std::chrono::steady_clock::now();
    const auto all = answer([&] { return registry->stop_all(); }, kStopWait + kPrompt);
    ASSERT_TRUE(all);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kStopWait / 2) << "stop_all waited the bound again";
    EXPECT_EQ(all->msg, "Stopped 0 of 1 music rhythm instances; still stopping: " + key);
    hid_recorder::release_writes();
    ASSERT_TRUE(eventually([&] { return status() == json::parse(R"({"total_devices":0,"running_devices":[]})"); },
                           std::chrono::seconds(20)));
    // The keyboard is cleared once its run has ended, not beside it.
    const auto written = hid_recorder::writes();
    const auto clear_frames = service::rhythm::hid::build_clear_frames();
    ASSERT_GE(written.size(), clear_frames.size());
    for (std::size_t p = 0; p < clear_frames.size(); ++p) {
        EXPECT_EQ(written[written.size() - clear_frames.size() + p].bytes, clear_frames[p]);
    }
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

TEST_F(BlockedKeyboardTest, RoutesAndOtherKeyboardsGoOnWhileAWriteIsBlocked) {
    ASSERT_NO_FATAL_FAILURE(start_held({kStuck}));
    auto promise = std::make_shared<std::promise<ApiResponse>>();
    std::future<ApiResponse> stopping = promise->get_future();
    requests.spawn([this, promise] { promise->set_value(registry->stop(device_req(kStuck))); });
    const auto started = answer([&] { return registry->start(start_req(kHealthy)); });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->code, 200);
    EXPECT_TRUE(eventually([&] { return rhythm_test::writes_to(kHealthy.path) > 0; }, kPrompt))
        << "the other keyboard waited for the blocked write";
    ASSERT_EQ(stopping.wait_for(kStopWait + kPrompt), std::future_status::ready);
    EXPECT_EQ(stopping.get().code, 500);
    EXPECT_EQ(status()["running_devices"], json::array({key_of(kHealthy)}));
    const auto healthy_stopped = answer([&] { return registry->stop(device_req(kHealthy)); }, kStopWait + kPrompt);
    ASSERT_TRUE(healthy_stopped);
    EXPECT_EQ(healthy_stopped->msg, "Music rhythm stopped for device " + key_of(kHealthy));
}

// The runs end side by side: the answer comes after about one bound, however many overstay,
// and names those that did.
TEST_F(BlockedKeyboardTest, StopAllWaitsForItsRunsTogetherAndNamesThoseStillStopping) {
    ASSERT_NO_FATAL_FAILURE(start_held({kStuck, kAlsoStuck, kThirdStuck}));
    registry->start(start_req(kHealthy));
    ASSERT_TRUE(eventually([&] { return rhythm_test::writes_to(kHealthy.path) > 0; }));
    const auto begun = std::chrono::steady_clock::now();
    const auto stopped = answer([&] { return registry->stop_all(); }, 3 * kStopWait + kPrompt);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(stopped);
    EXPECT_LT(took, 2 * kStopWait) << "the runs were waited for one after another";
    const std::vector<std::string> stuck_keys{key_of(kStuck), key_of(kAlsoStuck), key_of(kThirdStuck)};
    EXPECT_EQ(stopped->code, 500);
    EXPECT_EQ(stopped->msg, "Stopped 1 of 4 music rhythm instances; still stopping: " + stuck_keys[0] + ", " +
                                stuck_keys[1] + ", " + stuck_keys[2]);
    EXPECT_EQ(data_of(*stopped), json({{"stopping_devices", stuck_keys}}));
    const json listed = status();
    EXPECT_EQ(listed["total_devices"], 3);
    EXPECT_EQ(listed["running_devices"], json::array());
    auto stopping = listed.value("stopping_devices", std::vector<std::string>{});
    std::sort(stopping.begin(), stopping.end());
    EXPECT_EQ(stopping, stuck_keys);
}

}  // namespace
