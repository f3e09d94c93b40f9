// A device's unit graph built from the unit model's own classes, and the topology filter that
// PortCls makes of it: created, bound to a port and asked as KS asks.
#pragma once

#include <vector>

#include <testing/ks_port.h>

#include "MiniportFakes.h"

namespace miniport_test {

JackDescriptionRecord Jack(ULONG connectionType, ULONG isConnected, ULONG noPresenceDetect = 0);

class TopologyDevice {
public:
    TopologyDevice();
    ~TopologyDevice();
    TopologyDevice(const TopologyDevice&) = delete;
    TopologyDevice& operator=(const TopologyDevice&) = delete;

    TopologyDevice& Input(ULONG id, ULONG typeIndex, std::vector<JackDescriptionRecord> jacks = {});
    TopologyDevice& Output(ULONG id, ULONG source, ULONG typeIndex, std::vector<JackDescriptionRecord> jacks = {});
    // A volume-like unit (3 volume, 9 bass, 10 mid, 11 treble, 16) ranging -48..0 dB in 1 dB steps.
    TopologyDevice& Level(ULONG id, ULONG type, ULONG source, ULONG channels = 2);
    // An on/off unit (2 mute, 6 AGC, 7 loudness).
    TopologyDevice& Switch(ULONG id, ULONG type, ULONG source, ULONG channels = 1);
    TopologyDevice& Selector(ULONG id, std::vector<ULONG> sources);
    // A unit of the test's own making; the device keeps one reference.
    TopologyDevice& Adopt(UnitInterface* unit);
    // A unit with only an id, a type code and sources.
    TopologyDevice& Plain(ULONG id, ULONG type, std::vector<ULONG> sources);

    FakeHal* Hal() const { return m_Hal; }
    // Every unit is back to the one reference the device holds.
    bool UnitsBalanced() const;

private:
    void Keep(UnitInterface* unit);
    FakeHal* m_Hal;
    std::vector<UnitInterface*> m_Units;
};

class TopologyFilter {
public:
    explicit TopologyFilter(TopologyDevice& device);
    ~TopologyFilter();
    TopologyFilter(const TopologyFilter&) = delete;
    TopologyFilter& operator=(const TopologyFilter&) = delete;

    NTSTATUS InitStatus() const { return m_InitStatus; }
    const PCFILTER_DESCRIPTOR* Description() const;
    // Index of the node or pin that stands for a unit; MAXULONG when none.
    ULONG NodeOf(ULONG unitId) const;
    ULONG PinOf(ULONG unitId) const;
    platform::ks::PropertyReply Property(const platform::ks::PropertyRequest& request);
    platform::ks::KsPort* Port() const { return m_Port; }
    platform::ComRef<IMiniport> Miniport() const { return m_Port->Miniport(); }
    SubdeviceInterface* Subdevice() const { return m_Subdevice; }

private:
    TopologyDevice& m_Device;
    PUNKNOWN m_Unknown = nullptr;
    platform::ks::KsPort* m_Port = nullptr;
    SubdeviceInterface* m_Subdevice = nullptr;
    NTSTATUS m_InitStatus = STATUS_UNSUCCESSFUL;
};

} // namespace miniport_test
