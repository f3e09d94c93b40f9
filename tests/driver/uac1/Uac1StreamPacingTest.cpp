// Render packet sizing, feedback evaluation and the capture ring.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "uac1/Uac1StreamPacing.h"

namespace {

// NextPacketFrames keeps state, so the sizes depend on how many packets were taken before.
std::vector<ULONG> Packets(Uac1RenderPacer& pacer, ULONG count) {
    std::vector<ULONG> frames(count);
    for (ULONG& f : frames) {
        f = pacer.NextPacketFrames();
    }
    return frames;
}

struct PacingCase {
    const char* What;
    ULONG Rate;
    ULONG PacketsPerFrame;
    ULONG DeviceRate;  // what feedback measured
    ULONG Smallest;
    ULONG Largest;
};

// 1000 times PacketsPerFrame packets make one second, so the sizes must add up to the estimated
// rate and differ by at most one. For example, 47990 Hz gives 990 packets of 48 and 10 of 47, and
// 96010 Hz at 4 packets a frame gives 4000 packets, 10 of them with 25 frames.
TEST(Uac1RenderPacing, EverySecondCarriesTheEstimatedRateInEvenPackets) {
    const PacingCase cases[] = {
        {"44.1 kHz full speed", 44100, 1, 44100, 44, 45},
        {"48 kHz full speed", 48000, 1, 48000, 48, 48},
        {"48 kHz device a little slow", 48000, 1, 47990, 47, 48},
        {"44.1 kHz device a little fast", 44100, 1, 44130, 44, 45},
        {"88.2 kHz full speed", 88200, 1, 88200, 88, 89},
        {"44.1 kHz high speed", 44100, 8, 44100, 5, 6},
        {"48 kHz high speed", 48000, 8, 48000, 6, 6},
        {"96 kHz at 4 packets a frame", 96000, 4, 96010, 24, 25},
    };
    for (const PacingCase& c : cases) {
        Uac1RenderPacer pacer;
        pacer.Open(c.Rate, c.PacketsPerFrame);
        // Setting EstimatedRate after Open replaces the rate the packets are paced on.
        pacer.EstimatedRate = c.DeviceRate;
        const std::vector<ULONG> second = Packets(pacer, 1000 * c.PacketsPerFrame);
        EXPECT_EQ(std::accumulate(second.begin(), second.end(), 0ul), c.DeviceRate) << c.What;
        EXPECT_EQ(*std::min_element(second.begin(), second.end()), c.Smallest) << c.What;
        EXPECT_EQ(*std::max_element(second.begin(), second.end()), c.Largest) << c.What;
    }
}

// 44.1 frames per packet: nine packets of 44 and one of 45 make 441 in every group of ten, and the
// extra frame always comes in the tenth packet.
TEST(Uac1RenderPacing, At44100EveryTenthPacketCarriesTheExtraFrame) {
    Uac1RenderPacer pacer;
    pacer.Open(44100, 1);
    for (int urb = 0; urb < 3; ++urb) {
        const std::vector<ULONG> frames = Packets(pacer, 10);
        EXPECT_EQ(std::accumulate(frames.begin(), frames.end(), 0ul), 441u);
        EXPECT_EQ(std::count(frames.begin(), frames.end(), 45ul), 1);
        EXPECT_EQ(frames.back(), 45u);
    }
}

// Packs each value as a 3-byte little-endian feedback word.
std::vector<UCHAR> FeedbackBytes(std::initializer_list<ULONG> values) {
    std::vector<UCHAR> bytes;
    for (ULONG v : values) {
        bytes.insert(bytes.end(), {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16)});
    }
    return bytes;
}

// Cuts the bytes into 3-byte packets; the packet whose index equals shortPacket gets a length of
// 2, and the default ~0u matches none. current is the estimate returned when nothing is accepted.
ULONG Evaluate(const std::vector<UCHAR>& bytes, ULONG nominal, ULONG current, ULONG shortPacket = ~0u) {
    std::vector<Uac1FeedbackPacket> packets;
    for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        packets.push_back({bytes.data() + i, ULONG(i / 3) == shortPacket ? 2u : 3u});
    }
    return Uac1EvaluateFeedback(packets.data(), ULONG(packets.size()), nominal, 1, current);
}

// 10.14 samples per frame for a rate at full speed
constexpr ULONG TenFourteen(double rate) { return ULONG(rate / 1000.0 * 16384.0); }

// Every case starts from an estimate of 44000. 45200 Hz is outside the window of a 44100 stream
// and is ignored. 60000 Hz is dropped, and TenFourteen truncates 47990 Hz to 786268, so its mean
// with 48 << 14 (786432) is 786350, which gives 47994 Hz. 45050 Hz is clamped to 45000 Hz, 450
// frames per 10 ms.
TEST(Uac1Feedback, TruncatedValuesAreMendedAndFarValuesIgnored) {
    struct FeedbackCase {
        const char* What;
        std::vector<UCHAR> Bytes;
        ULONG Nominal;
        ULONG Expected;
    };
    const FeedbackCase cases[] = {
        {"44.1 truncated by the device", {0x40, 0x06, 0x0B}, 44100, 44100},
        {"exactly 48.0", FeedbackBytes({48u << 14, 48u << 14}), 48000, 48000},
        {"45200 Hz for a 44100 stream", FeedbackBytes({TenFourteen(45200)}), 44100, 44000},
        {"mean of the accepted values only", FeedbackBytes({TenFourteen(47990), TenFourteen(60000), 48u << 14}), 48000, 47994},
        {"within the window but past the buffer", FeedbackBytes({TenFourteen(45050)}), 44100, 45000},
        {"nothing accepted keeps the estimate", FeedbackBytes({0, 0}), 48000, 44000},
    };
    for (const FeedbackCase& c : cases) {
        EXPECT_EQ(Evaluate(c.Bytes, c.Nominal, 44000), c.Expected) << c.What;
    }
}

