/*
 * Drives the adapter through start, removal and surprise removal with a configurable fake HAL.
 * Tests assert on the order of entries in the shared event log and on the adapter extension's
 * interface flags. Start is expected to probe the HAL, initialize the topology, then name and
 * update each engine before the HAL starts. The enum interface is enabled whenever start succeeds,
 * and the ASIO interface only under the conditions the parameterized cases fix. Removal paths are
 * checked for the order in which the HAL is stopped, engines are unregistered and interfaces are
 * disabled, including when a step fails.
 */
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "SpineFixture.h"

namespace spine_test {
namespace {

using Lifecycle = SpineTest;

TEST_F(Lifecycle, StartNamesEnginesPerTerminalKindAndDirectionThenStartsTheHal) {
  // Names count up per prefix: two type-0 engines with terminal index 1 become SPKOut00 and
  // SPKOut01, and the type-1 engine with index 7 becomes MicIn00.
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 1}, {.type = 0, .terminalTypeIndex = 1},
                         {.type = 1, .terminalTypeIndex = 7}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  for (const char* name : {"SPKOut00", "SPKOut01", "MicIn00"}) {
    const std::string named = std::string("engine:name:") + name;
    const std::string updated = std::string("engine:update:") + name;
    ASSERT_GE(EventIndex(named), 0) << name;
    EXPECT_GT(EventIndex(named), EventIndex("topology:init"));
    EXPECT_LT(EventIndex(named), EventIndex(updated));
    EXPECT_LT(EventIndex(updated), EventIndex("hal:start"));
  }
  EXPECT_LT(EventIndex("hal:probe"), EventIndex("topology:init"));
  ASSERT_NE(Adapter(), nullptr);
  EXPECT_STREQ(Adapter()->GetHalClassName(), "CTestHal");
  EXPECT_TRUE(Extension()->EnumEnabled);
  EXPECT_FALSE(Extension()->AsioEnabled) << "no engine offers ASIO";
}

TEST_F(Lifecycle, UnknownTerminalTypeIndexNamesTheEngineAsAStream) {
  // The fallback prefix depends on direction: a type-0 engine becomes StreamOut and a type-1
  // engine becomes RecIn.
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 40}, {.type = 1, .terminalTypeIndex = 20}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_TRUE(HasEvent("engine:name:StreamOut00"));
  EXPECT_TRUE(HasEvent("engine:name:RecIn00"));
}

// The ASIO interface is enabled only when an engine flagged for ASIO plays channels of a sample
// type ASIO has: a session needs an output, and a flag on capture alone (as every plain UAC2
// capture engine carries) offers no ASIO, as a plain UAC1 headset's engines, flagged nowhere, do.
struct AsioOfferCase {
  const char* what;
  std::vector<FakeEngineConfig> engines;
  bool enabled;
};

// Makes gtest print a case by its description instead of its raw bytes.
void PrintTo(const AsioOfferCase& c, std::ostream* out) { *out << c.what; }

class AsioOffer : public SpineTest, public ::testing::WithParamInterface<AsioOfferCase> {};

TEST_P(AsioOffer, TheInterfaceIsEnabledOnlyWithAnOutputOfAnAsioSampleType) {
  HalConfig().engines = GetParam().engines;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(bool(Extension()->AsioEnabled), GetParam().enabled);
  EXPECT_TRUE(Extension()->EnumEnabled);
}

INSTANTIATE_TEST_SUITE_P(
    , AsioOffer,
    ::testing::Values(
        AsioOfferCase{"flagged render of 16 bits",
                      {{.type = 0, .terminalTypeIndex = 2, .asio = true, .formats = {FakePcm(2, 16)}},
                       {.type = 1, .terminalTypeIndex = 7, .asio = true, .formats = {FakePcm(1, 16)}}},
                      true},
        AsioOfferCase{"flagged capture alone",
                      {{.type = 0, .terminalTypeIndex = 2, .formats = {FakePcm(2, 16)}},
                       {.type = 1, .terminalTypeIndex = 7, .asio = true, .formats = {FakePcm(1, 16)}}},
                      false},
        AsioOfferCase{"flagged render of 8 bits only",
                      {{.type = 0, .terminalTypeIndex = 2, .asio = true, .formats = {FakePcm(2, 8)}},
                       {.type = 1, .terminalTypeIndex = 7, .asio = true, .formats = {FakePcm(1, 16)}}},
                      false},
        AsioOfferCase{"flagged render without formats", {{.type = 0, .terminalTypeIndex = 2, .asio = true}}, false}),
    [](const ::testing::TestParamInfo<AsioOfferCase>& info) {
      std::string name = info.param.what;
      // gtest test names allow only letters, digits and underscores, so every other character in
      // the description becomes '_'.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(Lifecycle, HalWithoutEnginesInstallsOnlyTheTopology) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_TRUE(HasEvent("topology:init"));
  EXPECT_TRUE(HasEvent("hal:start"));
  EXPECT_FALSE(Extension()->AsioEnabled);
  EXPECT_TRUE(Extension()->EnumEnabled);
}

TEST_F(Lifecycle, WithoutAHalForTheDeviceStartFailsAndRequestsGoToPortCls) {
  // With no HAL creator, Start fails and the enum interface stays off. A request to the ASIO path
  // then gets a status other than STATUS_UNSUCCESSFUL, and removal still succeeds.
  CUSBDev::SetHalCreator(nullptr, nullptr);
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Extension()->Hal, nullptr);
  EXPECT_FALSE(Extension()->EnumEnabled);
  testbed::RequestResult result{};
  PFILE_OBJECT file = pnp->Open(u"\\AbASIOPrivateInterface", &result);
  EXPECT_NE(result.status, STATUS_UNSUCCESSFUL) << "the adapter object is not asked without a started HAL";
  if (file != nullptr) pnp->Close(file);
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
}

