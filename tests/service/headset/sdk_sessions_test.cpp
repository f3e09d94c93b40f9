// Per-headset sessions of the effects SDK and the endpoint lookup.
#include <gtest/gtest.h>

#include "service/ab/ab_vlor/sdk_sessions.h"
#include "headset/standin_state.h"

namespace {

using namespace korvelServe::service::ab::ab_vlor;
using korvel::test::standin_sdk;
using korvel::test::StandinState;
using nlohmann::json;

json endpoint_with(json instance, json vid, json pid) {
  json properties = json::object();
  if (!instance.is_null()) properties["InstanceID"] = instance;
  if (!vid.is_null()) properties["USBVendorID"] = vid;
  if (!pid.is_null()) properties["USBProductID"] = pid;
  return {{"properties", properties}};
}

class SdkSessions : public ::testing::Test {
 protected:
  StandinState state_{"ABVLOR_SDK_STATE"};
  SdkRegistry registry_{standin_sdk("ab/AbVlorSDK.dll")};
};

// Two opens of the same headset each enter AbVlorInit, yet neither counts an AbVlorDeinit, and the
// key "1_2" then resolves to one session holding the single written endpoint.
TEST_F(SdkSessions, EveryOpenLoadsAndInitialisesAgainAndReplacesTheSession) {
  state_.write({{"endpoints", {endpoint_with("x.0.0.0.00000000", 1, 2)}}});
  EXPECT_EQ(registry_.open_sdk_session(1, 2), std::nullopt);
  EXPECT_EQ(registry_.open_sdk_session(1, 2), std::nullopt);
  EXPECT_EQ(state_.calls("AbVlorInit"), 2);
  EXPECT_EQ(state_.calls("AbVlorDeinit"), 0);
  {
    // The lease is held only inside this block, so it is gone before the later lookup runs.
    const auto lease = registry_.lookup("1_2");
    ASSERT_NE(lease.session(), nullptr);
    EXPECT_EQ(lease.session()->endpoints.size(), 1u);
  }
  // "0_0" was never opened, so the lookup finds no session.
  EXPECT_EQ(registry_.lookup("0_0").session(), nullptr);
}

TEST_F(SdkSessions, FailedOpensReportTheirCause) {
  // Each case gives the SDK state, the library path, the expected error text and the expected
  // AbVlorDeinit count: 0 where loading or AbVlorInit failed, 1 where AbVlorInit had succeeded and
  // the endpoint read failed after it.
  const struct { json state; std::string library; std::string text; int deinits; } cases[] = {
      {{{"endpoints", {json::object()}}, {"results", {{"AbVlorInit", 4}}}}, "ab/AbVlorSDK.dll",
       "VlorSDK 初始化失败: Device error", 0},
      {{{"endpoints", json::array()}}, "ab/AbVlorSDK.dll", "Failed to get audio endpoints: the SDK gave no value", 1},
      {{{"endpoints", json::array()}, {"results", {{"AbGetAudioEndpoint", 0}}}}, "ab/AbVlorSDK.dll",
       "Failed to get audio endpoints: the SDK gave no value", 1},
      {{{"endpoints", std::vector<json>(kMaxBlobElements + 1, json::object())}}, "ab/AbVlorSDK.dll",
       "Failed to get audio endpoints: the SDK gave more than the service takes", 1},
      {{{"endpoints", {json::object()}}, {"results", {{"AbGetAudioEndpoint", 9}}}}, "ab/AbVlorSDK.dll",
       "Failed to get audio endpoints: Unknown error", 1},
      {{{"endpoints", {json::object()}}}, "without_AbFreeData/ab/AbVlorSDK.dll",
       "VlorSDK 初始化失败: Failed to load " + standin_sdk("without_AbFreeData/ab/AbVlorSDK.dll") +
           ": GetProcAddress failed", 0},
      {{{"endpoints", {json::object()}}}, "absent/AbVlorSDK.dll",
       "VlorSDK 初始化失败: Failed to load " + standin_sdk("absent/AbVlorSDK.dll") + ": LoadLibraryExW failed", 0},
  };
  for (const auto& c : cases) {
    state_.write(c.state);
    // A fresh registry per case, so no case sees a session another case opened.
    SdkRegistry registry(standin_sdk(c.library));
    EXPECT_EQ(registry.open_sdk_session(0, 0), c.text);
    EXPECT_EQ(state_.calls("AbVlorDeinit"), c.deinits) << c.text;
    EXPECT_EQ(registry.lookup("0_0").session(), nullptr) << c.text;
  }
}

// A failed second open of the same key leaves the session from the first open in place.
TEST_F(SdkSessions, FailedOpenKeepsTheEarlierSession) {
  state_.write({{"endpoints", {json::object()}}});
  ASSERT_EQ(registry_.open_sdk_session(0, 0), std::nullopt);
  state_.write({{"endpoints", {json::object()}}, {"results", {{"AbVlorInit", 5}}}});
  EXPECT_EQ(registry_.open_sdk_session(0, 0), "VlorSDK 初始化失败: Parameter error");
  EXPECT_NE(registry_.lookup("0_0").session(), nullptr);
}

TEST_F(SdkSessions, DestroyDeinitialisesEverySessionAndEmptiesTheRegistry) {
  state_.write({{"endpoints", {json::object()}}});
  // Called once before any open to show destroy_all on an empty registry does nothing that fails.
  registry_.destroy_all();  // an empty registry is fine
  ASSERT_EQ(registry_.open_sdk_session(1, 2), std::nullopt);
  ASSERT_EQ(registry_.open_sdk_session(3, 4), std::nullopt);
  registry_.destroy_all();
  EXPECT_EQ(state_.calls("AbVlorDeinit"), 2);
  EXPECT_EQ(registry_.lookup("1_2").session(), nullptr);
  EXPECT_EQ(registry_.lookup("3_4").session(), nullptr);
}

// Opens kMaxSessions + 10 headsets with pids 1 to that number; the oldest (pid 1) is gone, the
// newest is kept, and destroy_all then counts exactly kMaxSessions deinits, not the number opened.
TEST_F(SdkSessions, TheRegistryKeepsItsBoundOfSessionsTheLatestOpened) {
  state_.write({{"endpoints", {json::object()}}});
  const int opened = static_cast<int>(SdkRegistry::kMaxSessions) + 10;
  for (int pid = 1; pid <= opened; ++pid) ASSERT_EQ(registry_.open_sdk_session(1, pid), std::nullopt) << pid;
  EXPECT_EQ(registry_.lookup(headset_key(1, 1)).session(), nullptr);
  EXPECT_NE(registry_.lookup(headset_key(1, opened)).session(), nullptr);
  registry_.destroy_all();
  EXPECT_EQ(state_.calls("AbVlorDeinit"), static_cast<int>(SdkRegistry::kMaxSessions));
}

TEST_F(SdkSessions, HeadsetKeysAreSignedDecimalPairs) {
  EXPECT_EQ(headset_key(1234, 4285), "1234_4285");
  EXPECT_EQ(headset_key(0, 0), "0_0");
  // A negative id keeps its minus sign, so -1 and 7 give "-1_7".
  EXPECT_EQ(headset_key(-1, 7), "-1_7");
}

// A value that cannot be read matches no request, not even one that gives what an unread value
// reads as (-1); a lookup that finds nothing names the first failed read it had to test.
TEST_F(SdkSessions, EndpointLookupTestsGivenIdsAndTheKindsFragment) {
  // Five endpoints; in these cases the first byte of a found endpoint equals its 1-based place in
  // this list: mic 1, spk 2, other 3, third 4, and the fifth has no InstanceID.
  state_.write({{"endpoints",
                 {endpoint_with("mic.0.0.1.00000000", 1, 2), endpoint_with("spk.0.0.0.00000000", 1, 2),
                  endpoint_with("other.0.0.0.00000000", 9, 2), endpoint_with("third.0.0.2.00000000", nullptr, 2),
                  endpoint_with(nullptr, 7, 7)}}});
  ASSERT_EQ(registry_.open_sdk_session(0, 0), std::nullopt);
  const auto lease = registry_.lookup("0_0");
  const auto& session = *lease.session();
  const std::string vid_unread = "Failed to read USBVendorID: Property error";
  // Example: vid 1, pid 2, kind 1 skips mic and finds spk (2); with vid not given and kind 3, the
  // unreadable vendor ID of third is never tested, so third (4) is found; giving -1 for it finds
  // nothing and names the failed read.
  const struct { std::optional<std::int32_t> vid, pid; std::uint8_t kind; int endpoint; std::string unread; } cases[] = {
      {1, 2, 1, 2, ""},
      {9, 2, 1, 3, ""},
      {std::nullopt, std::nullopt, 1, 2, ""},
      {1, 2, 2, 1, ""},
      {5, 2, 1, 0, vid_unread},
      {1, 3, 1, 0, vid_unread},
      {1, 2, 4, 0, ""},  // no kind 4: nothing to test
      {std::nullopt, 2, 3, 4, ""},
      {-1, 2, 3, 0, vid_unread},
      {1, 2, 3, 0, vid_unread},
      {std::nullopt, 7, 1, 0, "Failed to read InstanceID: Property error"},
  };
  for (const auto& c : cases) {
    const auto found = find_endpoint(session.library, session.endpoints, c.vid, c.pid, c.kind);
    // Labels a failing case; an id that is not given prints as -99.
    const auto what = std::to_string(c.vid.value_or(-99)) + "/" + std::to_string(c.pid.value_or(-99)) + " kind " +
                      std::to_string(c.kind);
    // 0 stands for no endpoint found.
    EXPECT_EQ(found.endpoint ? static_cast<int>(found.endpoint->bytes[0]) : 0, c.endpoint) << what;
    EXPECT_EQ(found.unread.text(), c.unread) << what;
  }
}

}  // namespace
