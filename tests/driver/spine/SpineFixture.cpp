/*
 * Builds and tears down the environment every spine test starts from: a virtual headset from an
 * example device file, plugged onto the test USB bus and driven through a PnP manager, with the
 * adapter made to create CTestHal. SetUp clears the shared fake state, installs the fake HAL and
 * miniport creators and keeps the previous creators. Tests then call Plug, LoadAndAdd or Start in
 * that order, each step doing the earlier ones if needed. TearDown removes and unloads whatever is
 * still present, unplugs the device and puts the creators back.
 */
#include "SpineFixture.h"

#include "ExampleDeviceFiles.h"

namespace spine_test {

testbed::DeviceFile ExampleHeadset(const char* file) {
  auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(file));
  // Reports a non-fatal failure with the loader's error and returns an empty file, so the test
  // goes on and fails later rather than crashing here.
  EXPECT_TRUE(loaded.file) << loaded.error;
  return loaded.file ? *loaded.file : testbed::DeviceFile{};
}

void SeedHardwareDword(PDEVICE_OBJECT pdo, const char16_t* name, ULONG value) {
  HANDLE key = nullptr;
  // The ASSERT returns from this function only; the caller keeps going.
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
  ZwClose(key);
}

// Always fails, so no wave miniport is ever built and the topology subdevice is the only one
// created.
NTSTATUS FakeWaveRTCreate(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG) {
  *unknown = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}

void SpineTest::SetUp() {
  Events().clear();
  HalConfig() = {};
  OnHalStop() = nullptr;
  OnHalFeatureSwitch() = nullptr;
  CUSBDev::SetHalCreator(CTestHal::Create, "CTestHal");
  // Keeps the creators that were installed before, for TearDown to restore.
  previousMiniports_ = SetMiniportCreateFunctions({CFakeTopologyMiniport::Create, FakeWaveRTCreate});
  file_ = ExampleHeadset();
}

void SpineTest::UseDevice(testbed::DeviceFile file) { file_ = std::move(file); }

void SpineTest::Plug() {
  model = std::make_unique<testbed::UsbDeviceModel>(file_);
  pdo = platform::usb::PlugIn(*model);
  ASSERT_NE(pdo, nullptr);
  pnp = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
}

NTSTATUS SpineTest::LoadAndAdd() {
  // Plug is done here only when the test has not plugged already, so a test can seed the registry
  // between the two.
  if (pnp == nullptr) Plug();
  NTSTATUS status = pnp->LoadDriver();
  if (NT_SUCCESS(status)) status = pnp->AddDevice(pdo);
  return status;
}

NTSTATUS SpineTest::Start() {
  const NTSTATUS status = LoadAndAdd();
  return NT_SUCCESS(status) ? pnp->StartDevice() : status;
}

NTSTATUS SpineTest::Remove() { return pnp->RemoveDevice(); }

CUSBDev* SpineTest::Adapter() {
  AudioHalInterface* hal = Extension()->Hal;
  // The HAL pointer in the extension is taken to be the adapter object itself, reached through its
  // CAudioHal base; null when no HAL is present, as after a stop.
  return hal != nullptr ? static_cast<CUSBDev*>(static_cast<CAudioHal*>(hal)) : nullptr;
}

void SpineTest::TearDown() {
  if (pnp != nullptr) {
    // Removal runs only when a functional device still exists, so tests that already removed the
    // device do not remove it twice.
    if (pnp->FunctionalDevice() != nullptr) pnp->RemoveDevice();
    pnp->UnloadDriver();
    pnp.reset();
  }
  if (pdo != nullptr) platform::usb::Remove(pdo);
  pdo = nullptr;
  model.reset();
  OnHalStop() = nullptr;
  OnHalFeatureSwitch() = nullptr;
  SetMiniportCreateFunctions(previousMiniports_);
  CUSBDev::SetHalCreator(nullptr, nullptr);
}

}  // namespace spine_test
