// A UAC1 headset started as Windows starts it: the virtual headset plugged into the bus, the
// driver build loaded and the device added and started through Plug and Play. A KS client then
// reaches the topology filter and a WaveRT filter per stream engine through the ports the
// driver registered; tests play and record through them and read what the device received.
#pragma once

#include <memory>
#include <vector>

#include <testing/ks_port.h>

#include "ks/KsClient.h"
#include "pnp/PnpManager.h"
#include "devices/UsbDeviceModel.h"
#include "uac1/UacDescriptorBuilder.h"

namespace e2e {

// The interrupt endpoint of the control interface, for status messages, and the data endpoints.
constexpr UCHAR kStatusEndpoint = 0x83;
constexpr UCHAR kRenderEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;

// HeadsetConfiguration with a status endpoint and a 24-bit render setting next to the 16-bit one.
std::vector<uint8_t> StreamingHeadsetConfiguration();

class StartedHeadset;

// A render and a capture WaveRT client running on a started headset's first filters, fed and
// read once a millisecond of the virtual clock.
struct WaveRTStreaming {
    explicit WaveRTStreaming(StartedHeadset& headset);
    void For(LONGLONG ms);

    testbed::ks::WaveRTClient Render;
    testbed::ks::WaveRTClient Capture;
    std::vector<uint8_t> Audio;
    std::vector<uint8_t> Recorded;
};

class StartedHeadset {
public:
    explicit StartedHeadset(std::vector<uint8_t> configuration = StreamingHeadsetConfiguration(),
                            bool highSpeed = false);
    explicit StartedHeadset(testbed::DeviceFile file);
    ~StartedHeadset();
    StartedHeadset(const StartedHeadset&) = delete;
    StartedHeadset& operator=(const StartedHeadset&) = delete;

    // Loads the driver, adds and starts the device, and finds its filters.
    NTSTATUS Start();
    // Lets the filters go and stops the device as Windows does to rebalance resources.
    NTSTATUS Stop();
    // Starts the stopped device again and finds its filters.
    NTSTATUS StartAgain();
    // Removes the device (after a surprise removal when the device is gone first) and unloads
    // the driver. The filters found at start are let go first.
    NTSTATUS Remove(bool surprise = false);

    platform::ComRef<IMiniport> Topology() const;
    platform::ks::KsPort* TopologyPort() const { return m_Filters.Topology.get(); }
    const testbed::ks::DeviceFilters& Filters() const { return m_Filters; }
    // The first WaveRT filter of that direction.
    platform::ComRef<IMiniportWaveRT> Render() const { return m_Filters.First(false); }
    platform::ComRef<IMiniportWaveRT> Capture() const { return m_Filters.First(true); }

    testbed::UsbDeviceModel& Device() { return *m_Model; }
    // The device's physical device object, plugged in from construction on.
    PDEVICE_OBJECT Pdo() const { return m_Pdo; }
    // What the device received on an OUT endpoint so far.
    testbed::EndpointRecord Played(UCHAR endpoint = kRenderEndpoint) const
    {
        return m_Model->Endpoints().Recorded(endpoint);
    }
    testbed::AudioControls& Controls() { return m_Model->Controls(); }
    testbed::PnpManager& Pnp() { return *m_Pnp; }
    // Completes the pending status interrupt with a message for the unit (UAC1: 2 bytes).
    bool RaiseStatus(UCHAR unitId);

private:
    std::unique_ptr<testbed::UsbDeviceModel> m_Model;
    PDEVICE_OBJECT m_Pdo = nullptr;
    std::unique_ptr<testbed::PnpManager> m_Pnp;
    testbed::ks::DeviceFilters m_Filters;
};

} // namespace e2e
