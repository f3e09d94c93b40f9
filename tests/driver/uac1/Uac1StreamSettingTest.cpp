// The alternate-setting records a UAC1 parse leaves on each stream: what open, pacing and
// selection read instead of the configuration descriptor.
#include <gtest/gtest.h>

#include <vector>

#include "Uac1HalFixture.h"
#include "stream/UsbStream.h"

namespace {

using namespace uac1test;

// Returns null if the HAL has no engine at that index or the engine lacks the stream interface.
CUSBStream* Engine(Uac1HalFixture& device, ULONG index) {
    StreamEngineBaseInterface* base = nullptr;
    PVOID stream = nullptr;
    if (!NT_SUCCESS(device.Hal()->GetStreamEngine(index, &base)) ||
        !NT_SUCCESS(base->QueryInterface(IID_StreamEngineInterface, &stream))) {
        return nullptr;
    }
    // The interface pointer is converted to the CUSBStream that implements it, to reach
    // FindSetting.
    auto* engine = static_cast<CUSBStream*>(static_cast<StreamEngineInterface*>(stream));
    engine->Release();  // the HAL keeps the engine for the fixture's life
    return engine;
}

// HeadsetConfiguration's render interface is interface 1. Alternate 0 is the idle setting with no
// data endpoint, and alternate 1 has the data endpoint 0x01 and the feedback endpoint 0x81.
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
    // Rates keep the order they have in the descriptor.
    EXPECT_EQ(active->Rates[1], 44100u);
    EXPECT_TRUE(active->HasDataEndpoint);
    EXPECT_EQ(active->DataEndpoint, 0x01);
    EXPECT_EQ(active->DataMaxPacket, 196);
    EXPECT_EQ(active->DataInterval, 1);
    EXPECT_EQ(active->SyncType, 1);  // asynchronous
    EXPECT_EQ(active->FeedbackEndpoint, 0x81);
    EXPECT_EQ(active->FirstEndpointMaxPacket, 196);

    // Only alternates 0 and 1 exist, so any other number finds no record.
    EXPECT_EQ(render->FindSetting(2), nullptr);
}

// The capture engine is at index 1 on interface 2; an IN data stream has no feedback endpoint.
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
    // The interrupt endpoint 0x83 comes first. FirstEndpointMaxPacket records the first endpoint
    // listed (8), while the Data fields come from 0x82. The value 0x0D is transfer type 1
    // (isochronous) with sync bits 3. Alternate 0 is declared with no endpoints.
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
        // A 9-byte interface descriptor for interface 2, alternate 1, with one endpoint, followed
        // by a 7-byte endpoint 0x82. Bits 4 and 5 of row.attributes give usage 0, 2, 1 and 3 in
        // turn.
        const UCHAR bytes[] = {9, 0x04, 2, 1, 1, 1, 2, 0, 0, 7, 0x05, 0x82, row.attributes, 98, 0, 1};
        UsbDescriptorView interfaceView{};
        UsbDescriptorWalker walker(bytes, sizeof(bytes));
        ASSERT_EQ(walker.Next(&interfaceView), STATUS_SUCCESS);
        StreamSettingRecord record{};
        // The parser gets the walked interface descriptor and the bytes that follow its 9 bytes.
        UsbReadStreamSetting(interfaceView, bytes + 9, sizeof(bytes) - 9, &record);
        EXPECT_EQ(bool(record.HasDataEndpoint), row.data);
        EXPECT_EQ(record.DataEndpoint, row.data ? 0x82 : 0);
        EXPECT_EQ(record.FeedbackEndpoint, row.feedback);
    }
}

// A setting of alternate 1 declaring Endpoints endpoint descriptors, read from its bytes.
StreamSettingRecord ReadSetting(UCHAR Endpoints, const std::vector<UCHAR>& Following) {
    std::vector<UCHAR> bytes = {9, 0x04, 2, 1, Endpoints, 1, 2, 0, 0};
    bytes.insert(bytes.end(), Following.begin(), Following.end());
    UsbDescriptorView interfaceView{};
    UsbDescriptorWalker walker(bytes.data(), ULONG(bytes.size()));
    EXPECT_EQ(walker.Next(&interfaceView), STATUS_SUCCESS);
    StreamSettingRecord record{};
    UsbReadStreamSetting(interfaceView, bytes.data() + 9, ULONG(bytes.size() - 9), &record);
    return record;
}

