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

} // namespace