TEST_F(Lifecycle, OldPortClsFailsStartBeforeAnyObjectIsCreated) {
  // With this PortCls version, Start fails before the HAL is probed and before the device model
  // logs anything.
  platform::SetPortClsVersion(10);
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(HasEvent("hal:probe"));
  EXPECT_TRUE(model->Log().empty()) << "the device was never asked";
}

TEST_F(Lifecycle, FailedProbeLeavesNoHalAndRemovalStillCompletes) {
  // The probe's own status is what Start returns, and no HAL is kept.
  HalConfig().probeStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
  EXPECT_EQ(Start(), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(Extension()->Hal, nullptr);
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_FALSE(HasEvent("hal:stop")) << "a HAL that never started is not stopped";
}

TEST_F(Lifecycle, RemovalDisablesInterfacesStopsTheHalAndUnregistersEveryEngine) {
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 2, .asio = true, .formats = {FakePcm(2, 16)}},
                         {.type = 1, .terminalTypeIndex = 7}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  AdapterExtension* extension = Extension();
  bool interfacesOnAtStop = true;
  // The hook runs when the HAL stops, so it captures the interface flags at that moment.
  OnHalStop() = [&] { interfacesOnAtStop = extension->AsioEnabled || extension->EnumEnabled; };
  Events().clear();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_FALSE(interfacesOnAtStop) << "removal disables both interfaces before the HAL stops";
  // Engines are unregistered in the order they were configured, between the HAL stop and its
  // destruction; a type-0 engine with index 2 is named HPOut.
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:stop", "engine:unregister:HPOut00",
                                                "engine:unregister:MicIn00", "hal:destroyed"}));
}

TEST_F(Lifecycle, SurpriseRemovalStopsAndUnregistersThenDisablesInterfacesKeepingTheirNames) {
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 2, .asio = true, .formats = {FakePcm(2, 16)}}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  AdapterExtension* extension = Extension();
  bool interfacesOnAtStop = false;
  OnHalStop() = [&] { interfacesOnAtStop = extension->AsioEnabled && extension->EnumEnabled; };
  Events().clear();
  model->Unplug();
  EXPECT_EQ(pnp->SurpriseRemoveDevice(), STATUS_SUCCESS);
  EXPECT_TRUE(interfacesOnAtStop) << "surprise removal disables the interfaces only after PortCls";
  // The hook is cleared so that the stop during the later Remove does not overwrite the flag
  // again.
  OnHalStop() = nullptr;
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:stop", "engine:unregister:HPOut00"}));
  EXPECT_FALSE(Extension()->AsioEnabled);
  EXPECT_FALSE(Extension()->EnumEnabled);
  EXPECT_TRUE(Extension()->AsioRegistered) << "link names stay for the removal";
  EXPECT_TRUE(Extension()->EnumRegistered);
  Events().clear();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  // The Remove that follows a surprise removal stops the HAL and unregisters the engine a second
  // time before destroying the HAL.
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:stop", "engine:unregister:HPOut00", "hal:destroyed"}));
}

TEST_F(Lifecycle, FailedUnregistrationSkipsTheRemainingEnginesButRemovalCompletes) {
  // The first engine fails to unregister, so the second is never attempted, and Remove still
  // returns success.
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 1, .unregisterStatus = STATUS_UNSUCCESSFUL},
                         {.type = 0, .terminalTypeIndex = 1}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  Events().clear();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_TRUE(HasEvent("engine:unregister:SPKOut00"));
  EXPECT_FALSE(HasEvent("engine:unregister:SPKOut01"));
}

}  // namespace
}  // namespace spine_test