// Pipes go by direction whatever order the endpoints are listed in: OUT data renders and is paced
// by the setting's own IN endpoint; a capture setting carries its audio on its IN one. A UAC1 synch
// endpoint carries no usage bits, so neither its place nor its bmAttributes make it data.
TEST(Uac1StreamSetting, PipesFollowDirectionNotListingOrder) {
    const struct {
        const char* name;
        std::vector<UCHAR> following;
        UCHAR data;  // 0: none
        UCHAR feedback;
        bool rateControl;
    } rows[] = {
        {"UAC1 synch endpoint listed first, named by the data endpoint",
         {9, 0x05, 0x81, 0x01, 3, 0, 1, 2, 0, 9, 0x05, 0x01, 0x09, 196, 0, 1, 0, 0x81, 7, 0x25, 0x01, 0x01, 0, 0, 0},
         0x01, 0x81, true},
        {"UAC1 synch endpoint listed first, not named",
         {7, 0x05, 0x81, 0x01, 3, 0, 1, 7, 0x05, 0x01, 0x09, 196, 0, 1, 7, 0x25, 0x01, 0x01, 0, 0, 0}, 0x01, 0x81,
         true},
        {"UAC1 data endpoint listed first",
         {9, 0x05, 0x01, 0x09, 196, 0, 1, 0, 0x81, 7, 0x25, 0x01, 0x01, 0, 0, 0, 9, 0x05, 0x81, 0x01, 3, 0, 1, 2, 0},
         0x01, 0x81, true},
        {"UAC2 feedback-usage endpoint listed first",
         {7, 0x05, 0x81, 0x11, 4, 0, 4, 7, 0x05, 0x01, 0x05, 0x88, 0x01, 1}, 0x01, 0x81, false},
        {"capture with an OUT feedback-usage endpoint listed first",
         {7, 0x05, 0x02, 0x11, 4, 0, 4, 7, 0x05, 0x82, 0x05, 98, 0, 1}, 0x82, 0, false},
        {"capture naming an OUT synch endpoint listed first",
         {9, 0x05, 0x02, 0x01, 3, 0, 1, 2, 0, 9, 0x05, 0x82, 0x09, 98, 0, 1, 0, 0x02}, 0x82, 0, false},
        {"a synch address outside the setting paces nothing",
         {9, 0x05, 0x01, 0x05, 196, 0, 1, 0, 0x82}, 0x01, 0, false},
        {"endpoint number 0 is the control pipe", {7, 0x05, 0x00, 0x09, 196, 0, 1}, 0, 0, false},
        {"IN endpoint number 0 is the control pipe too",
         {7, 0x05, 0x80, 0x05, 98, 0, 1, 7, 0x05, 0x82, 0x05, 98, 0, 1}, 0x82, 0, false},
        {"a feedback endpoint of number 0 paces nothing",
         {9, 0x05, 0x01, 0x05, 196, 0, 1, 0, 0x80, 9, 0x05, 0x80, 0x11, 3, 0, 1, 2, 0}, 0x01, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ULONG endpoints = 0;
        // Walks the descriptors by their length byte and counts those of type 0x05. The first row
        // counts two: two 9-byte endpoints and then a 7-byte class-specific descriptor.
        for (size_t at = 0; at + 1 < row.following.size(); at += row.following[at]) {
            endpoints += row.following[at + 1] == 0x05 ? 1 : 0;
        }
        const StreamSettingRecord record = ReadSetting(UCHAR(endpoints), row.following);
        EXPECT_EQ(bool(record.HasDataEndpoint), row.data != 0);
        EXPECT_EQ(record.DataEndpoint, row.data);
        EXPECT_EQ(record.FeedbackEndpoint, row.feedback);
        // Only the first three rows carry a class-specific endpoint descriptor (type 0x25) with
        // attributes byte 0x01, and only they expect rate control.
        EXPECT_EQ(bool(record.SampleRateControl), row.rateControl);
    }
}

// A render-only UAC1 device whose synch endpoint comes first streams its render path.
TEST(Uac1StreamSetting, RenderOnlyDeviceWithSynchEndpointFirstStarts) {
    // The 9-byte synch endpoint 0x81 comes first, and the data endpoint 0x01 names it in its synch
    // address byte; there is no capture interface.
    const auto configuration = UacDescriptorBuilder()
                                   .AcInterface(0)
                                   .InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0302, 1)
                                   .AsInterface(1, 0, 0).AsInterface(1, 1, 2).AsGeneral(1)
                                   .FormatTypeI(2, 2, 16, {48000})
                                   .Raw({9, 0x05, 0x81, 0x01, 3, 0, 1, 2, 0})
                                   .Raw({9, 0x05, 0x01, 0x05, 196, 0, 1, 0, 0x81})
                                   .Raw({7, 0x25, 0x01, 0x01, 0, 0, 0})
                                   .Build();
    Uac1HalFixture device(configuration);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Only the render direction is expected among the streamable engines.
    EXPECT_EQ(device.StreamableEngineDirections(), std::vector<ULONG>{kEngineDirectionRender});
    CUSBStream* render = Engine(device, 0);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->FindSetting(1)->DataEndpoint, 0x01);
    EXPECT_EQ(render->FindSetting(1)->FeedbackEndpoint, 0x81);
}

