// The second SDK binding against the stand-in SDK: initialisation roads, property changes
// and release.
#include <gtest/gtest.h>

#include "service/zarn/yar_driver/device_api.h"
#include "service/zarn/yar_driver/sdk_code.h"
#include "headset/standin_state.h"

namespace {

using namespace korvelServe::service::zarn::yar_driver;
using korvel::test::standin_sdk;
using korvel::test::StandinState;
using nlohmann::json;
using Kind = DeviceApiStatus::Kind;

// Loads the SDK at the given relative path. std::get throws if loading gave an error text, so a
// test that needs a loaded API stops at once.
DeviceApi load(const std::string& relative = "zarn/yar/yar_ecd_api.dll") {
  auto loaded = DeviceApi::device_api_load(standin_sdk(relative));
  return std::move(std::get<DeviceApi>(loaded));
}

std::string hex_of(const DeviceInfoRecord& record) { return korvel::test::to_hex(record.data(), DeviceInfoRecord::kSize); }

// std::get throws when the outcome is a MissingExport, so this is only for calls whose export
// exists.
DeviceApiStatus status_of(const SdkOutcome<DeviceApiStatus>& outcome) { return std::get<DeviceApiStatus>(outcome); }

// The failure of an initialisation; none when the record is held.
std::optional<InitFailure> init_failure(DeviceApi& api) {
  // nullopt means initialisation succeeded and a record is held.
  return std::get<std::optional<InitFailure>>(api.device_api_init());
}

class DeviceApiBinding : public ::testing::Test {
 protected:
  StandinState state_{"YAR_SDK_STATE"};
};

TEST_F(DeviceApiBinding, MissingLibraryFailsToLoad) {
  // Where no library exists, the load returns the error text instead of a DeviceApi.
  const auto loaded = DeviceApi::device_api_load(standin_sdk("absent/yar_ecd_api.dll"));
  EXPECT_EQ(std::get<std::string>(loaded), "Failed to load LoadLibraryExW failed");
}

// Each failure names what the SDK could not do beside its status.
TEST_F(DeviceApiBinding, InitialisationFailuresCarryTheirStatusAndReleaseOnlyShutsDown) {
  const std::string not_started = " (the headset SDK could not start)";
  const std::string not_counted = " (the headset SDK could not count its headsets)";
  const std::string not_read = " (the headset SDK could not read the headset's record)";
  // Each case fails one step: init's result, getDeviceCount's result (0 means no headset,
  // negatives are mapped), or getDeviceInfo's result. The status comes from the result and the
  // phrase after it from the step. So init returning -2 reads DeviceNotFound followed by the
  // could-not-start phrase.
  const struct { json state; std::string text; } cases[] = {
      {{{"results", {{"init", 2}}}}, "Unknown(2)" + not_started},
      {{{"results", {{"init", -2}}}}, "DeviceNotFound" + not_started},
      {{{"results", {{"getDeviceCount", 0}}}}, "DeviceNotFound (the headset SDK finds no headset)"},
      {{{"results", {{"getDeviceCount", -3}}}}, "GetInfoFailed" + not_counted},
      {{{"results", {{"getDeviceCount", -9}}}}, "Unknown(-9)" + not_counted},
      {{{"results", {{"getDeviceInfo", 0}}}}, "GetInfoFailed" + not_read},  // no device information
      {{{"results", {{"getDeviceInfo", -1}}}}, "General" + not_read},
  };
  for (const auto& c : cases) {
    state_.write(c.state);
    // A fresh load for each case, made right after its state is written.
    auto api = load();
    const auto failure = init_failure(api);
    ASSERT_TRUE(failure) << c.state;
    EXPECT_EQ(failure->text(), c.text) << c.state;
    // After a failed init no record is held. Release still succeeds, calling unInit once and
    // releaseDeviceInfo never.
    EXPECT_EQ(api.held_record(), nullptr);
    ASSERT_TRUE(std::holds_alternative<std::monostate>(api.device_api_release()));
    EXPECT_EQ(state_.calls("unInit"), 1) << c.state;
    EXPECT_EQ(state_.calls("releaseDeviceInfo"), 0) << c.state;
  }
}

TEST_F(DeviceApiBinding, WithoutStateFileThereIsNoDevice) {
  // With no state file, initialisation finds no headset.
  state_.remove();
  auto api = load();
  EXPECT_EQ(init_failure(api)->status.kind, Kind::DeviceNotFound);
}

TEST_F(DeviceApiBinding, ReadsDeviceZeroFromThePrefilledRecordAndReleasesIt) {
  DeviceInfoRecord reported;
  // Offset 40 set to 77 shows that the held record is the reported one, not the prefill.
  reported.set_i8(40, 77);
  reported.set_i32(DeviceInfoRecord::kSdkCodeOffset, static_cast<std::int32_t>(kSdkCode));
  // Two devices are reported, but device zero's record is the one read.
  state_.write({{"device_count", 2}, {"record", hex_of(reported)}});
  auto api = load();
  ASSERT_FALSE(init_failure(api));
  ASSERT_NE(api.held_record(), nullptr);
  EXPECT_EQ(api.held_record()->i8(40), 77);

  const auto after_init = state_.seen();
  // The SDK state records the buffer it was handed before filling it, and that buffer must be the
  // prefilled record.
  EXPECT_EQ(after_init["prefill"], hex_of(DeviceInfoRecord::prefilled()));
  EXPECT_EQ(after_init["calls"].value("getDeviceInfo", 0), 1);

  // Release frees the device info once, shuts down once and drops the held record.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(api.device_api_release()));
  EXPECT_EQ(api.held_record(), nullptr);
  EXPECT_EQ(state_.calls("releaseDeviceInfo"), 1);
  EXPECT_EQ(state_.calls("unInit"), 1);
}

TEST_F(DeviceApiBinding, PropertyChangesMapTheSdkResult) {
  const struct { json results; std::string text; } cases[] = {
      {json::object(), "Success"}, {{{"setDeviceProperty", 1}}, "Success"}, {{{"setDeviceProperty", -4}}, "Unknown(-4)"},
  };
  for (const auto& c : cases) {
    state_.write({{"results", c.results}});
    auto api = load();
    ASSERT_FALSE(init_failure(api));
    // The change is written into the held record before the setter is called.
    api.held_record()->set_i8(43, 1);
    EXPECT_EQ(status_of(api.device_api_set_property(DevicePropertyGroup::Speaker)).text(), c.text) << c.results;
    EXPECT_EQ(api.held_record()->i8(43), 1);  // the record keeps what was written
    api.device_api_release();
  }
}

TEST_F(DeviceApiBinding, PropertyChangeWithoutHeldRecordIsGeneralWithoutCallingTheSdk) {
  // init fails with -1, so no record is held and the setter answers General without reaching the
  // SDK.
  state_.write({{"results", {{"init", -1}}}});
  auto api = load();
  ASSERT_TRUE(init_failure(api));
  EXPECT_EQ(status_of(api.device_api_set_property(DevicePropertyGroup::Eq)).kind, Kind::General);
  EXPECT_EQ(state_.calls("setDeviceProperty"), 0);
}

TEST_F(DeviceApiBinding, MissingExportIsReportedAndReleaseStillShutsDown) {
  state_.write(json::object());
  auto api = load("without_setDeviceProperty/zarn/yar/yar_ecd_api.dll");
  ASSERT_FALSE(init_failure(api));
  const auto outcome = api.device_api_set_property(DevicePropertyGroup::Microphone);
  // The missing export is returned as a MissingExport naming the function, not as a status.
  ASSERT_TRUE(std::holds_alternative<MissingExport>(outcome));
  EXPECT_EQ(std::get<MissingExport>(outcome).name, "setDeviceProperty");
  api.device_api_release();
  EXPECT_EQ(state_.calls("unInit"), 1);
}

}  // namespace
