// A started headset that Windows stops and starts again to rebalance resources: the stop takes
// back every subdevice, connection and registration the start made and leaves no pool of it, and
// the new start registers them again under the next names and streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <testing/io.h>
#include <testing/platform.h>
#include <testing/portcls.h>

#include "E2eHeadset.h"
#include "asio/AsioClient.h"
#include "asio/AsioHeadset.h"
#include "ks/KsClient.h"
#include "ks/WavTransfer.h"

namespace {

using e2e::StartedHeadset;

std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> names;
    for (const auto& subdevice : platform::Subdevices(fdo)) {
        names.push_back(subdevice.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, uint64_t> PoolByTag()
{
    std::map<std::string, uint64_t> pool;
    for (const auto& usage : platform::OutstandingPool()) {
        pool[platform::TagText(usage.tag)] += usage.count;
    }
    return pool;
}

TEST(E2eRebalance, AStopAndStartRegistersEverythingAgainUnderTheNextNamesAndStreams)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    const PDEVICE_OBJECT fdo = headset.Pnp().FunctionalDevice();
    ASSERT_EQ(SubdeviceNames(fdo), (std::vector<std::u16string>{u"HPOut00Wave", u"Kestrel", u"MicIn00Wave"}));
    const size_t connections = platform::PhysicalConnections(fdo).size();

    ASSERT_EQ(headset.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(fdo), std::vector<std::u16string>{});
    EXPECT_TRUE(platform::PhysicalConnections(fdo).empty());
    EXPECT_FALSE(platform::HasAdapterPowerManagement(fdo));
    for (const auto& interface : platform::DeviceInterfaces()) {
        EXPECT_FALSE(interface.enabled) << "a stopped device offers no private interface";
    }
    const auto stopped = PoolByTag();

    ASSERT_EQ(headset.StartAgain(), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(fdo), (std::vector<std::u16string>{u"HPOut01Wave", u"Kestrel", u"MicIn01Wave"}));
    EXPECT_EQ(platform::PhysicalConnections(fdo).size(), connections);
    EXPECT_TRUE(platform::HasAdapterPowerManagement(fdo));
    ASSERT_EQ(headset.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(PoolByTag(), stopped) << "a stop leaves nothing of its start";
    ASSERT_EQ(headset.StartAgain(), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(fdo), (std::vector<std::u16string>{u"HPOut02Wave", u"Kestrel", u"MicIn02Wave"}));

    testbed::ks::WavAudio wav;
    wav.Format = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    wav.Data.resize(48000 * 4 / 5);
    for (size_t i = 0; i < wav.Data.size(); ++i) {
        wav.Data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const auto played = testbed::ks::PlayWav(headset.Render(), wav);
    ASSERT_EQ(played.Status, STATUS_SUCCESS) << played.Error;
    const std::vector<uint8_t> received = headset.Played().bytes;
    const auto first = std::find_if(received.begin(), received.end(), [](uint8_t b) { return b != 0; });
    ASSERT_GE(static_cast<size_t>(received.end() - first), wav.Data.size());
    EXPECT_TRUE(std::equal(wav.Data.begin(), wav.Data.end(), first)) << "played bit-exact after the restart";

    headset.Device().Endpoints().SetSignal(e2e::kCaptureEndpoint, testbed::Signal::Counter());
    testbed::ks::WavAudio recorded;
    const auto captured = testbed::ks::RecordWav(headset.Capture(), 100, &recorded);
    ASSERT_EQ(captured.Status, STATUS_SUCCESS) << captured.Error;
    EXPECT_TRUE(std::any_of(recorded.Data.begin(), recorded.Data.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
}

// What the device's data endpoints moved so far: bytes received on the render endpoint and
// packets sent on the capture endpoint.
struct EndpointCounts {
    size_t rendered;
    uint64_t captured;
    bool operator==(const EndpointCounts&) const = default;
};

EndpointCounts Moved(StartedHeadset& headset)
{
    return {headset.Played().bytes.size(), headset.Device().Endpoints().Tally(e2e::kCaptureEndpoint).packets};
}

NTSTATUS StopWhileTimeMoves(StartedHeadset& headset)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    platform::RunWhileTimeMoves([&] { status = headset.Stop(); });
    return status;
}

// A stop ends every running stream at once, whoever runs it: while stopped and after the next
// start the device takes and sends nothing for the clients of before, a WaveRT pin left open
// runs no more, and the clients that open the restarted device stream again.
TEST(E2eRebalance, AStopEndsEveryRunningStreamAndOnlyClientsOfTheRestartedDeviceStream)
{
    struct Client {
        const char* name;
        bool asio;
    };
    for (const Client& c : {Client{"WaveRT render and capture", false}, Client{"ASIO", true}}) {
        SCOPED_TRACE(c.name);
        StartedHeadset headset(asio_test::AsioHeadsetFile());
        ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
        std::unique_ptr<e2e::WaveRTStreaming> wave;
        std::unique_ptr<testbed::asio::AsioClient> asio;
        auto open = [&] {
            if (!c.asio) {
                wave = std::make_unique<e2e::WaveRTStreaming>(headset);
                return;
            }
            asio = std::make_unique<testbed::asio::AsioClient>();
            ASSERT_EQ(asio->Open(), STATUS_SUCCESS);
            ASSERT_EQ(asio->CreateBuffers(96, {{0, 0}, {0, 1}, {1, 0}}), STATUS_SUCCESS);
            ASSERT_EQ(asio->Start(), STATUS_SUCCESS);
        };
        ASSERT_NO_FATAL_FAILURE(open());
        auto run = [&](LONGLONG ms) { wave ? wave->For(ms) : platform::AdvanceMs(ms); };
        run(50);
        const EndpointCounts before = Moved(headset);
        ASSERT_GT(before.rendered, 0u);
        ASSERT_GT(before.captured, 0u);

        ASSERT_EQ(StopWhileTimeMoves(headset), STATUS_SUCCESS);
        const EndpointCounts stopped = Moved(headset);
        run(40);
        EXPECT_EQ(Moved(headset), stopped) << "the device moved data while stopped";
        if (wave) {
            EXPECT_EQ(wave->Render.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            EXPECT_NE(wave->Render.Run(), STATUS_SUCCESS) << "the stopped device's pin runs again";
        }

        ASSERT_EQ(headset.StartAgain(), STATUS_SUCCESS);
        run(40);
        EXPECT_EQ(Moved(headset), stopped) << "the clients of before stream on the restarted device";
        wave.reset();
        if (asio) asio->Close();  // a handle of the stopped device: whatever it answers, it goes
        ASSERT_NO_FATAL_FAILURE(open());
        run(40);
        const EndpointCounts reopened = Moved(headset);
        EXPECT_GT(reopened.rendered, stopped.rendered);
        EXPECT_GT(reopened.captured, stopped.captured);
        wave.reset();
        asio.reset();
        EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
    }
}

} // namespace
