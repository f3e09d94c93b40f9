// A class-compliant UAC1 headset started through Plug and Play with the real HAL and miniports,
// then removed: every port, miniport, pool block and callback registration goes with it, and
// while it runs a KS client reaches its filters through the ports it registered.
#include <gtest/gtest.h>
#include <testing/io.h>
#include <testing/ks_port.h>
#include <testing/platform.h>
#include <testing/portcls.h>
#include <testing/usb_bus.h>

#include <algorithm>
#include <memory>
#include <string>

#include "adapter/Adapter.h"
#include "usb/USBDev.h"
#include "factory/UsbHalFactory.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "ks/KsClient.h"
#include "pnp/PnpManager.h"
#include "ExampleDeviceFiles.h"

namespace {

using platform::ks::PortRef;

// The feedback headset on the virtual bus, the driver loaded.
class HeadsetOnTheBus : public ::testing::Test {
 protected:
  // Set before any device is added, so the adapter that CUSBDev creates builds its HAL through
  // UsbHalFactoryCreate.
  void SetUp() override { CUSBDev::SetHalCreator(UsbHalFactoryCreate, nullptr); }  // the HAL as shipped
  void TearDown() override { Unplug(); }

  void Plug() {
    // Each Plug builds a fresh model from the example file, a fresh PDO on the bus and a fresh PnP
    // manager with the driver loaded. The tests call Unplug before plugging in again.
    auto loaded = testbed::LoadDeviceFile(ExampleDevicePath("uac1-feedback-headset.json"));
    ASSERT_TRUE(loaded.file) << loaded.error;
    model_ = std::make_unique<testbed::UsbDeviceModel>(*loaded.file);
    pdo_ = platform::usb::PlugIn(*model_);
    ASSERT_NE(pdo_, nullptr);
    pnp_ = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
    ASSERT_EQ(pnp_->LoadDriver(), STATUS_SUCCESS);
  }

  NTSTATUS AddAndStart() {
    // StartDevice runs only after a successful AddDevice. fdo_ is read even when a call fails, so
    // it may be null.
    NTSTATUS status = pnp_->AddDevice(pdo_);
    if (NT_SUCCESS(status)) status = pnp_->StartDevice();
    fdo_ = pnp_->FunctionalDevice();
    return status;
  }

  // Removes what is still there, unloads the driver and takes the headset off the bus.
  void Unplug() {
    // Each step is guarded, so Unplug may run twice. After a test's own Unplug, TearDown finds
    // pnp_ and pdo_ null and does nothing.
    if (pnp_ != nullptr && pnp_->FunctionalDevice() != nullptr) {
      EXPECT_EQ(pnp_->RemoveDevice(), STATUS_SUCCESS);
    }
    if (pnp_ != nullptr) pnp_->UnloadDriver();
    pnp_.reset();
    if (pdo_ != nullptr) platform::usb::Remove(pdo_);
    pdo_ = fdo_ = nullptr;
    // The model is released last, after its PDO has left the bus, since PlugIn was handed the
    // model itself.
    model_.reset();
  }

  std::unique_ptr<testbed::UsbDeviceModel> model_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  std::unique_ptr<testbed::PnpManager> pnp_;
};

class StartedHeadset : public HeadsetOnTheBus {
 protected:
  void SetUp() override {
    HeadsetOnTheBus::SetUp();
    Plug();
    // An assertion failing here skips the test body; TearDown still unplugs.
    ASSERT_EQ(AddAndStart(), STATUS_SUCCESS);
  }

  std::vector<platform::SubdeviceRecord> OfClass(const GUID& portClass) const {
    std::vector<platform::SubdeviceRecord> found;
    for (const auto& subdevice : platform::Subdevices(fdo_)) {
      if (IsEqualGUID(subdevice.portClass, portClass)) found.push_back(subdevice);
    }
    return found;
  }

