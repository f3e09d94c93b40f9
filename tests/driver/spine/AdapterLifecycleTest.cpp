#include "SpineFixture.h"

namespace spine_test {
namespace {

using Lifecycle = SpineTest;

TEST_F(Lifecycle, StartNamesEnginesPerTerminalKindAndDirectionThenStartsTheHal) {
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
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 40}, {.type = 1, .terminalTypeIndex = 20}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_TRUE(HasEvent("engine:name:StreamOut00"));
  EXPECT_TRUE(HasEvent("engine:name:RecIn00"));
}

TEST_F(Lifecycle, AsioInterfaceIsEnabledOnlyWhenAnEngineOffersIt) {
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 2}, {.type = 1, .terminalTypeIndex = 7, .asio = true}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_TRUE(Extension()->AsioEnabled);
  EXPECT_TRUE(Extension()->EnumEnabled);
}

TEST_F(Lifecycle, HalWithoutEnginesInstallsOnlyTheTopology) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_TRUE(HasEvent("topology:init"));
  EXPECT_TRUE(HasEvent("hal:start"));
  EXPECT_FALSE(Extension()->AsioEnabled);
  EXPECT_TRUE(Extension()->EnumEnabled);
}

TEST_F(Lifecycle, WithoutAHalForTheDeviceStartFailsAndRequestsGoToPortCls) {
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
  platform::SetPortClsVersion(10);
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(HasEvent("hal:probe"));
  EXPECT_TRUE(model->Log().empty()) << "the device was never asked";
}

TEST_F(Lifecycle, FailedProbeLeavesNoHalAndRemovalStillCompletes) {
  HalConfig().probeStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
  EXPECT_EQ(Start(), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(Extension()->Hal, nullptr);
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_FALSE(HasEvent("hal:stop")) << "a HAL that never started is not stopped";
}

TEST_F(Lifecycle, RemovalDisablesInterfacesStopsTheHalAndUnregistersEveryEngine) {
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 2, .asio = true}, {.type = 1, .terminalTypeIndex = 7}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  AdapterExtension* extension = Extension();
  bool interfacesOnAtStop = true;
  OnHalStop() = [&] { interfacesOnAtStop = extension->AsioEnabled || extension->EnumEnabled; };
  Events().clear();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_FALSE(interfacesOnAtStop) << "removal disables both interfaces before the HAL stops";
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:stop", "engine:unregister:HPOut00",
                                                "engine:unregister:MicIn00", "hal:destroyed"}));
}

TEST_F(Lifecycle, SurpriseRemovalStopsAndUnregistersThenDisablesInterfacesKeepingTheirNames) {
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 2, .asio = true}};
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  AdapterExtension* extension = Extension();
  bool interfacesOnAtStop = false;
  OnHalStop() = [&] { interfacesOnAtStop = extension->AsioEnabled && extension->EnumEnabled; };
  Events().clear();
  model->Unplug();
  EXPECT_EQ(pnp->SurpriseRemoveDevice(), STATUS_SUCCESS);
  EXPECT_TRUE(interfacesOnAtStop) << "surprise removal disables the interfaces only after PortCls";
  OnHalStop() = nullptr;
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:stop", "engine:unregister:HPOut00"}));
  EXPECT_FALSE(Extension()->AsioEnabled);
  EXPECT_FALSE(Extension()->EnumEnabled);
  EXPECT_TRUE(Extension()->AsioRegistered) << "link names stay for the removal";
  EXPECT_TRUE(Extension()->EnumRegistered);
  Events().clear();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:stop", "engine:unregister:HPOut00", "hal:destroyed"}));
}

TEST_F(Lifecycle, FailedUnregistrationSkipsTheRemainingEnginesButRemovalCompletes) {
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