// One endpoint carries one pipe: a render setting's feedback endpoint that another interface
// streams from leaves the later of the two settings out. A synch address naming that endpoint
// without listing it opens no pipe on it, and both streams stay.
TEST(Uac1StreamSetting, AnEndpointServesOneInterface) {
    // The render setting lists 0x82 as an endpoint and also names it as its synch address, while
    // capture streams its audio on 0x82.
    const std::vector<uint8_t> renderListsFeedback = {9, 0x05, 0x01, 0x05, 196, 0, 1, 0, 0x82, 9, 0x05, 0x82, 0x01, 3,
                                                      0, 1, 2, 0};
    // The render setting only names 0x82 in its synch address byte and lists no second endpoint.
    const std::vector<uint8_t> renderNamesOnly = {9, 0x05, 0x01, 0x05, 196, 0, 1, 0, 0x82};
    const std::vector<uint8_t> capture = {9, 0x05, 0x82, 0x05, 98, 0, 1, 0, 0};
    const struct {
        const char* name;
        bool renderFirst;
        const std::vector<uint8_t>* render;
        std::vector<ULONG> streamable;
    } rows[] = {
        {"render first: capture left out", true, &renderListsFeedback, {kEngineDirectionRender}},
        {"capture first: render left out", false, &renderListsFeedback, {kEngineDirectionCapture}},
        {"named, not listed: both stay", true, &renderNamesOnly, {kEngineDirectionRender, kEngineDirectionCapture}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UacDescriptorBuilder builder;
        builder.AcInterface(0)
            .InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0302, 1)
            .InputTerminal(4, 0x0201, 1).OutputTerminal(6, 0x0101, 4);
        const auto addRender = [&] {
            // When the render bytes list only one endpoint, the setting declares 1 endpoint,
            // otherwise 2.
            builder.AsInterface(1, 0, 0).AsInterface(1, 1, row.render == &renderNamesOnly ? 1 : 2).AsGeneral(1)
                .FormatTypeI(2, 2, 16, {48000}).Raw(*row.render);
        };
        const auto addCapture = [&] {
            builder.AsInterface(2, 0, 0).AsInterface(2, 1, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).Raw(capture);
        };
        // Building in either order shows that the setting parsed later is the one dropped.
        if (row.renderFirst) {
            addRender();
            addCapture();
        } else {
            addCapture();
            addRender();
        }
        Uac1HalFixture device(builder.Build());
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        // The third row keeps both the render and the capture engine.
        EXPECT_EQ(device.StreamableEngineDirections(), row.streamable);
    }
}

}  // namespace