  // Reads the engine count from the HAL kept in the adapter extension of the started FDO.
  ULONG EngineCount() const { return GetAdapterExtension(fdo_)->Hal->GetStreamEngineCount(); }
};

TEST_F(StartedHeadset, RegistersTheTopologyAWaveFilterPerEngineAndTheirConnections) {
  const auto topology = OfClass(CLSID_PortTopology);
  const auto waves = OfClass(CLSID_PortWaveRT);
  ASSERT_EQ(topology.size(), 1u);
  ASSERT_EQ(EngineCount(), 2u);
  // The expectation is one topology filter, plus one WaveRT filter for each of the two engines.
  EXPECT_EQ(waves.size(), EngineCount());
  const auto connections = platform::PhysicalConnections(fdo_);
  ASSERT_EQ(connections.size(), waves.size());
  const PUNKNOWN topologyPort = platform::ks::PortFrom(topology[0].port)->Identity();
  // Each wave filter must be joined to the topology filter by exactly one physical connection, in
  // either direction. Ports are compared by their Identity pointer.
  for (const auto& wave : waves) {
    const PUNKNOWN wavePort = platform::ks::PortFrom(wave.port)->Identity();
    EXPECT_EQ(std::count_if(connections.begin(), connections.end(),
                            [&](const auto& c) {
                              return (c.from == wavePort && c.to == topologyPort) ||
                                     (c.from == topologyPort && c.to == wavePort);
                            }),
              1);
  }
}

// Removal, plain and after the device went away, takes every subdevice with its port and
// miniport: pool, references and registrations balance once the driver is unloaded.
TEST_F(StartedHeadset, RemovalReleasesEveryPortAndMiniport) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "removal");
    // The first pass removes the device that SetUp started. The second plugs it in again and makes
    // the model vanish before the surprise removal, which RemoveDevice then follows.
    if (surprise) {
      Plug();
      ASSERT_EQ(AddAndStart(), STATUS_SUCCESS);
      model_->Unplug();
      EXPECT_EQ(pnp_->SurpriseRemoveDevice(), STATUS_SUCCESS);
    }
    EXPECT_EQ(pnp_->RemoveDevice(), STATUS_SUCCESS);
    EXPECT_EQ(pnp_->FunctionalDevice(), nullptr);
    // Unplugging here unloads the driver, so CheckBalances sees the final state, and TearDown
    // later finds nothing to undo.
    Unplug();
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
  }
}

// Unplugged and plugged in again, the headset comes back under its instance: the interfaces the
// driver enables lead to the new device's stack, not to the removed one's object.
TEST_F(HeadsetOnTheBus, PluggedInAgainUnderItsInstanceItsInterfacesOpenTheNewDevice) {
  for (bool again : {false, true}) {
    if (again) Unplug();
    Plug();
    // Both passes give the PDO the same instance path, so the second device comes back under the
    // first one's identity.
    platform::SetDeviceInstance(pdo_, u"USB\\VID_3F11&PID_0A10\\KV1-000010");
    ASSERT_EQ(AddAndStart(), STATUS_SUCCESS);
  }
  size_t enabled = 0;
  for (const auto& record : platform::DeviceInterfaces()) {
    if (!record.enabled) continue;
    ++enabled;
    // Each enabled interface must belong to the current PDO, whose top of stack is the new FDO
    // rather than an object from the first pass.
    EXPECT_EQ(record.pdo, pdo_);
    EXPECT_EQ(platform::TopOfStack(record.pdo), fdo_);
  }
  EXPECT_GT(enabled, 0u);
}

