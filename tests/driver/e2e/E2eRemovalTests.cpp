// A headset removed while a KS client streams through it: the streams end, the client closes
// its pins afterwards, and every port, miniport, transfer and registration goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <testing/platform.h>

#include "E2eHeadset.h"
#include "ks/KsClient.h"

namespace {

using e2e::StartedHeadset;
using testbed::ks::WaveRTClient;

const WAVEFORMATEX kStereo16 = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
const WAVEFORMATEX kMono16 = {WAVE_FORMAT_PCM, 1, 48000, 48000 * 2, 2, 16, 0};

struct Streaming {
    explicit Streaming(StartedHeadset& headset)
        : Render(headset.Render(), false), Capture(headset.Capture(), true), Audio(kStereo16.nAvgBytesPerSec, 0x5A)
    {
        EXPECT_EQ(Render.Open(kStereo16, 40), STATUS_SUCCESS);
        EXPECT_EQ(Capture.Open(kMono16, 40), STATUS_SUCCESS);
        Render.Write(Audio.data(), Audio.size());
        EXPECT_EQ(Render.Run(), STATUS_SUCCESS);
        EXPECT_EQ(Capture.Run(), STATUS_SUCCESS);
    }
    void For(LONGLONG ms)
    {
        for (LONGLONG i = 0; i < ms; ++i) {
            platform::AdvanceMs(1);
            Render.Write(Audio.data(), Audio.size());
            Capture.Read(&Recorded);
        }
    }
    WaveRTClient Render;
    WaveRTClient Capture;
    std::vector<uint8_t> Audio;
    std::vector<uint8_t> Recorded;
};

TEST(E2eRemoval, SurpriseRemovalWhileStreamingEndsTheStreamsAndTheClientClosesAfterwards)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    {
        Streaming streaming(headset);
        streaming.For(100);
        ASSERT_FALSE(streaming.Recorded.empty());
        const uint64_t played = streaming.Render.Completed();
        ASSERT_GT(played, 0u);

        headset.Device().Unplug();
        ASSERT_EQ(headset.Pnp().SurpriseRemoveDevice(), STATUS_SUCCESS);
        streaming.For(100);
        EXPECT_EQ(streaming.Render.Stop(), STATUS_SUCCESS);
        EXPECT_EQ(streaming.Capture.Stop(), STATUS_SUCCESS);
    }
    EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
}

// The client holds its pins past the removal, as an application holds its handles: the removal
// completes, and the miniport goes when the pins close.
TEST(E2eRemoval, RemovalWhileAClientStreamsCompletesAndThePinsCloseAfterwards)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    auto streaming = std::make_unique<Streaming>(headset);
    streaming->For(50);

    std::atomic<bool> removed{false};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::thread remover([&] {
        status = headset.Pnp().RemoveDevice();
        removed = true;
    });
    // However late a busy machine lets the remover run, time moves until it is done.
    while (!removed) {
        streaming->For(1);
    }
    remover.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(headset.Pnp().FunctionalDevice(), nullptr);
    streaming->For(20);
    streaming.reset();
    EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
}

} // namespace
