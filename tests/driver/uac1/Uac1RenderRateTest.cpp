// The rates a UAC1 render setting offers: those whose largest packet its data endpoint takes.
// The largest packet is the rate's share of a packet rounded up or, where explicit feedback can
// raise the rate, the whole share and one frame more; the pacer never builds a larger one.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Uac1HalFixture.h"
#include "uac1/Uac1StreamPacing.h"

namespace {

using namespace uac1test;

struct RenderEndpointCase {
    const char* What;
    bool HighSpeed;  // bInterval 1: 8 packets a millisecond
    bool Feedback;
    uint16_t MaxPacket;
    std::vector<ULONG> Offered;
};

// 16-bit stereo, 4 bytes a frame, listing 48, 44.1, 96 kHz and the highest rate a UAC1 format
// can name.
TEST(Uac1RenderRates, ARateWhoseLargestPacketOutgrowsTheDataEndpointIsNotOffered) {
    const RenderEndpointCase cases[] = {
        {"full speed with feedback, 196 bytes: 49 and 45 frames fit", false, true, 196, {48000, 44100}},
        {"full speed with feedback, 192 bytes: 48 kHz may need 49 frames", false, true, 192, {44100}},
        {"full speed with feedback, 180 bytes: 44.1 kHz never needs 46 frames", false, true, 180, {44100}},
        {"full speed adaptive, 192 bytes: 48 kHz sends 48 frames", false, false, 192, {48000, 44100}},
        {"full speed adaptive, 1023 bytes", false, false, 1023, {48000, 44100, 96000}},
        {"high speed with feedback it does not evaluate, 24 bytes", true, true, 24, {48000, 44100}},
        {"high speed adaptive, 48 bytes: 96 kHz sends 12 frames", true, false, 48, {48000, 44100, 96000}},
    };
    for (const RenderEndpointCase& c : cases) {
        SCOPED_TRACE(c.What);
        {
            UacDescriptorBuilder b;
            b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {Mute}).OutputTerminal(3, 0x0302, 2);
            b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute}).OutputTerminal(6, 0x0101, 5);
            b.AsInterface(1, 0).AsInterface(1, 1, c.Feedback ? 2 : 1).AsGeneral(1);
            b.FormatTypeI(2, 2, 16, {48000, 44100, 96000, 0xFFFFFF});
            b.IsoEndpoint(0x01, c.MaxPacket, c.Feedback ? 0x81 : 0);
            b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98);
            TestDeviceOptions options;
            options.HighSpeed = c.HighSpeed;
            Uac1HalFixture device(b.Build(), options);
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            std::vector<ULONG> rates;
            for (const WAVEFORMATEXTENSIBLE& format : device.EngineFormats(0)) {
                rates.push_back(format.Format.nSamplesPerSec);
            }
            EXPECT_EQ(rates, c.Offered);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// The bound the offer is judged by is the pacer's own: its largest packet at the nominal rate,
// and at the highest rate feedback can set, is exactly the bound.
TEST(Uac1RenderRates, ThePacersLargestPacketIsTheBoundTheOfferUses) {
    for (ULONG rate : {8000ul, 11025ul, 44100ul, 48000ul, 96000ul, 176400ul, 0xFFFFFFul}) {
        for (ULONG packets : {1ul, 2ul, 4ul, 8ul}) {
            for (bool feedback : {false, true}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(packets) + " packets a frame" +
                             (feedback ? ", feedback" : ""));
                Uac1RenderPacer pacer;
                pacer.Open(rate, packets);
                ULONG largest = 0;
                for (ULONG i = 0; i < 2000 * packets; ++i) {
                    // Feedback reaches the highest rate halfway, with what the nominal rate left.
                    if (feedback && i == 1000 * packets + 3) {
                        pacer.EstimatedRate = Uac1RenderPacer::HighestRate(rate, packets);
                    }
                    largest = std::max(largest, pacer.NextPacketFrames());
                }
                EXPECT_EQ(largest, Uac1RenderPacer::LargestPacketFrames(rate, packets, feedback));
            }
        }
    }
}

}  // namespace
