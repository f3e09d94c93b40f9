// The WaveRT filter of a stream engine: its description, data ranges, intersection and streams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include <testing/io.h>
#include <testing/platform.h>

#include "adapter/Adapter.h"
#include "miniport/MiniportIds.h"
#include "miniport/MiniportWaveRT.h"
#include "PropertyBytes.h"
#include "TopologyHarness.h"
#include "WaveRTHarness.h"

using namespace miniport_test;

namespace {

// Engine formats shared by the tests: two PCM formats at different rates and depths, and one float
// format.
const WAVEFORMATEXTENSIBLE kPcm48k16 = PcmFormat(2, 48000, 16, 16);
const WAVEFORMATEXTENSIBLE kPcm44k24 = PcmFormat(2, 44100, 24, 24);
const WAVEFORMATEXTENSIBLE kFloat48k = FloatFormat(2, 48000);

// Reads entry `entry` of the streaming pin's range list as an audio range. This is only valid for
// range entries; in the first test, entries 1 and 3 are attribute lists.
const KSDATARANGE_AUDIO& Range(const PCFILTER_DESCRIPTOR* description, ULONG entry)
{
    return *reinterpret_cast<const KSDATARANGE_AUDIO*>(description->Pins[0].KsPinDescriptor.DataRanges[entry]);
}

// PCM at 48 kHz/16 bits and 44.1 kHz/24 bits merge into one PCM range spanning both. The ASIO
// format adds no range, and float gets its own range. Each range is followed by its attribute
// list, which gives 4 entries.
TEST(WaveRTFilter, DataRangesWidenPerSubFormatAndCarryTheModeAttribute)
{
    WaveFilter filter(false, {kPcm48k16, kPcm44k24, AsioFormat(2, 48000), kFloat48k});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* description = filter.Description();
    const KSPIN_DESCRIPTOR& pin = description->Pins[0].KsPinDescriptor;
    ASSERT_EQ(pin.DataRangesCount, 4u);

    const KSDATARANGE_AUDIO& pcm = Range(description, 0);
    EXPECT_EQ(pcm.DataRange.FormatSize, 88u);
    // KSDATARANGE_ATTRIBUTES marks that an attribute list follows this range in the pin's list.
    EXPECT_EQ(pcm.DataRange.Flags, ULONG(KSDATARANGE_ATTRIBUTES));
    EXPECT_EQ(pcm.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(pcm.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(std::make_tuple(pcm.MaximumChannels, pcm.MinimumBitsPerSample, pcm.MaximumBitsPerSample,
                              pcm.MinimumSampleFrequency, pcm.MaximumSampleFrequency),
              std::make_tuple(2u, 16u, 24u, 44100u, 48000u));
    const KSDATARANGE_AUDIO& single = Range(description, 2);
    EXPECT_EQ(single.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(std::make_tuple(single.MinimumBitsPerSample, single.MaximumBitsPerSample, single.MinimumSampleFrequency,
                              single.MaximumSampleFrequency),
              std::make_tuple(32u, 32u, 48000u, 48000u));

    for (ULONG entry : {1u, 3u}) {
        const auto* attributes = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[entry]);
        ASSERT_EQ(attributes->Count, 1u);
        // 24 bytes is a bare KSATTRIBUTE (Size, Flags and the GUID) with no payload.
        EXPECT_EQ(attributes->Attributes[0]->Size, 24u);
        EXPECT_EQ(attributes->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
    }
}

// Start still succeeds; the pin simply offers nothing to intersect with.
TEST(WaveRTFilter, AsioOnlyFormatsLeaveTheStreamingPinWithoutRanges)
{
    WaveFilter filter(false, {AsioFormat(2, 48000), AsioFormat(2, 96000)});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    EXPECT_EQ(filter.Description()->Pins[0].KsPinDescriptor.DataRangesCount, 0u);
}

// Fault-injection loop: run n fails the nth pool allocation. The loop counts up until a run
// completes both Start and the pin open, and every earlier run must report
// STATUS_INSUFFICIENT_RESOURCES from whichever step failed.
TEST(WaveRTFilter, EveryAllocationFailureIsReported)
{
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        WaveFilter filter(false, {kPcm48k16, kFloat48k});
        // Armed after the filter is constructed, so only allocations made by Start and by opening
        // the pin are counted.
        platform::FailCall(platform::Fault::Pool, nth);
        const NTSTATUS init = filter.Start();
        NTSTATUS open = STATUS_SUCCESS;
        if (NT_SUCCESS(init)) {
            platform::ks::WaveRTPin pin(filter.Miniport());
            open = pin.Open(0, false, DataFormat(kPcm48k16));
        }
        // Cleared before the next run, and before this filter is torn down at the end of the loop
        // body.
        platform::ClearFaults();
        if (NT_SUCCESS(init) && NT_SUCCESS(open)) {
            break;
        }
        EXPECT_EQ(NT_SUCCESS(init) ? open : init, STATUS_INSUFFICIENT_RESOURCES);
    }
}

TEST(WaveRTFilter, AnEngineWithoutFormatsFailsInit)
{
    // An engine with no formats makes Start report STATUS_INSUFFICIENT_RESOURCES.
    WaveFilter filter(false, {});
    EXPECT_EQ(filter.Start(), STATUS_INSUFFICIENT_RESOURCES);
}

struct DirectionRow {
    bool Capture;
    ULONG TerminalTypeIndex;
    GUID NodeType;
    GUID SecondCategory;
    KSPIN_DATAFLOW StreamingFlow;
    std::vector<PCCONNECTION_DESCRIPTOR> Connections;
};

TEST(WaveRTFilter, DescriptionFollowsTheEngineDirection)
{
    // Connections are {FromNode, FromNodePin, ToNode, ToNodePin}. For render, filter pin 0 feeds
    // node 0 pin 1 and node 0 pin 0 feeds filter pin 1. For capture, filter pin 1 feeds node 0 and
    // node 0 feeds filter pin 0, so pin 0 is the streaming pin either way.
    const DirectionRow rows[] = {
        {false, kTerminalSpeaker, KSNODETYPE_DAC, KSCATEGORY_RENDER, KSPIN_DATAFLOW_IN,
         {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}}},
        {false, kTerminalSpdif, KSNODETYPE_SPDIF_INTERFACE, KSCATEGORY_RENDER, KSPIN_DATAFLOW_IN,
         {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}}},
        {true, kTerminalMicrophone, KSNODETYPE_ADC, KSCATEGORY_CAPTURE, KSPIN_DATAFLOW_OUT,
         {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}}},
    };
    for (const DirectionRow& row : rows) {
        SCOPED_TRACE(row.TerminalTypeIndex);
        WaveFilter filter(row.Capture, {kPcm48k16});
        filter.Engine()->SetTerminalTypeIndex(row.TerminalTypeIndex);
        ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
        const PCFILTER_DESCRIPTOR* description = filter.Description();
        ASSERT_EQ(description->PinCount, 2u);
        EXPECT_EQ(description->Pins[0].KsPinDescriptor.DataFlow, row.StreamingFlow);
        EXPECT_EQ(description->Pins[0].KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
        EXPECT_EQ(description->Pins[0].MaxFilterInstanceCount, 1u);
        EXPECT_NE(description->Pins[1].KsPinDescriptor.DataFlow, row.StreamingFlow);
        EXPECT_EQ(description->Pins[1].KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(*description->Nodes[0].Type, row.NodeType);
        ASSERT_EQ(description->CategoryCount, 4u);
        EXPECT_EQ(description->Categories[1], row.SecondCategory);
        EXPECT_EQ(description->Categories[3], miniport::EnumerationInterfaceClass);
        ASSERT_EQ(description->ConnectionCount, 2u);
        for (ULONG i = 0; i < 2; ++i) {
            // Compares the whole descriptor byte for byte, so every one of the four fields must
            // match the row.
            EXPECT_EQ(std::memcmp(&description->Connections[i], &row.Connections[i], sizeof(PCCONNECTION_DESCRIPTOR)), 0);
        }
        // The expected name is the same in all three rows, whatever the direction or terminal.
        EXPECT_EQ(std::u16string(filter.Subdevice()->GetSubdeviceName()), u"SpeakerWave");
    }
}

struct IntersectionRow {
    const char* Name;
    KSDATARANGE_AUDIO Client;
    ULONG OutputLength;
    NTSTATUS Status;
    ULONG ResultLength;
    // Expected is compared only on success; SampleSize is the expected KSDATAFORMAT SampleSize.
    WAVEFORMATEXTENSIBLE Expected;  // compared when the status is success
    ULONG SampleSize;
};

TEST(WaveRTFilter, IntersectionPicksOneOfTheEngineFormats)
{
    const GUID wildcard = {};
    const auto pcm = ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 44100, 48000);
    // The engine offers 16 and 24 bits at 48 kHz and 24 bits at 44.1 kHz. The result takes the
    // smaller of the client's and the filter's maxima: with a client range of 16..24 bits and
    // 44100..48000 Hz that is 24 bits at 48000, an engine format, with SampleSize 2 × 3 = 6. With
    // a client maximum of 20 bits and 96000 Hz it is 20 bits at 48000, which no format has. A size
    // query with no buffer reports 104 with STATUS_BUFFER_OVERFLOW, while 103 bytes gets
    // STATUS_BUFFER_TOO_SMALL and a length of 0.
    const IntersectionRow rows[] = {
        {"size query", pcm, 0, STATUS_BUFFER_OVERFLOW, 104, {}, 0},
        {"one byte short", pcm, 103, STATUS_BUFFER_TOO_SMALL, 0, {}, 0},
        {"the smaller maxima", pcm, 104, STATUS_SUCCESS, 104, PcmFormat(2, 48000, 24, 24), 6},
        {"maxima naming no engine format", ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 20, 44100, 96000), 104,
         STATUS_NO_MATCH, 0, {}, 0},
        {"rates above the range", ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 96000, 192000), 104,
         STATUS_NO_MATCH, 0, {}, 0},
        {"bits below the range", ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 8, 8, 44100, 48000), 104, STATUS_NO_MATCH, 0,
         {}, 0},
        {"a sub-format the engine lacks", ClientRange(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, 2, 16, 16, 48000, 48000),
         104, STATUS_NO_MATCH, 0, {}, 0},
        {"direct sound", ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 44100, 48000, KSDATAFORMAT_SPECIFIER_DSOUND),
         104, STATUS_NOT_SUPPORTED, 0, {}, 0},
        {"wildcard asks for the range's maxima", ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 0, 0, 0, 0, 0, wildcard), 104,
         STATUS_SUCCESS, 104, PcmFormat(2, 48000, 24, 24), 0},
        {"wildcard size query", ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 0, 0, 0, 0, 0, wildcard), 0,
         STATUS_BUFFER_OVERFLOW, 104, {}, 0},
    };
    for (const IntersectionRow& row : rows) {
        SCOPED_TRACE(row.Name);
        WaveFilter filter(false, {kPcm48k16, kPcm44k24, PcmFormat(2, 48000, 24, 24)});
        ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
        const PCFILTER_DESCRIPTOR* description = filter.Description();
        // The buffer is prefilled with 0xCC, so the compared bytes can match only if the miniport
        // actually wrote them.
        std::vector<UCHAR> result(row.OutputLength, 0xCC);
        ULONG length = 0;
        // The filter range passed is entry 0, the merged PCM range.
        const NTSTATUS status = filter.Miniport()->DataRangeIntersection(
            0, const_cast<PKSDATARANGE>(&row.Client.DataRange), description->Pins[0].KsPinDescriptor.DataRanges[0],
            row.OutputLength, result.empty() ? nullptr : result.data(), &length);
        EXPECT_EQ(status, row.Status);
        EXPECT_EQ(length, row.ResultLength);
        if (status == STATUS_SUCCESS) {
            const auto* format = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result.data());
            EXPECT_EQ(format->DataFormat.FormatSize, 104u);
            EXPECT_EQ(format->DataFormat.SampleSize, row.SampleSize);
            EXPECT_EQ(format->DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
            EXPECT_EQ(format->DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u);
            EXPECT_EQ(std::memcmp(&format->WaveFormatExt, &row.Expected, sizeof(WAVEFORMATEXTENSIBLE)), 0);
        }
    }
}

