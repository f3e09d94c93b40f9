// A UAC1 headset as a KS client reaches it once started: the HAL on the virtual headset, its
// topology filter and a WaveRT filter per stream engine, each bound to a port as PortCls binds
// it. Tests play and record through it and read what the device received or sent.
#pragma once

#include <memory>
#include <vector>

#include <testing/ks_port.h>

#include "uac1/Uac1HalFixture.h"

namespace e2e {

// The interrupt endpoint of the control interface, for status messages.
constexpr UCHAR kStatusEndpoint = 0x83;

// HeadsetConfiguration with a status endpoint and a 24-bit render setting next to the 16-bit one.
std::vector<uint8_t> StreamingHeadsetConfiguration();

class StartedHeadset {
public:
    explicit StartedHeadset(std::vector<uint8_t> configuration = StreamingHeadsetConfiguration());
    ~StartedHeadset();
    StartedHeadset(const StartedHeadset&) = delete;
    StartedHeadset& operator=(const StartedHeadset&) = delete;

    // The HAL's start, then the topology filter, then a WaveRT filter per engine.
    NTSTATUS Start();
    // Closes the filters (as unregistering the subdevices does) and stops the HAL.
    void Remove();

    IMiniport* Topology() const;
    platform::ks::KsPort* TopologyPort() const { return m_Topology; }
    ULONG EngineCount() const { return static_cast<ULONG>(m_Waves.size()); }
    IMiniportWaveRT* Wave(ULONG engine) const;
    // The first engine of that direction.
    IMiniportWaveRT* Render() const { return WaveOf(false); }
    IMiniportWaveRT* Capture() const { return WaveOf(true); }

    uac1test::Uac1HalFixture& Hal() { return m_Hal; }
    uac1test::StreamingHeadset& Device() { return m_Hal.Device(); }
    // Completes the pending status interrupt with a message for the unit (UAC1: 2 bytes).
    bool RaiseStatus(UCHAR unitId);

private:
    IMiniportWaveRT* WaveOf(bool capture) const;
    NTSTATUS Bind(REFCLSID portClass, PUNKNOWN miniport, platform::ks::KsPort** port);

    uac1test::Uac1HalFixture m_Hal;
    platform::ks::KsPort* m_Topology = nullptr;
    std::vector<platform::ks::KsPort*> m_Waves;
    std::vector<bool> m_Captures;
    bool m_Started = false;
};

} // namespace e2e
