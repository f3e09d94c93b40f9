// What a streaming setting's data endpoint carries, in both classes and both directions: a rate
// is offered only where the largest packet the stream moves at it fits one service interval of
// the endpoint (the render pacer's own bound, the nominal share rounded up for capture), a
// high-speed endpoint's extra transactions count, and a setting whose endpoint carries no frame,
// or that has no data endpoint at all, offers nothing; an interface left without a format is
// left out and the other starts.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "common/PoolTag.h"
#include "stream/UsbStream.h"
#include "uac1/HalUAC10.h"
#include "uac1/Uac1HalFixture.h"
#include "uac2/HalUAC20.h"
#include "uac1/UacDescriptorBuilder.h"

namespace {

using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;
using uac1test::UacDescriptorBuilder;
using namespace uac2test;

std::vector<ULONG> Rates(const Uac1HalFixture& device, ULONG engine) {
    std::vector<ULONG> rates;
    for (const WAVEFORMATEXTENSIBLE& format : device.EngineFormats(engine)) {
        if (std::find(rates.begin(), rates.end(), format.Format.nSamplesPerSec) == rates.end()) {
            rates.push_back(format.Format.nSamplesPerSec);
        }
    }
    return rates;
}

// A UAC1 headset of 16-bit stereo render at 48, 44.1 and 96 kHz and 16-bit mono capture at 48
// and 44.1 kHz; render or capture on the endpoint given, the other on one that carries every rate.
std::vector<uint8_t> Uac1Headset(bool capture, uint16_t maxPacket, bool feedback) {
    UacDescriptorBuilder b;
    b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute}).OutputTerminal(3, 0x0302, 2);
    b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
    b.AsInterface(1, 0).AsInterface(1, 1, !capture && feedback ? 2 : 1).AsGeneral(1);
    b.FormatTypeI(2, 2, 16, {48000, 44100, 96000});
    b.IsoEndpoint(0x01, capture ? 388 : maxPacket, !capture && feedback ? 0x81 : 0);
    b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000, 44100});
    b.IsoEndpoint(0x82, capture ? maxPacket : 98);
    return b.Build();
}

// The UAC2 headset of the examples' shape: 16-bit stereo render with feedback, 16-bit mono
// capture, at the model clock's 44.1, 48 and 96 kHz; the endpoint given on one direction, the
// other on one that carries every rate.
enum class Endpoint { Sized, None };
std::vector<uint8_t> Uac2Headset(bool capture, Endpoint shape, uint16_t maxPacket, uint8_t interval = 1) {
    Uac2DescriptorBuilder b;
    b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume})
        .OutputTerminal(3, 0x0302, 2, 10)
        .InputTerminal(4, 0x0201, 10, 1).FeatureUnit(5, 4, {kMuteVolume}).OutputTerminal(6, 0x0101, 5, 10);
    const auto next = [&](bool mine) {
        if (mine && shape == Endpoint::None) {
            b.NextWithoutEndpoints();
        } else {
            b.NextDataEndpoint(mine ? maxPacket : 392, mine ? interval : 1);  // 392 bytes carry every rate
        }
    };
    next(!capture);
    b.Streaming(1, 1, 2, {{2, 16}});
    next(capture);
    b.Streaming(2, 6, 1, {{2, 16}}, false);
    return b.Build();
}

struct OfferCase {
    const char* What;
    bool Uac2;
    bool HighSpeed;
    bool Capture;
    std::vector<uint8_t> Configuration;
    std::vector<ULONG> Offered;  // by the engine of that direction; empty: it is left out
};

