#include "KsClient.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstring>

#include <testing/platform.h>
#include <testing/portcls.h>

namespace testbed::ks {
namespace {

constexpr ULONG kNotifications = 2;
constexpr int kStopLimitMs = 5000;

const char* FlowText(KSPIN_DATAFLOW flow) { return flow == KSPIN_DATAFLOW_IN ? "in" : "out"; }

nlohmann::ordered_json OptionalGuid(const GUID* guid)
{
    return guid != nullptr ? nlohmann::ordered_json(GuidText(*guid)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json DescribeRanges(const KSPIN_DESCRIPTOR& pin)
{
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE* range = pin.DataRanges[i];
        const bool attributed = (range->Flags & KSDATARANGE_ATTRIBUTES) != 0;
        if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
            const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
            ranges.push_back({{"sub_format", GuidText(range->SubFormat)},
                              {"max_channels", audio->MaximumChannels},
                              {"bits", {audio->MinimumBitsPerSample, audio->MaximumBitsPerSample}},
                              {"rates", {audio->MinimumSampleFrequency, audio->MaximumSampleFrequency}}});
        }
        if (attributed) {
            ++i;
        }
    }
    return ranges;
}

} // namespace

std::string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

nlohmann::ordered_json DescribeFilter(IMiniport* miniport)
{
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (miniport == nullptr || !NT_SUCCESS(miniport->GetDescription(&filter))) {
        return nullptr;
    }
    nlohmann::ordered_json pins = nlohmann::ordered_json::array();
    for (ULONG i = 0; i < filter->PinCount; ++i) {
        const auto& pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(
                              reinterpret_cast<const UCHAR*>(filter->Pins) + size_t(i) * filter->PinSize)
                              ->KsPinDescriptor;
        nlohmann::ordered_json entry = {{"category", OptionalGuid(pin.Category)},
                                        {"data_flow", FlowText(pin.DataFlow)},
                                        {"name", OptionalGuid(pin.Name)}};
        if (pin.Communication == KSPIN_COMMUNICATION_SINK) {
            entry["data_ranges"] = DescribeRanges(pin);
        }
        pins.push_back(std::move(entry));
    }
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (ULONG i = 0; i < filter->NodeCount; ++i) {
        const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Nodes) +
                                                                      size_t(i) * filter->NodeSize);
        nodes.push_back({{"type", OptionalGuid(node->Type)}, {"name", OptionalGuid(node->Name)}});
    }
    return {{"pins", pins}, {"nodes", nodes}};
}

// The streaming pin of a WaveRT filter takes data in for render and gives it out for capture.
bool IsCaptureFilter(IMiniportWaveRT* miniport)
{
    PPCFILTER_DESCRIPTOR filter = nullptr;
    return miniport != nullptr && NT_SUCCESS(miniport->GetDescription(&filter)) && filter->PinCount > 0 &&
           filter->Pins[0].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
}

DeviceFilters FindFilters(PDEVICE_OBJECT functionalDevice)
{
    DeviceFilters filters;
    for (const platform::SubdeviceRecord& subdevice : platform::Subdevices(functionalDevice)) {
        platform::ks::PortRef port = platform::ks::SubdevicePort(functionalDevice, subdevice.name);
        if (!port) {
            continue;
        }
        if (port->IsWavePort()) {
            const bool capture = IsCaptureFilter(port->WaveMiniport());
            filters.Waves.push_back({subdevice.name, std::move(port), capture});
        } else if (IsEqualGUID(port->PortClass(), CLSID_PortTopology)) {
            filters.Topology = std::move(port);
        }
    }
    return filters;
}

platform::ComRef<IMiniportWaveRT> DeviceFilters::First(bool capture) const
{
    for (const Wave& wave : Waves) {
        if (wave.Capture == capture) {
            return wave.Port->WaveMiniport();
        }
    }
    return nullptr;
}

WaveRTClient::WaveRTClient(IMiniportWaveRT* miniport, bool capture)
    : capture_(capture), filter_(platform::ComRef<IMiniportWaveRT>::Share(miniport)), pin_(miniport)
{
}

WaveRTClient::~WaveRTClient() { Stop(); }

