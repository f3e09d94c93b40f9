// The alternate-setting records a UAC1 parse leaves on each stream: what open, pacing and
// selection read instead of the configuration descriptor.
#include <gtest/gtest.h>

#include "Uac1HalFixture.h"
#include "stream/UsbStream.h"

namespace {

using namespace uac1test;

CUSBStream* Engine(Uac1HalFixture& device, ULONG index) {
    StreamEngineBaseInterface* base = nullptr;
    PVOID stream = nullptr;
    if (!NT_SUCCESS(device.Hal()->GetStreamEngine(index, &base)) ||
        !NT_SUCCESS(base->QueryInterface(IID_StreamEngineInterface, &stream))) {
        return nullptr;
    }
    auto* engine = static_cast<CUSBStream*>(static_cast<StreamEngineInterface*>(stream));
    engine->Release();  // the HAL keeps the engine for the fixture's life
    return engine;
}

TEST(Uac1StreamSetting, RenderSettingsCarryDataAndFeedbackEndpoints) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBStream* render = Engine(device, 0);
    ASSERT_NE(render, nullptr);

    const StreamSettingRecord* idle = render->FindSetting(0);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->InterfaceNumber, 1);
    EXPECT_EQ(idle->FormatType, 0);
    EXPECT_FALSE(idle->HasDataEndpoint);
    EXPECT_EQ(idle->FirstEndpointMaxPacket, 0);

    const StreamSettingRecord* active = render->FindSetting(1);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->InterfaceNumber, 1);
    EXPECT_EQ(active->EndpointCount, 2);
    EXPECT_EQ(active->FormatTag, 0x0001);
    EXPECT_EQ(active->FormatType, 1);
    EXPECT_EQ(active->Channels, 2);
    EXPECT_EQ(active->SubframeBytes, 2);
    EXPECT_EQ(active->BitResolution, 16);
    ASSERT_EQ(active->RateCount, 2u);
    EXPECT_EQ(active->Rates[0], 48000u);
    EXPECT_EQ(active->Rates[1], 44100u);
    EXPECT_TRUE(active->HasDataEndpoint);
    EXPECT_EQ(active->DataEndpoint, 0x01);
    EXPECT_EQ(active->DataMaxPacket, 196);
    EXPECT_EQ(active->DataInterval, 1);
    EXPECT_EQ(active->SyncType, 1);  // asynchronous
    EXPECT_EQ(active->FeedbackEndpoint, 0x81);
    EXPECT_EQ(active->FirstEndpointMaxPacket, 196);

    EXPECT_EQ(render->FindSetting(2), nullptr);
}

TEST(Uac1StreamSetting, CaptureSettingHasNoFeedback) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBStream* capture = Engine(device, 1);
    ASSERT_NE(capture, nullptr);
    const StreamSettingRecord* active = capture->FindSetting(1);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->InterfaceNumber, 2);
    EXPECT_EQ(active->DataEndpoint, 0x82);
    EXPECT_EQ(active->DataMaxPacket, 98);
    EXPECT_EQ(active->FeedbackEndpoint, 0);
    ASSERT_EQ(active->RateCount, 1u);
    EXPECT_EQ(active->Rates[0], 48000u);
}

// Pacing reads bInterval from the first isochronous data endpoint, whatever comes before it.
TEST(Uac1StreamSetting, DataEndpointIsTheFirstIsochronousDataEndpoint) {
    const auto configuration = UacDescriptorBuilder()
                                   .AcInterface(0)
                                   .InputTerminal(4, 0x0201, 1).OutputTerminal(6, 0x0101, 4)
                                   .AsInterface(1, 0, 0).AsInterface(1, 1, 2).AsGeneral(6)
                                   .FormatTypeI(1, 2, 16, {48000})
                                   .Raw({7, 0x05, 0x83, 0x03, 8, 0, 1})        // interrupt, 8 bytes
                                   .Raw({9, 0x05, 0x82, 0x0D, 98, 0, 4, 0, 0})  // isochronous, synchronous
                                   .Build();
    Uac1HalFixture device(configuration);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBStream* capture = Engine(device, 0);
    ASSERT_NE(capture, nullptr);
    const StreamSettingRecord* active = capture->FindSetting(1);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->FirstEndpointMaxPacket, 8);
    EXPECT_EQ(active->DataEndpoint, 0x82);
    EXPECT_EQ(active->DataInterval, 4);
    EXPECT_EQ(active->SyncType, 3);
    EXPECT_EQ(capture->FindSetting(0)->EndpointCount, 0);
}

// Usage types 0 (data) and 2 (implicit-feedback data) carry audio; 1 is explicit feedback and
// 3 is reserved, so neither is the setting's data endpoint (and a feedback endpoint without an
// OUT data endpoint to pace is none either).
TEST(Uac1StreamSetting, DataEndpointUsageIsDataOrImplicitFeedbackData) {
    const struct {
        UCHAR attributes;
        bool data;
        UCHAR feedback;
    } rows[] = {{0x05, true, 0}, {0x25, true, 0}, {0x15, false, 0}, {0x35, false, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.attributes));
        const UCHAR bytes[] = {9, 0x04, 2, 1, 1, 1, 2, 0, 0, 7, 0x05, 0x82, row.attributes, 98, 0, 1};
        UsbDescriptorView interfaceView{};
        UsbDescriptorWalker walker(bytes, sizeof(bytes));
        ASSERT_EQ(walker.Next(&interfaceView), STATUS_SUCCESS);
        StreamSettingRecord record{};
        UsbReadStreamSetting(interfaceView, bytes + 9, sizeof(bytes) - 9, &record);
        EXPECT_EQ(bool(record.HasDataEndpoint), row.data);
        EXPECT_EQ(record.DataEndpoint, row.data ? 0x82 : 0);
        EXPECT_EQ(record.FeedbackEndpoint, row.feedback);
    }
}

}  // namespace