void ExpectOffers(const OfferCase& c) {
    SCOPED_TRACE(c.What);
    {
        TestDeviceOptions options = c.Uac2 ? Uac2Options() : TestDeviceOptions{};
        options.HighSpeed = c.HighSpeed;
        Uac1HalFixture device(c.Configuration, options);
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        const ULONG direction = c.Capture ? kEngineDirectionCapture : kEngineDirectionRender;
        const ULONG other = c.Capture ? kEngineDirectionRender : kEngineDirectionCapture;
        const std::vector<ULONG> directions = device.StreamableEngineDirections();
        ASSERT_EQ(directions.size(), device.Hal()->GetStreamEngineCount());
        if (c.Offered.empty()) {
            EXPECT_EQ(directions, std::vector<ULONG>{other}) << "the interface is left out, the other starts";
        } else {
            ASSERT_EQ(directions.size(), 2u);
            EXPECT_EQ(Rates(device, directions[0] == direction ? 0 : 1), c.Offered);
        }
    }
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
}

// A 0-byte endpoint, one too small for a frame and a setting without a data endpoint offer no
// format, whatever the rates; their interface is left out.
TEST(StreamEndpointCapacity, ASettingWhoseEndpointCarriesNoFrameOffersNothing) {
    const OfferCase cases[] = {
        {"UAC1 render, 0 bytes", false, false, false, Uac1Headset(false, 0, true), {}},
        {"UAC1 adaptive render, 0 bytes", false, false, false, Uac1Headset(false, 0, false), {}},
        {"UAC1 render, 3 bytes for a 4-byte frame", false, false, false, Uac1Headset(false, 3, false), {}},
        {"UAC1 capture, 0 bytes", false, false, true, Uac1Headset(true, 0, false), {}},
        {"UAC1 high-speed capture, 0 bytes", false, true, true, Uac1Headset(true, 0, false), {}},
        {"UAC2 render, 0 bytes", true, true, false, Uac2Headset(false, Endpoint::Sized, 0), {}},
        {"UAC2 capture, 0 bytes", true, true, true, Uac2Headset(true, Endpoint::Sized, 0), {}},
        {"UAC2 render without a data endpoint", true, true, false, Uac2Headset(false, Endpoint::None, 0), {}},
        {"UAC2 capture without a data endpoint", true, true, true, Uac2Headset(true, Endpoint::None, 0), {}},
    };
    for (const OfferCase& c : cases) {
        ExpectOffers(c);
    }
}

// The bound is the pacer's largest packet for render (with evaluated feedback the whole share
// and a frame more) and the share rounded up for capture; exact fits are offered.
TEST(StreamEndpointCapacity, ARateIsOfferedOnlyWhereItsLargestPacketFits) {
    const OfferCase cases[] = {
        {"UAC1 capture, 90 bytes: 44.1 kHz sends 45 frames, 48 kHz 48", false, false, true,
         Uac1Headset(true, 90, false), {44100}},
        {"UAC1 capture, 96 bytes: both fit exactly", false, false, true, Uac1Headset(true, 96, false), {48000, 44100}},
        {"UAC2 high-speed render with feedback, 52 bytes: 13 frames fit", true, true, false,
         Uac2Headset(false, Endpoint::Sized, 52), {44100, 48000, 96000}},
        {"UAC2 high-speed render with feedback, 48 bytes: 96 kHz may need 13 frames", true, true, false,
         Uac2Headset(false, Endpoint::Sized, 48), {44100, 48000}},
        {"UAC2 full-speed render with feedback, 192 bytes: 48 kHz may need 49 frames", true, false, false,
         Uac2Headset(false, Endpoint::Sized, 192), {44100}},
        {"UAC2 full-speed render with feedback, 196 bytes", true, false, false,
         Uac2Headset(false, Endpoint::Sized, 196), {44100, 48000}},
        {"UAC2 high-speed capture, 24 bytes: 96 kHz sends 12 frames", true, true, true,
         Uac2Headset(true, Endpoint::Sized, 24), {44100, 48000, 96000}},
        {"UAC2 high-speed capture, 22 bytes", true, true, true, Uac2Headset(true, Endpoint::Sized, 22), {44100, 48000}},
    };
    for (const OfferCase& c : cases) {
        ExpectOffers(c);
    }
}