NTSTATUS WaveRTClient::Open(const WAVEFORMATEX& wanted, ULONG bufferMs)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    INIT_WAVEFORMATEX_GUID(&range.DataRange.SubFormat, wanted.wFormatTag);
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = wanted.nChannels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = wanted.wBitsPerSample;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = wanted.nSamplesPerSec;
    std::vector<UCHAR> format;
    NTSTATUS status = pin_.Intersect(range, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::memcpy(&format_, format.data() + sizeof(KSDATAFORMAT), sizeof(format_));
    if (format_.Format.nChannels != wanted.nChannels || format_.Format.nSamplesPerSec != wanted.nSamplesPerSec ||
        format_.Format.nBlockAlign != wanted.nBlockAlign) {
        return STATUS_NO_MATCH;
    }
    status = pin_.Open(0, capture_, format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const uint64_t bytes = uint64_t(format_.Format.nAvgBytesPerSec) * bufferMs / 1000;
    return pin_.AllocateBuffer(static_cast<ULONG>(std::min<uint64_t>(bytes, MAXULONG)), kNotifications);
}

NTSTATUS WaveRTClient::Run() { return pin_.SetState(KSSTATE_RUN); }

NTSTATUS WaveRTClient::Stop()
{
    // The USB stream goes on pulling until the stop takes effect: it must find silence there,
    // not an old lap of the buffer.
    if (!capture_ && pin_.Buffer() != nullptr) {
        std::memset(pin_.Buffer(), 0, pin_.BufferSize());
    }
    return SetState(KSSTATE_STOP);
}

NTSTATUS WaveRTClient::SetState(KSSTATE state)
{
    if (pin_.State() != KSSTATE_RUN || state == KSSTATE_RUN ||
        platform::GetClockMode() != platform::ClockMode::Virtual) {
        return pin_.SetState(state);
    }
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::thread stopper([&] {
        status = pin_.SetState(state);
        done = true;
    });
    for (int ms = 0; !done && ms < kStopLimitMs; ++ms) {
        platform::AdvanceMs(1);
    }
    stopper.join();
    return status;
}

void WaveRTClient::Poll()
{
    KSAUDIO_POSITION position = {};
    if (pin_.BufferSize() == 0 || !NT_SUCCESS(pin_.Stream()->GetPosition(&position))) {
        return;
    }
    const uint64_t size = pin_.BufferSize();
    completed_ += (position.PlayOffset + size - lastOffset_) % size;
    lastOffset_ = position.PlayOffset;
}

void WaveRTClient::CopyIn(const uint8_t* data, size_t bytes)
{
    const size_t size = pin_.BufferSize();
    const size_t at = written_ % size;
    const size_t first = std::min(bytes, size - at);
    if (data != nullptr) {
        std::memcpy(pin_.Buffer() + at, data, first);
        std::memcpy(pin_.Buffer(), data + first, bytes - first);
    } else {
        std::memset(pin_.Buffer() + at, 0, first);
        std::memset(pin_.Buffer(), 0, bytes - first);
    }
    written_ += bytes;
}

size_t WaveRTClient::Write(const uint8_t* data, size_t bytes)
{
    if (pin_.BufferSize() == 0) {
        return 0;
    }
    Poll();
    const uint64_t room = pin_.BufferSize() - std::min<uint64_t>(written_ - completed_, pin_.BufferSize());
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(room, bytes));
    CopyIn(data, taken);
    // Behind the caller's data the device finds silence, never an old lap of the buffer.
    if (taken == bytes) {
        CopyIn(nullptr, static_cast<size_t>(room - taken));
        written_ -= room - taken;
    }
    return taken;
}

void WaveRTClient::Read(std::vector<uint8_t>* out)
{
    if (pin_.BufferSize() == 0) {
        return;
    }
    Poll();
    const size_t size = pin_.BufferSize();
    while (read_ < completed_) {
        const size_t at = read_ % size;
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(completed_ - read_, size - at));
        out->insert(out->end(), pin_.Buffer() + at, pin_.Buffer() + at + chunk);
        read_ += chunk;
    }
}

} // namespace testbed::ks
