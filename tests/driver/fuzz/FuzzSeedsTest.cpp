// The seeds the fuzzers get from the HAL factory tables, run as the fuzzer runs an input (encoded,
// decoded, plugged in and started through Plug and Play with the shipped factory): each reaches
// the HAL class it was made for, and every class a row of the tables names has one.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DeviceFuzzInput.h"
#include "FirstBuildOnly.h"
#include "HalSeeds.h"
#include "devices/UsbDeviceModel.h"
#include "factory/UsbHalFactory.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"
#include "usb/USBDev.h"

namespace {

const char* g_chosen = nullptr;

NTSTATUS CreateNotingTheClass(PUNKNOWN* hal, PUNKNOWN adapter, USHORT vendorId, USHORT productId) {
  const NTSTATUS status = UsbHalFactoryCreate(hal, adapter, vendorId, productId);
  g_chosen = AdapterHalClassName(adapter);
  return status;
}

// The class the factory gives the device the fuzzer makes of the input; empty for none.
std::string ChosenClass(const std::vector<uint8_t>& input) {
  const fuzz::DeviceFuzzInput decoded = fuzz::DecodeFuzzInput(input.data(), input.size());
  testbed::UsbDeviceModel model(decoded.device);
  g_chosen = nullptr;
  CUSBDev::SetHalCreator(CreateNotingTheClass, nullptr);
  PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
  {
    testbed::PnpManager pnp(testbed::BuildDriverEntry());
    if (NT_SUCCESS(pnp.LoadDriver()) && NT_SUCCESS(pnp.AddDevice(pdo))) {
      pnp.StartDevice();
      pnp.RemoveDevice();
    }
    pnp.UnloadDriver();
  }
  platform::usb::Remove(pdo);
  CUSBDev::SetHalCreator(nullptr, nullptr);
  return g_chosen != nullptr ? g_chosen : "";
}

std::vector<testbed::DeviceFile> Examples() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(KORVEL_TESTBED_DEVICES))
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<testbed::DeviceFile> examples;
  for (const auto& path : paths) {
    const testbed::DeviceFileResult loaded = testbed::LoadDeviceFile(path.string());
    EXPECT_TRUE(loaded.file) << path << ": " << loaded.error;
    if (loaded.file) examples.push_back(*loaded.file);
  }
  return examples;
}

// Named by a table the second build's decision reads only for a chip that names its family in
// register 0x1A, and no row of its family table names one yet.
const std::set<UsbHalKind> kNamedButNotChosen[] = {
    {},
    {UsbHalKind::HalCalvane093V1, UsbHalKind::HalJVR093V1WQK},
};

TEST(FuzzSeeds, EveryHalClassTheTablesNameHasASeedThatReachesIt) {
  const std::vector<fuzz::HalSeed> seeds = fuzz::HalSeeds(Examples());
  std::set<UsbHalKind> seeded;
  for (const fuzz::HalSeed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(ChosenClass(fuzz::EncodeFuzzInput(seed.device)), UsbHalKindName(seed.hal));
    seeded.insert(seed.hal);
  }
  const std::set<UsbHalKind>& unreachable = kNamedButNotChosen[IsSecondBuild() ? 1 : 0];
  for (const UsbHalKind hal : fuzz::NamedHalClasses()) {
    EXPECT_NE(seeded.count(hal) + unreachable.count(hal), 0u) << UsbHalKindName(hal) << " has no seed";
    EXPECT_EQ(seeded.count(hal) * unreachable.count(hal), 0u) << UsbHalKindName(hal) << " is reached after all";
  }
}

}  // namespace