// wMaxPacketSize bits 11-12: a high-speed endpoint makes that many more transactions each
// microframe it is served, so it carries that many packets of its size; at full speed the bits
// are reserved and carry nothing.
TEST(StreamEndpointCapacity, AHighSpeedEndpointsExtraTransactionsCount) {
    constexpr uint16_t kOneMore = 1u << 11;
    constexpr uint16_t kTwoMore = 2u << 11;
    const OfferCase cases[] = {
        {"UAC1 high-speed adaptive render, 2 x 24 bytes: 96 kHz sends 12 frames", false, true, false,
         Uac1Headset(false, kOneMore | 24, false), {48000, 44100, 96000}},
        {"UAC1 high-speed capture, 3 x 8 bytes", false, true, true, Uac1Headset(true, kTwoMore | 8, false),
         {48000, 44100}},
        {"UAC1 full-speed adaptive render, 180 bytes and a reserved extra transaction", false, false, false,
         Uac1Headset(false, kOneMore | 180, false), {44100}},
        {"UAC2 render with feedback, 2 x 26 bytes", true, true, false,
         Uac2Headset(false, Endpoint::Sized, kOneMore | 26), {44100, 48000, 96000}},
        {"UAC2 render with feedback served each millisecond, 3 x 128 bytes: 97 frames", true, true, false,
         Uac2Headset(false, Endpoint::Sized, kTwoMore | 128, 4), {44100, 48000}},
        {"UAC2 capture, 2 x 12 bytes", true, true, true, Uac2Headset(true, Endpoint::Sized, kOneMore | 12),
         {44100, 48000, 96000}},
    };
    for (const OfferCase& c : cases) {
        ExpectOffers(c);
    }
}

// A parse failure whose status is the one a device without engines is refused with is a failure
// like any other: the start fails, nothing is taken for an interface left out.
class RefusingUac1Capture : public CHalUAC10 {
public:
    using CHalUAC10::CHalUAC10;
    NTSTATUS InsertWaveFormatToStream(CUSBStream* Stream, const UCHAR* FormatType, USHORT FormatTag,
                                      UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template) override {
        if (Stream->GetType() == kEngineDirectionCapture) {
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        return CHalUAC10::InsertWaveFormatToStream(Stream, FormatType, FormatTag, AlternateSetting, Template);
    }
};

class RefusingUac2Capture : public CHalUAC20 {
public:
    using CHalUAC20::CHalUAC20;

protected:
    NTSTATUS CompleteStream20(CUSBStream* Stream) override {
        return Stream->GetType() == kEngineDirectionCapture ? STATUS_DEVICE_CONFIGURATION_ERROR : STATUS_SUCCESS;
    }
};

template <class Hal>
NTSTATUS CreateRefusingHal(PUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId, USHORT ProductId) {
    return CreateClassHal<Hal>(Unknown, kTagUac1, Outer, VendorId, ProductId);
}

TEST(StreamEndpointCapacity, AFailedInterfaceParseIsNeverTakenForALeftOutInterface) {
    const struct {
        const char* What;
        std::vector<uint8_t> Configuration;
        bool Uac2;
        NTSTATUS (*CreateHal)(PUNKNOWN*, PUNKNOWN, USHORT, USHORT);
    } cases[] = {
        {"UAC1: the capture formats' insertion fails", uac1test::HeadsetConfiguration(), false,
         CreateRefusingHal<RefusingUac1Capture>},
        {"UAC2: the capture engine's completion fails", HeadsetBuilder().Build(), true,
         CreateRefusingHal<RefusingUac2Capture>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        {
            TestDeviceOptions options = c.Uac2 ? Uac2Options() : TestDeviceOptions{};
            options.CreateHal = c.CreateHal;
            Uac1HalFixture device(c.Configuration, options);
            EXPECT_EQ(device.Start(), STATUS_DEVICE_CONFIGURATION_ERROR);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

}  // namespace
