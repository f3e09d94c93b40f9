// A WaveRT filter as a stream engine registers it: the miniport created for the engine's
// index, bound to a WaveRT port, and pins opened on it as KS opens them.
#pragma once

#include <vector>

#include <testing/ks_port.h>

#include "MiniportFakes.h"

namespace miniport_test {

class WaveFilter {
public:
    WaveFilter(bool capture, std::vector<WAVEFORMATEXTENSIBLE> formats);
    ~WaveFilter();
    WaveFilter(const WaveFilter&) = delete;
    WaveFilter& operator=(const WaveFilter&) = delete;

    NTSTATUS Start();  // creates the miniport and binds it to the port
    NTSTATUS InitStatus() const { return m_InitStatus; }
    FakeEngine* Engine() const { return m_Engine; }
    FakeHal* Hal() const { return m_Hal; }
    platform::ComRef<IMiniportWaveRT> Miniport() const { return m_Port->WaveMiniport(); }
    platform::ks::KsPort* Port() const { return m_Port; }
    const PCFILTER_DESCRIPTOR* Description() const;
    SubdeviceInterface* Subdevice() const { return m_Subdevice; }
    // Drops the port's and this filter's hold on the miniport (as unregistering does).
    void Close();

private:
    FakeHal* m_Hal;
    FakeEngine* m_Engine;
    PUNKNOWN m_Unknown = nullptr;
    platform::ks::KsPort* m_Port = nullptr;
    SubdeviceInterface* m_Subdevice = nullptr;
    NTSTATUS m_InitStatus = STATUS_UNSUCCESSFUL;
};

// A data format as a client passes it to pin creation: a KSDATAFORMAT and the wave format.
std::vector<UCHAR> DataFormat(const WAVEFORMATEXTENSIBLE& format);
// The same with the plain WAVEFORMATEX of the format's main fields (FormatSize 82).
std::vector<UCHAR> PlainDataFormat(const WAVEFORMATEXTENSIBLE& format);
KSDATARANGE_AUDIO ClientRange(const GUID& subFormat, ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                              ULONG maxRate, const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);

} // namespace miniport_test