TEST(WaveRTFilter, AClientRangeShorterThanAnAudioRangeIsRefused)
{
    WaveFilter filter(false, {kPcm48k16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    auto client = ClientRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 16, 48000, 48000);
    // The header claims only a bare 64-byte KSDATARANGE, too short for the audio fields, so the
    // call is refused even with a full output buffer.
    client.DataRange.FormatSize = sizeof(KSDATARANGE);
    std::vector<UCHAR> result(104);
    ULONG length = 0;
    EXPECT_EQ(filter.Miniport()->DataRangeIntersection(0, &client.DataRange,
                                                       filter.Description()->Pins[0].KsPinDescriptor.DataRanges[0],
                                                       104, result.data(), &length),
              STATUS_INVALID_PARAMETER);
}

struct FormatRow {
    const char* Name;
    std::vector<UCHAR> Format;
    NTSTATUS Status;
};

// Sets FormatSize and grows the buffer if needed, but never shrinks it. Example: a 104-byte format
// with size 83 keeps all 104 bytes, while its header claims 83.
std::vector<UCHAR> WithSize(std::vector<UCHAR> format, ULONG size)
{
    reinterpret_cast<PKSDATAFORMAT>(format.data())->FormatSize = size;
    format.resize(std::max<size_t>(format.size(), size));
    return format;
}

std::vector<UCHAR> WithExtension(std::vector<UCHAR> format, USHORT cbSize)
{
    // The WAVEFORMATEX starts right after the 64-byte KSDATAFORMAT header.
    reinterpret_cast<PWAVEFORMATEX>(format.data() + sizeof(KSDATAFORMAT))->cbSize = cbSize;
    return format;
}

std::vector<UCHAR> WithMajor(std::vector<UCHAR> format, const GUID& major)
{
    reinterpret_cast<PKSDATAFORMAT>(format.data())->MajorFormat = major;
    return format;
}

std::vector<UCHAR> WithModeAttribute(std::vector<UCHAR> format, ULONG attributeSize, const GUID& attribute)
{
    reinterpret_cast<PKSDATAFORMAT>(format.data())->Flags |= KSDATAFORMAT_ATTRIBUTES;
    // Rounds up to a multiple of 8 for the attribute list: 104 stays 104, and 82 would become 88.
    format.resize((format.size() + 7) & ~size_t(7));
    // The list appended is 48 bytes: an 8-byte header giving a size of 48 and a count of 1, then
    // the attribute's Size and Flags, its GUID and the RAW mode GUID. attributeSize 40 matches the
    // attribute's own 24 bytes plus the 16-byte mode.
    const std::vector<UCHAR> list = Concat({Words({static_cast<LONG>(8 + 40), 1}),
                                            Words({static_cast<LONG>(attributeSize), 0}), GuidBytes(attribute),
                                            GuidBytes(AUDIO_SIGNALPROCESSINGMODE_RAW)});
    format.insert(format.end(), list.begin(), list.end());
    return format;
}

TEST(WaveRTFilter, NewStreamTakesOnlyWellFormedEngineFormats)
{
    const auto ext = DataFormat(kPcm48k16);
    // The plain format is 82 bytes, so size 81 is too short and 83 is a size that neither layout
    // has. A 22-byte extension on the plain format runs past its FormatSize, and 23 exceeds the
    // extensible maximum. The "not audio" row puts a sub-type GUID in the major-format field. Only
    // the mode attribute GUID is supported, and only at size 40.
    const FormatRow rows[] = {
        {"extensible", ext, STATUS_SUCCESS},
        {"plain wave format", PlainDataFormat(kPcm48k16), STATUS_SUCCESS},
        {"a format the engine lacks", DataFormat(kFloat48k), STATUS_INVALID_PARAMETER},
        {"an odd size", WithSize(ext, 83), STATUS_INVALID_PARAMETER},
        {"shorter than a wave format", WithSize(ext, 81), STATUS_INVALID_PARAMETER},
        {"an extension past the format", WithExtension(PlainDataFormat(kPcm48k16), 22), STATUS_INVALID_PARAMETER},
        {"an extension above 22 bytes", WithExtension(ext, 23), STATUS_INVALID_PARAMETER},
        {"not audio", WithMajor(ext, KSDATAFORMAT_SUBTYPE_ANALOG), STATUS_INVALID_PARAMETER},
        {"the RAW mode attribute", WithModeAttribute(ext, 40, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE), STATUS_SUCCESS},
        {"a mode attribute of 48 bytes", WithModeAttribute(ext, 48, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE),
         STATUS_INVALID_PARAMETER},
        {"another attribute", WithModeAttribute(ext, 40, KSDATAFORMAT_SUBTYPE_PCM), STATUS_NOT_SUPPORTED},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // Each row gets a fresh filter, so no earlier open can affect it.
        WaveFilter filter(false, {kPcm48k16});
        ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
        platform::ks::WaveRTPin pin(filter.Miniport());
        EXPECT_EQ(pin.Open(0, false, row.Format), row.Status);
    }
}

TEST(WaveRTFilter, OneStreamAtATime)
{
    WaveFilter filter(false, {kPcm48k16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    {
        platform::ks::WaveRTPin first(filter.Miniport());
        ASSERT_EQ(first.Open(0, false, DataFormat(kPcm48k16)), STATUS_SUCCESS);
        // A second open is refused while the first pin is still open.
        platform::ks::WaveRTPin second(filter.Miniport());
        EXPECT_EQ(second.Open(0, false, DataFormat(kPcm48k16)), STATUS_INVALID_DEVICE_REQUEST);
    }
    // Both pins above closed at the end of the block, so the slot is free again.
    platform::ks::WaveRTPin third(filter.Miniport());
    EXPECT_EQ(third.Open(0, false, DataFormat(kPcm48k16)), STATUS_SUCCESS);
}

TEST(WaveRTFilter, DestroyingTheMiniportWaitsForItsStream)
{
    WaveFilter filter(false, {kPcm48k16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    auto pin = std::make_unique<platform::ks::WaveRTPin>(filter.Miniport());
    ASSERT_EQ(pin->Open(0, false, DataFormat(kPcm48k16)), STATUS_SUCCESS);

    // Close runs on another thread because it must block while the pin is open. The 100 ms timeout
    // shows that it is still waiting.
    auto closed = std::async(std::launch::async, [&filter] { filter.Close(); });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Dropping the pin releases the stream and lets Close finish; the future is ready before it is
    // destroyed.
    pin.reset();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The wait for the last stream runs under the adapter's device mutex, which the destructor
// lets go once it is done.
TEST(WaveRTFilter, DestroyingTheMiniportWaitsHoldingTheAdapterDeviceMutex)
{
    PDRIVER_OBJECT driver = platform::CreateDriverObject(u"\\Driver\\WaveRTMutexAdapter");
    PDEVICE_OBJECT device = nullptr;
    // The device carries the adapter extension, whose AdapterDeviceMutex is the mutex under test.
    ASSERT_EQ(IoCreateDevice(driver, kAdapterDeviceExtensionSize, nullptr, FILE_DEVICE_KS, 0, FALSE, &device),
              STATUS_SUCCESS);
    PRKMUTEX mutex = &GetAdapterExtension(device)->AdapterDeviceMutex;
    // A KMUTEX starts signalled, so KeReadStateMutex reads 1 while no thread owns it and 0 while
    // one does.
    KeInitializeMutex(mutex, 0);
    {
        WaveFilter filter(false, {kPcm48k16});
        // The HAL is given this device before Start creates the miniport.
        filter.Hal()->SetDeviceObject(device);
        ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
        auto pin = std::make_unique<platform::ks::WaveRTPin>(filter.Miniport());
        ASSERT_EQ(pin->Open(0, false, DataFormat(kPcm48k16)), STATUS_SUCCESS);

        auto closed = std::async(std::launch::async, [&filter] { filter.Close(); });
        EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        EXPECT_EQ(KeReadStateMutex(mutex), 0) << "held while the destructor waits";
        pin.reset();
        ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(KeReadStateMutex(mutex), 1) << "released when it is done";
    }
    // The device and driver object are deleted only after the filter's scope has ended.
    IoDeleteDevice(device);
    platform::DeleteDriverObject(driver);
}

struct ModesRow {
    ULONG Pin;
    bool WithBuffer;
    ULONG Count;
    NTSTATUS Status;
    ULONG CountAfter;
};

TEST(WaveRTFilter, OffersTheRawModeOnTheStreamingPinOnly)
{
    WaveFilter filter(false, {kPcm48k16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    IMiniportAudioSignalProcessing* modes = nullptr;
    ASSERT_EQ(filter.Miniport()->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID*>(&modes)),
              STATUS_SUCCESS);
    // The bridge pin (1) has no modes, and its count stays at 1. On the streaming pin, a null
    // buffer is a count query that reports 1, and a buffer with count 0 is too small but still
    // reports 1. A buffer with count 4 receives the single RAW mode and a count of 1.
    const ModesRow rows[] = {
        {1, true, 1, STATUS_NOT_SUPPORTED, 1},
        {0, false, 0, STATUS_SUCCESS, 1},
        {0, true, 0, STATUS_BUFFER_TOO_SMALL, 1},
        {0, true, 4, STATUS_SUCCESS, 1},
    };
    for (const ModesRow& row : rows) {
        GUID mode = {};
        ULONG count = row.Count;
        EXPECT_EQ(modes->GetModes(row.Pin, row.WithBuffer ? &mode : nullptr, &count), row.Status);
        EXPECT_EQ(count, row.CountAfter);
        if (row.WithBuffer && row.Status == STATUS_SUCCESS) {
            EXPECT_EQ(mode, AUDIO_SIGNALPROCESSINGMODE_RAW);
        }
    }
    // A null count pointer is refused outright.
    EXPECT_EQ(modes->GetModes(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    modes->Release();
}

// The filter connects to the terminal its engine's interface links to, and to no other pin when
// the engine's path does not hold it.
TEST(WaveRTFilter, ResolvesItsStreamingTerminal)
{
    // 6 is the id of the stream output terminal in the graph below, while no unit has id 9.
    for (const ULONG link : {6u, 9u}) {
        WaveFilter filter(true, {kPcm48k16});
        TopologyDevice units;
        units.Input(5, kTerminalMicrophone).Output(6, 5, kTerminalStream).Output(7, 5, kTerminalSpeaker);
        // The engine is given the same unit pointers the TopologyDevice holds, in HAL order.
        for (ULONG i = 0; i < units.Hal()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            units.Hal()->GetUnit(i, &unit);
            filter.Engine()->AddUnit(unit);
        }
        filter.Engine()->SetStreamingTerminal(link);
        ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
        ULONG value = MAXULONG;
        // The value starts at MAXULONG, so a success that wrote nothing would not pass the check
        // for 6.
        EXPECT_EQ(filter.Subdevice()->ResolveConnection(&value), link == 6u ? STATUS_SUCCESS : STATUS_NOT_FOUND);
        if (link == 6u) {
            EXPECT_EQ(value, 6u);
        }
    }
}

TEST(WaveRTFilter, DeviceInformationFillsThirtyTwoBytes)
{
    WaveFilter filter(false, {kPcm48k16});
    HalDeviceInfo info = {};
    info.Flags = kHalFlagAsioInterface;
    filter.Hal()->SetDeviceInfo(info);
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    platform::ks::PropertyRequest request;
    request.Set = miniport::PrivateAudioSet;
    request.Id = miniport::kPrivateDeviceInfo;
    // 31 bytes is one short of the 32-byte structure and is refused. A larger 48-byte buffer
    // succeeds, but only 32 bytes come back.
    request.ValueSize = 31;
    EXPECT_EQ(filter.Port()->Property(request).Status, STATUS_INVALID_DEVICE_REQUEST);
    request.ValueSize = 48;
    const auto reply = filter.Port()->Property(request);
    EXPECT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_EQ(reply.ValueSize, 32u);
    EXPECT_EQ(std::memcmp(reply.Value.data(), &info, sizeof(info)), 0);
    // The HAL records which device-info index was last requested, and it must be 0.
    EXPECT_EQ(filter.Hal()->LastDeviceInfoIndex(), 0u);
}

TEST(WaveRTFilter, DeviceDescriptionIsBusMasterScatterGather)
{
    WaveFilter filter(false, {kPcm48k16});
    ASSERT_EQ(filter.Start(), STATUS_SUCCESS);
    DEVICE_DESCRIPTION description;
    // Filled with 0xFF so every checked field must have been written by the miniport.
    std::memset(&description, 0xFF, sizeof(description));
    ASSERT_EQ(filter.Miniport()->GetDeviceDescription(&description), STATUS_SUCCESS);
    EXPECT_TRUE(description.Master && description.ScatterGather && description.Dma32BitAddresses);
    EXPECT_FALSE(description.Dma64BitAddresses);
    EXPECT_EQ(description.InterfaceType, PCIBus);
    EXPECT_EQ(description.MaximumLength, 0x00FFFFFEu);
}

} // namespace
