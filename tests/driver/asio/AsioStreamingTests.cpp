// ASIO streaming on the example headset with the virtual clock: render reaches the device bit
// exact, capture arrives in its ring with buffer switches, the kernel keeps its own ring state,
// the held stop request always completes, power changes restart only an owner, and the WaveRT
// path gets the stream back after the ASIO client is gone.
#include <testing/io.h>
#include <testing/registry.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "AsioHeadset.h"
#include "common/PoolTag.h"
#include "host/DriverHostRun.h"
#include "ks/KsClient.h"

namespace asio_test {
namespace {

using namespace testbed::asio;

void FillPattern(uint8_t* data, ULONG bytes) {
  for (ULONG i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
}

// The device got the ring cyclically from the kernel's start position on.
void ExpectRingPlayed(const uint8_t* ring, ULONG size, ULONG start, const std::vector<uint8_t>& played, size_t atLeast) {
  ASSERT_GE(played.size(), atLeast);
  for (size_t k = 0; k < played.size(); ++k) {
    ASSERT_EQ(played[k], ring[(start + k) % size]) << "byte " << k;
  }
}

bool Signalled(PKEVENT event) {
  LARGE_INTEGER zero{};
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

// Counts the buffer switches signalled while the clock runs ms milliseconds.
int RunAndCountSwitches(PKEVENT event, int ms) {
  int switches = 0;
  for (int i = 0; i < ms; ++i) {
    platform::AdvanceMs(1);
    switches += Signalled(event) ? 1 : 0;
  }
  return switches;
}

struct AsioStreaming : AsioHeadset {
  NTSTATUS Power(DEVICE_POWER_STATE state) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    platform::RunWhileTimeMoves([&] { status = headset->Pnp().SetDevicePower(state); });
    return status;
  }
};

TEST_P(AsioStreaming, RenderReachesTheDeviceBitExactAndCaptureArrivesWithBufferSwitches) {
  headset->Device().Endpoints().SetSignal(e2e::kCaptureEndpoint, testbed::Signal::Counter());
  ASSERT_EQ(client->CreateBuffers(96, {{0, 0}, {0, 1}, {1, 0}}), STATUS_SUCCESS);
  uint8_t* render = client->Data(kRenderRing);
  ASSERT_NE(render, nullptr);
  FillPattern(render, kRenderRingBytes);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  const ULONG start = client->Header(kRenderRing)->StartPosition;
  EXPECT_EQ(start, kRenderRingBytes - 192) << "one URB of 1 ms before the end";

  const int switches = RunAndCountSwitches(client->SwitchEvent(), 100);
  EXPECT_GE(switches, 85);
  EXPECT_GE(client->Header(kCaptureRing)->Switches, 85u);
  ExpectRingPlayed(render, kRenderRingBytes, start, headset->Played().bytes, 85 * 192);

  // The newest captured samples before the kernel's position count up by one.
  const AsioRingHeader* capture = client->Header(kCaptureRing);
  const uint8_t* data = client->Data(kCaptureRing);
  std::vector<uint16_t> samples(kCaptureRingBytes / 2);
  std::memcpy(samples.data(), data, kCaptureRingBytes);
  const size_t newest = (capture->Position / 2 + samples.size() - 1) % samples.size();
  for (size_t back = 1; back < 200; ++back) {
    const size_t i = (newest + samples.size() - back) % samples.size();
    const size_t next = (i + 1) % samples.size();
    ASSERT_EQ(uint16_t(samples[next] - samples[i]), 1u) << "sample " << i;
  }
  EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(client->Close(), STATUS_SUCCESS);
}

TEST_P(AsioStreaming, AProcessThatScribblesOverItsHeadersCannotMoveTheKernelsRing) {
  ASSERT_EQ(client->CreateBuffers(96, {{0, 0}}), STATUS_SUCCESS);
  uint8_t* render = client->Data(kRenderRing);
  FillPattern(render, kRenderRingBytes);
  AsioRingHeader* header = client->Header(kRenderRing);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  const ULONG start = header->StartPosition;
  for (int i = 0; i < 60; ++i) {
    header->Size = 0x7FFFFFF0;
    header->Position = 0xFFFFFF00;
    header->Active = 0;
    header->Channels = 64;
    header->Signal = 1;
    platform::AdvanceMs(1);
  }
  EXPECT_EQ(header->Size, kRenderRingBytes) << "the kernel publishes its own values";
  EXPECT_LT(header->Position, kRenderRingBytes);
  ExpectRingPlayed(render, kRenderRingBytes, start, headset->Played().bytes, 45 * 192);
  EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
}

TEST_P(AsioStreaming, OnlyTheOwnerStreamsAndItsDisposeOrCloseWhileStartedLeavesNothing) {
  auto second = OpenClient();
  ASSERT_NE(second, nullptr);
  StartStreaming(*client);
  EXPECT_EQ(second->CreateBuffers(96, {{0, 0}}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(second->Control(kDisposeBuffers, {}, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(second->Control(kStop, {}, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(second->Control(kGetOwnerFlag, {}, 4).Dword(), 1u);
  platform::AdvanceMs(20);
  EXPECT_EQ(client->DisposeBuffers(), STATUS_SUCCESS);  // while started
  EXPECT_EQ(second->Control(kGetOwnerFlag, {}, 4).Dword(), 0u);

  // The other client becomes owner, starts and goes away while started.
  StartStreaming(*second);
  platform::AdvanceMs(20);
  EXPECT_EQ(second->Close(), STATUS_SUCCESS);
  EXPECT_EQ(client->Control(kGetOwnerFlag, {}, 4).Dword(), 0u);
  StartStreaming(*client);
  const size_t before = headset->Played().bytes.size();
  platform::AdvanceMs(20);
  EXPECT_GT(headset->Played().bytes.size(), before);
}

// Outside D0 a stop is held; whatever ends it first completes it with Information 0.
TEST_P(AsioStreaming, AHeldStopCompletesOnD0CancelCloseRemovalAndSurpriseRemoval) {
  enum class Ending { BackToD0, Cancel, Close, Removal, SurpriseRemoval };
  struct Case {
    const char* what;
    Ending ending;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"D0", Ending::BackToD0, STATUS_SUCCESS},
      {"cancel", Ending::Cancel, STATUS_CANCELLED},
      {"close", Ending::Close, STATUS_CANCELLED},
      {"removal", Ending::Removal, STATUS_DELETE_PENDING},
      {"surprise removal", Ending::SurpriseRemoval, STATUS_DELETE_PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    StartStreaming(*client);
    platform::AdvanceMs(10);
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    auto stop = client->Send(kStop, {}, 0);
    ASSERT_FALSE(stop->Completed());
    EXPECT_EQ(client->Control(kStop, {}, 0).status, STATUS_INVALID_PARAMETER) << "one stop is held at most";
    switch (c.ending) {
      case Ending::BackToD0: Power(PowerDeviceD0); break;
      case Ending::Cancel: EXPECT_TRUE(stop->Cancel()); break;
      case Ending::Close: client->Close(); break;
      case Ending::Removal: platform::RunWhileTimeMoves([&] { headset->Remove(); }); break;
      case Ending::SurpriseRemoval: platform::RunWhileTimeMoves([&] { headset->Remove(true); }); break;
    }
    ASSERT_TRUE(stop->Wait());
    EXPECT_EQ(stop->Status(), c.status);
    EXPECT_EQ(stop->Information(), 0u);
    if (c.ending == Ending::Removal || c.ending == Ending::SurpriseRemoval) client->Abandon();
  }
}

TEST_P(AsioStreaming, ReturnToD0RestartsTheOwnersStreamsAndNothingOnceItIsGone) {
  StartStreaming(*client);
  platform::AdvanceMs(10);
  ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
  const ULONG switchesDown = client->Header(kCaptureRing)->Switches;
  platform::AdvanceMs(20);
  EXPECT_EQ(client->Header(kCaptureRing)->Switches, switchesDown) << "nothing streams in D3";
  ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_GE(RunAndCountSwitches(client->SwitchEvent(), 30), 20);

  // Gone while suspended: D0 restarts nothing.
  ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(client->Close(), STATUS_SUCCESS);
  ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
  const size_t before = headset->Played().bytes.size();
  platform::AdvanceMs(20);
  EXPECT_EQ(headset->Played().bytes.size(), before);
}

// Back in D0 the owner streams again first; a held stop is then served for its own sender.
TEST_P(AsioStreaming, ReturnToD0RestartsTheOwnerBeforeAHeldStopIsServedForItsSender) {
  enum class Held { None, Owners, Others, OwnersCancelled };
  struct Case {
    const char* what;
    Held held;
    NTSTATUS stopStatus;
    bool ownerStreams;
  };
  const Case cases[] = {
      {"no stop held", Held::None, STATUS_SUCCESS, true},
      {"the owner's stop held", Held::Owners, STATUS_SUCCESS, false},
      {"another client's stop held", Held::Others, STATUS_INVALID_PARAMETER, true},
      {"the owner's stop held and cancelled", Held::OwnersCancelled, STATUS_CANCELLED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto other = OpenClient();
    ASSERT_NE(other, nullptr);
    StartStreaming(*client);
    EXPECT_GE(RunAndCountSwitches(client->SwitchEvent(), 30), 20) << "before D3";
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    std::unique_ptr<platform::Request> stop;
    if (c.held == Held::Owners || c.held == Held::OwnersCancelled) stop = client->Send(kStop, {}, 0);
    if (c.held == Held::Others) stop = other->Send(kStop, {}, 0);
    if (c.held == Held::OwnersCancelled) {
      EXPECT_TRUE(stop->Cancel());
    }
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    if (stop != nullptr) {
      ASSERT_TRUE(stop->Wait());
      EXPECT_EQ(stop->Status(), c.stopStatus);
    }
    const size_t played = headset->Played().bytes.size();
    const int switches = RunAndCountSwitches(client->SwitchEvent(), 30);
    if (c.ownerStreams) {
      EXPECT_GE(switches, 20) << "after D0";
      EXPECT_GT(headset->Played().bytes.size(), played);
      EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(switches, 0) << "after D0";
      EXPECT_EQ(headset->Played().bytes.size(), played);
    }
  }
}

// SetSampleType only chooses: the ring, the stream and the channel information keep the type
// in effect until Close stores the chosen one.
TEST_P(AsioStreaming, AChosenSampleTypeTakesEffectOnlyAfterCloseForRingStreamAndChannelInfo) {
  ASSERT_EQ(client->Control(kSetSampleType, DwordBytes({27}), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(client->Control(kGetSampleTypes, {}, 12).Dword(0), 27u) << "the chosen type";
  const std::vector<uint8_t> render0 = DwordBytes({0, 0, 0, 0, 0});
  auto infoType = [&](AsioClient& c) {
    const Answer info = c.Control(kGetChannelInfo, render0, sizeof(AsioChannelInfo));
    return reinterpret_cast<const AsioChannelInfo*>(info.output.data())->SampleType;
  };
  EXPECT_EQ(infoType(*client), 16);
  ASSERT_EQ(client->CreateBuffers(96, {{0, 0}, {0, 1}}), STATUS_SUCCESS);
  EXPECT_EQ(client->Header(kRenderRing)->Size, kRenderRingBytes) << "40 ms of 16-bit samples";
  uint8_t* render = client->Data(kRenderRing);
  FillPattern(render, kRenderRingBytes);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  const ULONG start = client->Header(kRenderRing)->StartPosition;
  platform::AdvanceMs(40);
  ExpectRingPlayed(render, kRenderRingBytes, start, headset->Played().bytes, 30 * 192);
  EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(client->Close(), STATUS_SUCCESS);

  auto next = OpenClient();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(infoType(*next), 27);
  // The headset has no 24-in-32 format: the stream refuses the type in effect.
  EXPECT_EQ(next->CreateBuffers(96, {{0, 0}}), STATUS_NO_MATCH);
}

std::u16string SettingsKey(PDEVICE_OBJECT pdo) {
  return platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings";
}

// The ASIO headset with a microphone that takes 44.1 kHz beside 48 kHz, so that both streams
// take a rate other than the default.
testbed::DeviceFile AsioHeadsetWithMicrophoneAt44k1() {
  testbed::DeviceFile file = AsioHeadsetFile();
  std::vector<uint8_t>& configuration = file.configurationDescriptor;
  // The microphone's format type descriptor: 16-bit mono at one discrete rate, 48 kHz.
  const std::vector<uint8_t> at48k = {0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00};
  const auto format = std::search(configuration.begin(), configuration.end(), at48k.begin(), at48k.end());
  EXPECT_NE(format, configuration.end());
  if (format == configuration.end()) return file;
  format[0] = 0x0E;  // bLength, three bytes more
  format[7] = 2;     // bSamFreqType
  configuration.insert(format + at48k.size(), {0x44, 0xAC, 0x00});
  configuration[2] = uint8_t(configuration.size());
  configuration[3] = uint8_t(configuration.size() >> 8);
  return file;
}

// Latency, rate and chosen sample type are stored as they are set, and the same headset plugged
// in again (a machine keeps its instance, and with it its keys) starts with them. Each differs
// from its default (latency entry 4, 48 kHz, sample type 16).
TEST_P(AsioStreaming, SettingsPersistAcrossARestartOfTheDevice) {
  const auto plugTheSameHeadset = [&] {
    client.reset();
    headset = std::make_unique<e2e::StartedHeadset>(AsioHeadsetWithMicrophoneAt44k1());
    platform::SetDeviceInstance(headset->Pdo(), u"USB\\VID_3F11&PID_0A10\\KV-ASIO-0001");
    ASSERT_EQ(headset->Start(), STATUS_SUCCESS);
    client = OpenClient();
    ASSERT_NE(client, nullptr);
  };
  TearDown();
  ASSERT_NO_FATAL_FAILURE(plugTheSameHeadset());
  const std::u16string key = SettingsKey(headset->Pdo());
  ASSERT_EQ(client->Control(kSetLatency, DwordBytes({2}), 0).status, STATUS_SUCCESS);
  ASSERT_EQ(client->Control(kSetSampleRate, DwordBytes({44100}), 0).status, STATUS_SUCCESS);
  ASSERT_EQ(client->Control(kSetSampleType, DwordBytes({17}), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(client->Control(kGetSampleRate, {}, 4).Dword(), 44100u);
  EXPECT_EQ(client->Close(), STATUS_SUCCESS);
  const std::pair<std::u16string, ULONG> stored[] = {
      {u"ASIOMLDataLatency", 2}, {u"ASIOMLSampleRate", 44100}, {u"ASIOMLDataBitDepth", 17}};
  for (const auto& [name, value] : stored) {
    const auto found = platform::GetRegistryValue(key, name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->data, DwordBytes({value}));
  }
  TearDown();
  ASSERT_NO_FATAL_FAILURE(plugTheSameHeadset());
  ASSERT_EQ(SettingsKey(headset->Pdo()), key);
  EXPECT_EQ(client->Control(kGetLatencyTable, {}, 40).Dword(0), 2u);
  EXPECT_EQ(client->Control(kGetBufferFrames, {}, 8).Dword(0), 44u * 8);
  EXPECT_EQ(client->Control(kGetSampleRate, {}, 4).Dword(), 44100u);
  EXPECT_EQ(client->Control(kGetSampleTypes, {}, 12).Dword(0), 17u);
  const Answer info = client->Control(kGetChannelInfo, DwordBytes({0, 1}), sizeof(AsioChannelInfo));
  EXPECT_EQ(reinterpret_cast<const AsioChannelInfo*>(info.output.data())->SampleType, 17);
}

WAVEFORMATEX StereoPcm48k() {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 48000 * 4;
  return format;
}

// ASIO (type 5) takes the render stream from a running WaveRT client (type 3), whose audio
// stops reaching the device, and the WaveRT client has it again once ASIO is closed.
TEST_P(AsioStreaming, AsioTakesTheStreamFromWaveRTAndGivesItBackOnClose) {
  testbed::ks::WaveRTClient wave(headset->Render(), false);
  ASSERT_EQ(wave.Open(StereoPcm48k(), 20), STATUS_SUCCESS);
  std::vector<uint8_t> tone(48000 * 4, 0x11);
  wave.Write(tone.data(), tone.size());
  ASSERT_EQ(wave.Run(), STATUS_SUCCESS);
  platform::AdvanceMs(20);
  auto onlyByte = [&](size_t from, uint8_t value) {
    const auto played = headset->Played().bytes;
    size_t matching = 0;
    for (size_t i = from; i < played.size(); ++i) matching += played[i] == value ? 1 : 0;
    return std::pair<size_t, size_t>(matching, played.size() - from);
  };
  EXPECT_GT(onlyByte(0, 0x11).first, 0u);

  ASSERT_EQ(client->CreateBuffers(96, {{0, 0}}), STATUS_SUCCESS);
  std::memset(client->Data(kRenderRing), 0x22, kRenderRingBytes);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  platform::AdvanceMs(5);
  const size_t asioFrom = headset->Played().bytes.size();
  for (int i = 0; i < 30; ++i) {
    platform::AdvanceMs(1);
    wave.Write(tone.data(), tone.size());
  }
  const auto asio = onlyByte(asioFrom, 0x22);
  EXPECT_GT(asio.second, 0u);
  EXPECT_EQ(asio.first, asio.second) << "only ASIO audio while ASIO owns the stream";

  EXPECT_EQ(client->Close(), STATUS_SUCCESS);
  const size_t waveFrom = headset->Played().bytes.size();
  for (int i = 0; i < 30; ++i) {
    platform::AdvanceMs(1);
    wave.Write(tone.data(), tone.size());
  }
  EXPECT_GT(onlyByte(waveFrom, 0x11).first, 0u) << "WaveRT plays again";
  EXPECT_EQ(wave.Stop(), STATUS_SUCCESS);
}

// The WaveRT client keeps its transfers when an ASIO start fails after it prepared the render
// stream (the capture stream's open fails): the render stream is unprepared and goes back.
TEST_P(AsioStreaming, AFailedAsioStartGivesARunningWaveRTClientItsTransfersBack) {
  testbed::ks::WaveRTClient wave(headset->Render(), false);
  ASSERT_EQ(wave.Open(StereoPcm48k(), 20), STATUS_SUCCESS);
  std::vector<uint8_t> tone(48000 * 4, 0x11);
  wave.Write(tone.data(), tone.size());
  ASSERT_EQ(wave.Run(), STATUS_SUCCESS);
  platform::AdvanceMs(20);
  ASSERT_EQ(client->CreateBuffers(96, {{0, 0}, {0, 1}, {1, 0}}), STATUS_SUCCESS);
  platform::FailPoolTag(MakePoolTag("US10"));  // the capture stream's ring
  EXPECT_EQ(client->Start(), STATUS_INSUFFICIENT_RESOURCES);
  platform::ClearFaults();
  const size_t from = headset->Played().bytes.size();
  for (int i = 0; i < 30; ++i) {
    platform::AdvanceMs(1);
    wave.Write(tone.data(), tone.size());
  }
  const auto played = headset->Played().bytes;
  EXPECT_GE(std::count(played.begin() + from, played.end(), 0x11), 20 * 192) << "WaveRT plays again";
  EXPECT_EQ(wave.Stop(), STATUS_SUCCESS);
}

// A UAC2 headset listed with the ASIO flag on its headphone and microphone terminals.
testbed::DeviceFile Uac2AsioHeadsetFile() {
  testbed::DeviceFile file = *testbed::LoadDeviceFile(host_test::Device("uac2-generic-headset.json")).file;
  const uint8_t ids[] = {0x8C, 0x0D, 0xE1, 0x01};
  std::copy(std::begin(ids), std::end(ids), file.deviceDescriptor.begin() + 8);
  return file;
}

TEST_P(AsioStreaming, RenderOverAUac2HeadsetWithTheAsioFlagReachesItBitExact) {
  TearDown();
  headset = std::make_unique<e2e::StartedHeadset>(Uac2AsioHeadsetFile());
  ASSERT_EQ(headset->Start(), STATUS_SUCCESS);
  client = OpenClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Control(kGetChannels, {}, 16).Dword(1), 2u);
  ASSERT_EQ(client->CreateBuffers(96, {{0, 0}, {0, 1}}), STATUS_SUCCESS);
  uint8_t* render = client->Data(kRenderRing);
  ASSERT_NE(render, nullptr);
  FillPattern(render, kRenderRingBytes);
  ASSERT_EQ(client->Start(), STATUS_SUCCESS);
  const ULONG start = client->Header(kRenderRing)->StartPosition;
  EXPECT_GE(RunAndCountSwitches(client->SwitchEvent(), 60), 45);
  ExpectRingPlayed(render, kRenderRingBytes, start, headset->Played().bytes, 45 * 192);
  EXPECT_EQ(client->Stop(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Callers, AsioStreaming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Caller32" : "Caller64"; });

}  // namespace
}  // namespace asio_test