// The first packet (47000 Hz) is marked 2 bytes long and skipped, leaving 48000 Hz.
TEST(Uac1Feedback, ShortPacketsAreNotRead) {
    EXPECT_EQ(Evaluate(FeedbackBytes({TenFourteen(47000), 48u << 14}), 48000, 1, 0), 48000u);
}

// 45100 Hz is clamped so that a 10-packet URB never needs more than the buffer's 450 frames; 200
// URBs check that no drift adds up past it.
TEST(Uac1Feedback, ClampedEstimateNeverOverfillsTheRenderBuffer) {
    Uac1RenderPacer pacer;
    pacer.Open(44100, 1);
    pacer.EstimatedRate = Evaluate(FeedbackBytes({TenFourteen(45100)}), 44100, 44100);
    const ULONG bufferFrames = Uac1RenderPacer::BufferFramesPerMs(44100, 1) * 10;
    EXPECT_EQ(bufferFrames, 450u);
    for (int urb = 0; urb < 200; ++urb) {
        const std::vector<ULONG> frames = Packets(pacer, 10);
        ASSERT_LE(std::accumulate(frames.begin(), frames.end(), 0ul), bufferFrames);
    }
}

class CaptureRingFixture {
public:
    // The storage is filled with 0xEE, so bytes that were never written stand out in the output.
    explicit CaptureRingFixture(ULONG size) : Storage(size, 0xEE) { Ring.Attach(Storage.data(), size); }
    // TakeWholeFrames returns the byte count of the whole frames it can deliver and points data at
    // them, either in the ring or in the scratch; they are copied before Consume moves past them.
    std::vector<UCHAR> Take(ULONG blockAlign, ULONG scratchLength) {
        std::vector<UCHAR> scratch(scratchLength);
        const UCHAR* data = nullptr;
        const ULONG whole = Ring.TakeWholeFrames(blockAlign, scratch.data(), scratchLength, &data);
        std::vector<UCHAR> out(data, data + whole);
        Ring.Consume(whole);
        return out;
    }
    std::vector<UCHAR> Storage;
    CUac1CaptureRing Ring;
};

// Six bytes with a 4-byte block align give one frame, and 2 bytes stay. The next 6 bytes join
// those 2 to make two frames: {5, 6, 1, 2} and {3, 4, 5, 6}.
TEST(Uac1CaptureRing, DeliversWholeFramesAndKeepsTheRest) {
    CaptureRingFixture f(16);
    const UCHAR packet[] = {1, 2, 3, 4, 5, 6};
    f.Ring.Write(packet, 6);
    EXPECT_EQ(f.Take(4, 64), (std::vector<UCHAR>{1, 2, 3, 4}));
    f.Ring.Write(packet, 6);
    EXPECT_EQ(f.Take(4, 64), (std::vector<UCHAR>{5, 6, 1, 2, 3, 4, 5, 6}));
}

// After 8 bytes are written and taken, the next 8 fill offsets 8 to 11 and then 0 to 3 of the
// 12-byte ring. A 4-byte scratch yields one frame, and the next call yields the rest.
TEST(Uac1CaptureRing, WrappedFramesArriveContiguousWithinTheScratch) {
    CaptureRingFixture f(12);
    const UCHAR fill[] = {0, 0, 0, 0, 0, 0, 0, 0};
    f.Ring.Write(fill, 8);
    f.Take(4, 64);
    const UCHAR packet[] = {1, 2, 3, 4, 5, 6, 7, 8};
    f.Ring.Write(packet, 8);
    EXPECT_EQ(f.Take(4, 4), (std::vector<UCHAR>{1, 2, 3, 4}));
    EXPECT_EQ(f.Take(4, 64), (std::vector<UCHAR>{5, 6, 7, 8}));
}

// The 8 kHz result is one URB plus one more 2-byte frame. When the URB is the smaller size, 40 ms
// of data is returned.
TEST(Uac1CaptureRing, SizeCoversOneUrbForLowRatesOnLargePackets) {
    // 8 kHz mono 16-bit: 40 ms is 640 bytes, but one 10-packet URB of 192-byte packets is 1920.
    EXPECT_EQ(CUac1CaptureRing::RequiredSize(16000, 2, 10, 96), 10u * 192 + 2);
    // 48 kHz stereo 16-bit with 49-frame packets: 40 ms (7680 bytes) already covers an URB.
    EXPECT_EQ(CUac1CaptureRing::RequiredSize(192000, 4, 10, 49), 7680u);
    // a 0-frame packet size adds nothing to the 40 ms
    EXPECT_EQ(CUac1CaptureRing::RequiredSize(16000, 2, 10, 0), 640u);
}

}  // namespace
