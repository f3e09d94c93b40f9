// Hundreds of lighting runs started and stopped at once through the registry and the real
// lighting run, on recorded keyboards: the HID library, which is not thread-safe, must never
// be entered by two threads together, nor torn down.
#include <gtest/gtest.h>

#include <thread>

#include "handler/rhythm/rhythm_registry.h"
#include "server/blocking_pool.h"
#include "service/rhythm/lighting_run.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe;
using namespace korvelServe::handler::ryhthm;

struct Target {
    const char* vid;
    const char* pid;
    const char* name;
    std::int32_t mode;
};

// Plugged keyboards that clear on stop or not, in music and shadow mode, and one in the
// table that is not plugged (its run and its clearing frames fail to open it).
constexpr Target kTargets[] = {
    {"1ca6", "0103", "a", -1}, {"1ca6", "0103", "b", -2}, {"1ca6", "0104", "", 1},
    {"391d", "2001", "", -2},  {"391d", "2001", "c", 3},  {"1ca6", "0105", "", 1},
};

TEST(ConcurrentRuns, StartsAndStopsNeverMeetInsideTheHidLibrary) {
    hid_recorder::reset({.devices = {hid_recorder::lighting_interface(0x1CA6, 0x0103, 2),
                                     hid_recorder::lighting_interface(0x1CA6, 0x0104, 2),
                                     hid_recorder::lighting_interface(0x391D, 0x2001, 2)}});
    const std::size_t inits_before = hid_recorder::init_calls();
    {
        runtime::BlockingPool pool;
        RhythmServices services = RhythmServices::defaults();
        services.run = [facilities = rhythm_test::quiet_facilities()](const RhythmRequest& r, RunFlag stop) {
            return service::rhythm::run_rhythm_mode(r.vid, r.pid, r.kb_name, r.mode, r.color, std::move(stop), facilities);
        };
        services.spawn = [&pool](std::function<void()> body) { pool.spawn(std::move(body)); };
        services.stop_wait = std::chrono::seconds(2);
        auto registry = std::make_shared<RhythmRegistry>(services);

        constexpr int kClients = 8, kRequestsEach = 40;
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&, client] {
                for (int i = 0; i < kRequestsEach; ++i) {
                    const Target& k = kTargets[(client + i) % std::size(kTargets)];
                    switch ((client * kRequestsEach + i) % 10) {
                        case 0: (void)registry->stop_all(); break;
                        case 1: (void)registry->status(); break;
                        case 2: case 3: case 4: (void)registry->stop({k.vid, k.pid, k.name}); break;
                        default: (void)registry->start({k.vid, k.pid, k.name, k.mode, {}, {}, {}}); break;
                    }
                }
            });
        }
        for (std::thread& client : clients) client.join();
        (void)registry->stop_all();
    }  // the pool waits for every run and clean-up
    EXPECT_EQ(hid_recorder::overlapping_calls(), 0u);
    EXPECT_LE(hid_recorder::init_calls() - inits_before, 1u) << "the library is initialised once";
    EXPECT_EQ(hid_recorder::exit_calls(), 0u);
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
    EXPECT_GT(hid_recorder::write_count(), 0u);
}

}  // namespace
