#include "E2eHeadset.h"

#include <cstring>

#include <testing/usb_bus.h>

#include "MiniportWaveRT.h"
#include "TopoMiniport.h"

namespace e2e {

using uac1test::UacDescriptorBuilder;

std::vector<uint8_t> StreamingHeadsetConfiguration()
{
    using namespace uac1test;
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

StartedHeadset::StartedHeadset(std::vector<uint8_t> configuration) : m_Hal(std::move(configuration)) {}

StartedHeadset::~StartedHeadset() { Remove(); }

NTSTATUS StartedHeadset::Bind(REFCLSID portClass, PUNKNOWN miniport, platform::ks::KsPort** port)
{
    NTSTATUS status = platform::ks::KsPort::Create(portClass, port);
    if (NT_SUCCESS(status)) {
        status = (*port)->Init(nullptr, nullptr, miniport, &m_Hal, nullptr);
    }
    miniport->Release();
    return status;
}

NTSTATUS StartedHeadset::Start()
{
    NTSTATUS status = m_Hal.Start();
    if (NT_SUCCESS(status)) {
        status = m_Hal.Hal()->Start();
    }
    m_Started = true;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN miniport = nullptr;
    status = CreateMiniportTopology(&miniport, CLSID_PortTopology, nullptr, NonPagedPoolNx);
    if (NT_SUCCESS(status)) {
        status = Bind(CLSID_PortTopology, miniport, &m_Topology);
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < m_Hal.Hal()->GetStreamEngineCount(); ++i) {
        StreamEngineBaseInterface* engine = nullptr;
        status = m_Hal.Hal()->GetStreamEngine(i, &engine);
        if (NT_SUCCESS(status)) {
            status = CreateMiniportWaveRT(&miniport, CLSID_PortWaveRT, nullptr, NonPagedPoolNx, i);
        }
        if (NT_SUCCESS(status)) {
            platform::ks::KsPort* port = nullptr;
            status = Bind(CLSID_PortWaveRT, miniport, &port);
            m_Waves.push_back(port);
            m_Captures.push_back(engine->GetType() != 0);
        }
    }
    return status;
}

void StartedHeadset::Remove()
{
    for (platform::ks::KsPort* port : m_Waves) {
        if (port != nullptr) {
            port->Close();
            port->Release();
        }
    }
    m_Waves.clear();
    m_Captures.clear();
    if (m_Topology != nullptr) {
        m_Topology->Close();
        m_Topology->Release();
        m_Topology = nullptr;
    }
    if (m_Started) {
        m_Started = false;
        m_Hal.Stop();
    }
}

IMiniport* StartedHeadset::Topology() const { return m_Topology != nullptr ? m_Topology->Miniport() : nullptr; }

IMiniportWaveRT* StartedHeadset::Wave(ULONG engine) const
{
    return engine < m_Waves.size() && m_Waves[engine] != nullptr ? m_Waves[engine]->WaveMiniport() : nullptr;
}

IMiniportWaveRT* StartedHeadset::WaveOf(bool capture) const
{
    for (size_t i = 0; i < m_Waves.size(); ++i) {
        if (m_Captures[i] == capture) {
            return Wave(static_cast<ULONG>(i));
        }
    }
    return nullptr;
}

bool StartedHeadset::RaiseStatus(UCHAR unitId)
{
    const auto statusTransfer = [unitId](PURB urb) {
        if (urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            return false;
        }
        auto& transfer = urb->UrbBulkOrInterruptTransfer;
        if (transfer.TransferBufferLength < 2 || transfer.TransferBuffer == nullptr) {
            return false;
        }
        const UCHAR message[2] = {0x00, unitId};  // a control of an audio-control interface unit
        std::memcpy(transfer.TransferBuffer, message, sizeof(message));
        transfer.TransferBufferLength = sizeof(message);
        return true;
    };
    return platform::usb::CompletePendingTransfers(m_Hal.PhysicalDevice(), STATUS_SUCCESS, USBD_STATUS_SUCCESS,
                                                   statusTransfer) == 1;
}

} // namespace e2e
