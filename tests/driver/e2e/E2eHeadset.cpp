/*
 * Builds a virtual UAC1 headset and drives it through the Plug and Play steps Windows takes, so
 * tests can reach the driver's KS filters. The constructor plugs the headset into the virtual bus,
 * points CUSBDev at the HAL factory and builds the PnP manager around the driver entry. Start,
 * StartAgain, Stop and Remove step the manager and keep m_Filters in line with what the started
 * device registered. Filters are let go before a stop or removal, and found again only after a
 * start that succeeds. WaveRTStreaming then plays and records through the first render and capture
 * filters on the virtual clock.
 */
#include "E2eHeadset.h"

#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include "usb/USBDev.h"
#include "factory/UsbHalFactory.h"
#include "host/BuildEntry.h"

namespace e2e {
namespace {

testbed::DeviceFile HeadsetFile(std::vector<uint8_t> configuration, bool highSpeed)
{
    testbed::DeviceFile file;
    file.name = "UAC1 streaming headset";
    file.speed = highSpeed ? testbed::UsbSpeed::High : testbed::UsbSpeed::Full;
    file.deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x11, 0x3F, 0x10, 0x0A, 0x00, 0x01, 1, 2, 3, 1};
    file.configurationDescriptor = std::move(configuration);
    file.strings = {{1, u"Korvel Audio"}, {2, u"Korvel UAC1 Headset"}, {3, u"KV1-000002"},
                  {0x50, u"KV-UAC1 Headset"}};  // the chip string of a generic UAC1 part
    return file;
}

// The block align is channels times bytes per sample: 2 × 2 = 4 bytes here, giving 48000 × 4 =
// 192000 bytes a second; the mono format gives 2 bytes and 96000.
const WAVEFORMATEX kStereo16 = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
const WAVEFORMATEX kMono16 = {WAVE_FORMAT_PCM, 1, 48000, 48000 * 2, 2, 16, 0};

} // namespace

WaveRTStreaming::WaveRTStreaming(StartedHeadset& headset)
    : Render(headset.Render(), false), Capture(headset.Capture(), true), Audio(kStereo16.nAvgBytesPerSec, 0x5A)
{
    // Both pins are opened before anything is written, and the render buffer gets its first data
    // before either pin runs.
    EXPECT_EQ(Render.Open(kStereo16, 40), STATUS_SUCCESS);
    EXPECT_EQ(Capture.Open(kMono16, 40), STATUS_SUCCESS);
    Render.Write(Audio.data(), Audio.size());
    EXPECT_EQ(Render.Run(), STATUS_SUCCESS);
    EXPECT_EQ(Capture.Run(), STATUS_SUCCESS);
}

void WaveRTStreaming::For(LONGLONG ms)
{
    // Each step moves the virtual clock 1 ms and then feeds and reads once, so For(10) makes ten
    // writes and ten reads.
    for (LONGLONG i = 0; i < ms; ++i) {
        platform::AdvanceMs(1);
        Render.Write(Audio.data(), Audio.size());
        Capture.Read(&Recorded);
    }
}

std::vector<uint8_t> StreamingHeadsetConfiguration()
{
    using namespace uac1test;
    // A render path (terminal 1, feature unit 2, terminal 3) and a capture path (4, 5, 6), with
    // the status endpoint on the control interface. Streaming interface 1 has a zero-bandwidth
    // alternate setting, a 16-bit one and a 24-bit one; interface 2 captures mono 16-bit on 0x82.
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
        .InterruptEndpoint(kStatusEndpoint)
        .AsInterface(1, 0)
        .AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100}).IsoEndpoint(0x01, 196, 0x81)
        .AsInterface(1, 2, 2).AsGeneral(1).FormatTypeI(2, 3, 24, {48000, 44100}).IsoEndpoint(0x01, 294, 0x81)
        .AsInterface(2, 0)
        .AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

StartedHeadset::StartedHeadset(std::vector<uint8_t> configuration, bool highSpeed)
    : StartedHeadset(HeadsetFile(std::move(configuration), highSpeed))
{
}

StartedHeadset::StartedHeadset(testbed::DeviceFile file)
    : m_Model(std::make_unique<testbed::UsbDeviceModel>(std::move(file)))
{
    // The headset is plugged in before the manager exists, so its PDO is ready for AddDevice. The
    // HAL creator is set before any start can run.
    m_Pdo = platform::usb::PlugIn(*m_Model);
    CUSBDev::SetHalCreator(UsbHalFactoryCreate, nullptr);
    m_Pnp = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
}

StartedHeadset::~StartedHeadset()
{
    // Remove still needs the manager, so it runs before the reset. The PDO is unplugged last,
    // after the driver no longer has a device on it.
    Remove();
    m_Pnp.reset();
    platform::usb::Remove(m_Pdo);
}

// Each step runs only if the one before it succeeded, so the first failure is returned. After a
// failure m_Filters stays as it was.
NTSTATUS StartedHeadset::Start()
{
    NTSTATUS status = m_Pnp->LoadDriver();
    if (NT_SUCCESS(status)) {
        status = m_Pnp->AddDevice(m_Pdo);
    }
    if (NT_SUCCESS(status)) {
        status = m_Pnp->StartDevice();
    }
    if (NT_SUCCESS(status)) {
        m_Filters = testbed::ks::FindFilters(m_Pnp->FunctionalDevice());
    }
    return status;
}

NTSTATUS StartedHeadset::Stop()
{
    m_Filters = {};
    return m_Pnp->StopDevice();
}

// Only StartDevice runs here. The driver must already be loaded and the device added, as after
// Stop or after a StartDevice that failed.
NTSTATUS StartedHeadset::StartAgain()
{
    const NTSTATUS status = m_Pnp->StartDevice();
    if (NT_SUCCESS(status)) {
        m_Filters = testbed::ks::FindFilters(m_Pnp->FunctionalDevice());
    }
    return status;
}

NTSTATUS StartedHeadset::Remove(bool surprise)
{
    // The device is removed only if a functional device exists. With surprise, the model is
    // unplugged before the surprise removal. The first failure is kept: a failed surprise removal
    // is returned even if RemoveDevice succeeds. Unloading the driver never changes the status.
    m_Filters = {};
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Pnp->FunctionalDevice() != nullptr) {
        if (surprise) {
            m_Model->Unplug();
            status = m_Pnp->SurpriseRemoveDevice();
        }
        const NTSTATUS removed = m_Pnp->RemoveDevice();
        status = NT_SUCCESS(status) ? removed : status;
    }
    if (m_Pnp->DriverLoaded()) {
        m_Pnp->UnloadDriver();
    }
    return status;
}

platform::ComRef<IMiniport> StartedHeadset::Topology() const
{
    // Null when the last start found no topology filter, or after Stop or Remove.
    return m_Filters.Topology ? m_Filters.Topology->Miniport() : nullptr;
}

bool StartedHeadset::RaiseStatus(UCHAR unitId)
{
    return m_Model->RaiseUac1Status(0x00, unitId);  // a control of an audio-control interface unit
}

} // namespace e2e
