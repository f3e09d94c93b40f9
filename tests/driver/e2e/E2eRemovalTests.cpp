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

using Streaming = e2e::WaveRTStreaming;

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
