// Recording through the WaveRT filter of a started UAC1 headset: what the device sends arrives
// in the client's buffer intact, in order, without gaps.
#include <gtest/gtest.h>

#include <cstring>

#include <testing/platform.h>

#include "E2eHeadset.h"
#include "ks/KsClient.h"
#include "ks/WavTransfer.h"

namespace {

using e2e::StartedHeadset;

std::vector<uint16_t> Samples(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST(E2eCapture, TheDevicesCounterArrivesWithoutAGap)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    ASSERT_NE(headset.Capture(), nullptr);
    headset.Device().Endpoints().SetSignal(e2e::kCaptureEndpoint, testbed::Signal::Counter());
    testbed::ks::WavAudio audio;
    const auto result = testbed::ks::RecordWav(headset.Capture(), 300, &audio);
    ASSERT_EQ(result.Status, STATUS_SUCCESS) << result.Error;
    EXPECT_EQ(audio.Format.nChannels, 1);
    EXPECT_EQ(audio.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(audio.Format.wBitsPerSample, 16);
    const std::vector<uint16_t> samples = Samples(audio.Data);
    ASSERT_EQ(samples.size(), 300u * 48);
    size_t first = 0;
    while (first < samples.size() && samples[first] == 0) {
        ++first;
    }
    ASSERT_LT(first, 48u * 40) << "more than 40 ms of leading silence";
    for (size_t i = first + 1; i < samples.size(); ++i) {
        ASSERT_EQ(uint16_t(samples[i] - samples[i - 1]), 1u) << "sample " << i;
    }
}

// Packets the device sent empty add nothing to the client's buffer: the count goes on over
// them without a frame lost, shifted or stood in for.
TEST(E2eCapture, MissingPacketsAddNothingAndTheRestArrivesInOrder)
{
    StartedHeadset headset;
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    auto& endpoints = headset.Device().Endpoints();
    endpoints.SetSignal(e2e::kCaptureEndpoint, testbed::Signal::Counter());
    endpoints.MissPackets(e2e::kCaptureEndpoint, {40, 41, 90});
    testbed::ks::WavAudio audio;
    const auto result = testbed::ks::RecordWav(headset.Capture(), 200, &audio);
    ASSERT_EQ(result.Status, STATUS_SUCCESS) << result.Error;
    const std::vector<uint16_t> samples = Samples(audio.Data);
    size_t first = 0;
    while (first < samples.size() && samples[first] == 0) {
        ++first;
    }
    ASSERT_LT(first + 150 * 48, samples.size());
    for (size_t i = first + 1; i < samples.size(); ++i) {
        ASSERT_EQ(uint16_t(samples[i] - samples[i - 1]), 1u) << "sample " << i;
    }
}

} // namespace