TEST_F(StartedHeadset, AClientHoldingAPortPastRemovalFindsItWithoutAMiniport) {
  // The reference is taken before removal and used after it, to show what a client still holding a
  // port gets.
  PortRef port = platform::ks::SubdevicePort(fdo_, OfClass(CLSID_PortTopology).at(0).name);
  ASSERT_TRUE(port);
  ASSERT_EQ(pnp_->RemoveDevice(), STATUS_SUCCESS);
  EXPECT_EQ(port->Miniport(), nullptr);
  platform::ks::PropertyRequest request;
  request.Set = KSPROPSETID_Audio;
  request.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  EXPECT_EQ(port->Property(request).Status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(StartedHeadset, ReachesEachRegisteredPortByItsSubdeviceName) {
  for (const auto& subdevice : platform::Subdevices(fdo_)) {
    std::u16string upper = subdevice.name;
    // Only ASCII letters are uppercased, so a found port shows that SubdevicePort matches those
    // letters regardless of case.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char16_t c) { return c < 128 ? toupper(c) : c; });
    PortRef port = platform::ks::SubdevicePort(fdo_, upper);
    ASSERT_TRUE(port);
    EXPECT_EQ(port.get(), platform::ks::PortFrom(subdevice.port).get());
    EXPECT_TRUE(IsEqualGUID(port->PortClass(), subdevice.portClass));
    EXPECT_EQ(PUNKNOWN(port->Miniport()), subdevice.miniport);
  }
  EXPECT_FALSE(platform::ks::SubdevicePort(fdo_, u"NoSuchFilter"));
  // The same name asked of the PDO finds nothing, since it is not the adapter's device.
  EXPECT_FALSE(platform::ks::SubdevicePort(pdo_, OfClass(CLSID_PortTopology).at(0).name)) << "not an adapter device";
}

TEST_F(StartedHeadset, AKsClientSetsTopologyPropertiesAndOpensAWaveRTPin) {
  PortRef topology = platform::ks::SubdevicePort(fdo_, OfClass(CLSID_PortTopology).at(0).name);
  ASSERT_TRUE(topology);
  PPCFILTER_DESCRIPTOR filter = nullptr;
  ASSERT_EQ(topology->Miniport()->GetDescription(&filter), STATUS_SUCCESS);
  ULONG volume = MAXULONG;
  // Nodes are stepped by NodeSize rather than by the struct size, since the miniport sets its own
  // stride. The loop stops at the first volume node.
  for (ULONG i = 0; i < filter->NodeCount && volume == MAXULONG; ++i) {
    const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Nodes) +
                                                                  size_t(i) * filter->NodeSize);
    if (node->Type != nullptr && IsEqualGUID(*node->Type, KSNODETYPE_VOLUME)) volume = i;
  }
  ASSERT_NE(volume, MAXULONG);
  platform::ks::PropertyRequest request;
  request.Node = volume;
  request.Set = KSPROPSETID_Audio;
  request.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  request.Verb = KSPROPERTY_TYPE_SET;
  request.Instance = {0, 0, 0, 0};  // channel 0
  request.ValueSize = sizeof(LONG);
  // Volume levels are in 1/65536 dB, so -20 dB is -20 × 65536 = -1310720.
  const LONG minus20dB = -20 * 65536;
  request.Value.resize(sizeof(LONG));
  std::memcpy(request.Value.data(), &minus20dB, sizeof(LONG));
  EXPECT_EQ(topology->Property(request).Status, STATUS_SUCCESS);
  // The GET reuses the same node, set and channel with the value emptied, and must read back
  // exactly what was set.
  request.Verb = KSPROPERTY_TYPE_GET;
  request.Value.clear();
  const auto reply = topology->Property(request);
  ASSERT_EQ(reply.Status, STATUS_SUCCESS);
  LONG level = 0;
  std::memcpy(&level, reply.Value.data(), sizeof(LONG));
  EXPECT_EQ(level, minus20dB);

  const auto waves = OfClass(CLSID_PortWaveRT);
  ASSERT_FALSE(waves.empty());
  PortRef wave = platform::ks::SubdevicePort(fdo_, waves[0].name);
  ASSERT_TRUE(wave && wave->IsWavePort());
  // A filter whose name contains "In" is treated as capture.
  const bool capture = waves[0].name.find(u"In") != std::u16string::npos;
  testbed::ks::WaveRTClient client(wave->WaveMiniport(), capture);
  // Render opens 16-bit stereo at 48 kHz, giving 4-byte frames and 192000 bytes per second.
  // Capture opens mono, with 2-byte frames and 96000 bytes per second.
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  if (capture) format = {WAVE_FORMAT_PCM, 1, 48000, 48000 * 2, 2, 16, 0};
  EXPECT_EQ(client.Open(format, 20), STATUS_SUCCESS);
}

using HeadsetStartFailure = HeadsetOnTheBus;

// Whatever fallible call of add and start fails, removal and unloading leave nothing behind.
TEST_F(HeadsetStartFailure, EveryFailedCallLeavesNothingOnceRemoved) {
  constexpr uint64_t kMaxCalls = 2000;  // a bound, far above what a start makes
  uint64_t nth = 1;
  for (; nth <= kMaxCalls; ++nth) {
    Plug();
    // The counter is read first so that this attempt's calls can be told from earlier ones.
    const uint64_t before = platform::CallCount(platform::Fault::Any);
    platform::FailCall(platform::Fault::Any, nth);
    const NTSTATUS status = AddAndStart();
    // If fewer than nth fallible calls ran, no failure was injected. For example, if a start makes
    // 150 calls, pass 151 is a clean start: it must succeed, and it ends the sweep.
    const bool reached = platform::CallCount(platform::Fault::Any) - before >= nth;
    // Faults are cleared before Unplug, so removal and unloading run without injected failures.
    platform::ClearFaults();
    Unplug();
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{}) << "call " << nth << ", start 0x" << std::hex
                                                                     << status;
    if (!reached) {
      EXPECT_EQ(status, STATUS_SUCCESS) << "the start without an injected failure";
      break;
    }
  }
  EXPECT_LT(nth, kMaxCalls) << "the sweep ran out of bound before a clean start";
}

}  // namespace
