/*
 * Builds a WaveRT filter over a fake HAL holding one fake engine, plus the client-side format and
 * range blobs the tests hand to it. The constructor only registers the engine. Start creates the
 * WaveRT miniport, binds it to a new port with the HAL as adapter and fetches the subdevice
 * interface. Close drops these three in reverse so a test can unregister while the filter object
 * lives, and the destructor runs Close before releasing the engine and HAL.
 */
#include "WaveRTHarness.h"

#include <cstring>

#include "miniport/MiniportWaveRT.h"

namespace miniport_test {

WaveFilter::WaveFilter(bool capture, std::vector<WAVEFORMATEXTENSIBLE> formats)
    : m_Hal(new FakeHal()), m_Engine(new FakeEngine(capture, std::move(formats)))
{
    // The engine is registered at construction, so tests can configure it through Engine() before
    // calling Start.
    m_Hal->AddEngine(m_Engine);
}

NTSTATUS WaveFilter::Start()
{
    // An early return here or at the port check leaves m_InitStatus at STATUS_UNSUCCESSFUL; only
    // the port's Init sets it.
    NTSTATUS status = CreateMiniportWaveRT(&m_Unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Port = NewPort(CLSID_PortWaveRT);
    if (m_Port == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNKNOWN adapter = nullptr;
    m_Hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&adapter));
    m_InitStatus = m_Port->Init(nullptr, nullptr, m_Unknown, adapter, nullptr);
    adapter->Release();
    m_Unknown->QueryInterface(IID_SubdeviceInterface, reinterpret_cast<PVOID*>(&m_Subdevice));
    return m_InitStatus;
}

void WaveFilter::Close()
{
    if (m_Subdevice != nullptr) {
        m_Subdevice->Release();
        m_Subdevice = nullptr;
    }
    if (m_Port != nullptr) {
        m_Port->Close();
        m_Port->Release();
        m_Port = nullptr;
    }
    // The member is cleared before Release runs, so it never points at an object being released,
    // and a second Close does nothing.
    if (m_Unknown != nullptr) {
        PUNKNOWN unknown = m_Unknown;
        m_Unknown = nullptr;
        unknown->Release();
    }
}

WaveFilter::~WaveFilter()
{
    // Close runs first so the miniport is gone before the engine and HAL it was bound to are
    // released.
    Close();
    m_Engine->Release();
    m_Hal->Release();
}

// m_Port is checked first because Miniport() dereferences it.
const PCFILTER_DESCRIPTOR* WaveFilter::Description() const
{
    PPCFILTER_DESCRIPTOR description = nullptr;
    return m_Port != nullptr && Miniport() != nullptr && NT_SUCCESS(Miniport()->GetDescription(&description))
               ? description
               : nullptr;
}

// FormatSize covers the whole structure: the 64-byte KSDATAFORMAT plus the 40-byte extensible wave
// format, 104 in total, as the intersection tests expect.
std::vector<UCHAR> DataFormat(const WAVEFORMATEXTENSIBLE& format)
{
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = {};
    data.DataFormat.FormatSize = sizeof(data);
    data.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    data.DataFormat.SubFormat = format.SubFormat;
    data.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    data.WaveFormatExt = format;
    std::vector<UCHAR> bytes(sizeof(data));
    std::memcpy(bytes.data(), &data, sizeof(data));
    return bytes;
}

std::vector<UCHAR> PlainDataFormat(const WAVEFORMATEXTENSIBLE& format)
{
    KSDATAFORMAT_WAVEFORMATEX data = {};
    // The size is given as 64 + 18 = 82 rather than sizeof(data), so any trailing padding of the
    // structure is neither claimed nor copied.
    data.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    data.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    data.DataFormat.SubFormat = format.SubFormat;
    data.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    data.WaveFormatEx = format.Format;
    // For the standard sub-format GUIDs, Data1 is the wave format tag (1 for PCM). cbSize is 0
    // because no extension follows.
    data.WaveFormatEx.wFormatTag = static_cast<USHORT>(format.SubFormat.Data1);
    data.WaveFormatEx.cbSize = 0;
    std::vector<UCHAR> bytes(data.DataFormat.FormatSize);
    std::memcpy(bytes.data(), &data, bytes.size());
    return bytes;
}

// A range as a client passes it to intersection. The tests pass zero fields and a zero specifier
// GUID to ask for a wildcard.
KSDATARANGE_AUDIO ClientRange(const GUID& subFormat, ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                              ULONG maxRate, const GUID& specifier)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

} // namespace miniport_test
