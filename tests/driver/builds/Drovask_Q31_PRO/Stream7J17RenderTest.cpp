// The 7J17 render stream on a UAC1 headset with a stand-in for the chip's register write:
// the register bits each opened format sets, no feedback, and the format set that follows the
// output terminal's type, swapped under the lock every reader of the format lists takes; the
// 7J17 family row makes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <typeindex>

#include <testing/platform.h>

#include "chips/hal/ChipHal_tables.h"
#include "units/TerminalUnits.h"
#include "chips/7j17/USBStream7J17Render.h"
#include "uac1/USBStream10.h"
#include "uac1/StreamClient.h"
#include "uac2/Uac2StreamBench.h"

namespace {

using namespace uac2test;

// The interface number is passed both to the stream's constructor and to the bench, so the two
// agree.
constexpr ULONG kRenderInterface1 = 1;

// What the 7J17 HAL's register write was asked: register, value, mask.
struct ChipRegisterDouble : ChipRegisterInterface {
  // Records each call and always succeeds, so a test's expected list is exactly the sequence of
  // writes the stream made.
  NTSTATUS WriteChipRegister(ULONG registerIndex, USHORT value, USHORT mask) override {
    writes.emplace_back(registerIndex, value, mask);
    return STATUS_SUCCESS;
  }
  std::vector<std::tuple<ULONG, USHORT, USHORT>> writes;
};

// Exposes the stream's protected engine mutex so the lock test can hold it the way a format-list
// reader does.
class CTestStream7J17 : public CUSBStream7J17Render {
 public:
  CTestStream7J17() : CUSBStream7J17Render(nullptr, kRenderInterface1) {}
  CKernelMutex& EngineMutex() { return m_EngineMutex; }
};

WAVEFORMATEXTENSIBLE Stereo16(ULONG rate) { return coretest::Pcm(2, rate, 16); }
WAVEFORMATEXTENSIBLE Float32(ULONG rate) { return coretest::IeeeFloat(2, rate); }

// The stream on the UAC1 headset's render interface, with an output terminal of types
// Speaker, Headphone and SPDIF, and its PCM formats.
struct Bench7J17 {
  Bench7J17() : bench(uac1test::HeadsetConfiguration(), false) {
    stream = Make<CTestStream7J17>();
    EXPECT_EQ(stream->Init(0, static_cast<AudioHalInterface*>(bench.Hal()), &chip), STATUS_SUCCESS);
    // Float32 at 48 kHz is offered alongside the PCM rates. Offered results therefore always
    // include it, and the terminal-type test removes it before comparing.
    bench.Prepare(stream.get(), kRenderInterface1, {{Stereo16(48000), 1}, {Stereo16(44100), 1}, {Stereo16(32000), 1}, {Float32(48000), 1}});
    terminal = Make<COutputTerminalUnit>(nullptr, 3);
    // The type values 1, 2 and 3 are what the tests below call Speaker, Headphone and SPDIF.
    const ULONG types[] = {1, 2, 3};
    EXPECT_EQ(terminal->Init(2, 3, types, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->InsertUnit(terminal.get()), STATUS_SUCCESS);
  }
  // Sorted pairs of format tag and rate, so a comparison ignores the order in which the stream
  // lists its formats.
  std::vector<std::pair<USHORT, ULONG>> Offered() {
    std::vector<std::pair<USHORT, ULONG>> formats;
    for (ULONG i = 0; i < stream->GetNumOfSupportFormat(); ++i) {
      WAVEFORMATEXTENSIBLE format = {};
      EXPECT_EQ(stream->GetSupportFormat(i, &format), STATUS_SUCCESS);
      formats.emplace_back(EffectiveFormatTag(format), format.Format.nSamplesPerSec);
    }
    std::sort(formats.begin(), formats.end());
    return formats;
  }
  // The format set changes on SetName, not on the type change alone; the lock test counts formats
  // between the two calls.
  NTSTATUS NameFor(ULONG terminalType) {
    EXPECT_EQ(terminal->SetTerminalTypeValue(terminalType), STATUS_SUCCESS);
    return stream->SetName(u"Spk");
  }

  ChipRegisterDouble chip;
  Uac2StreamBench bench;
  Held<CTestStream7J17> stream;
  Held<COutputTerminalUnit> terminal;
};

StreamEngineInterface* AsStream(CUSBStream* stream) { return static_cast<StreamEngineInterface*>(stream); }

TEST(Stream7J17Render, SetsTheChipsRateAndDataKindBitsForEachFormatItOpens) {
  using Writes = std::vector<std::tuple<ULONG, USHORT, USHORT>>;
  struct Case {
    const char* What;
    WAVEFORMATEXTENSIBLE Format;
    Writes Expected;
  } cases[] = {
      {"48 kHz PCM", Stereo16(48000), {{0, 0x2000, 0x7000}, {0, 0, 2}}},
      {"44.1 kHz PCM", Stereo16(44100), {{0, 0x0000, 0x7000}, {0, 0, 2}}},
      {"a rate without rate bits", Stereo16(32000), {{0, 0, 2}}},
      {"float is not PCM", Float32(48000), {{0, 0x2000, 0x7000}, {0, 2, 2}}},
  };
  for (const Case& c : cases) {
    // A fresh bench for each case, so the recorded writes hold only this format's.
    Bench7J17 b;
    uac1test::ClientLog log;
    StreamClientRecord* record = nullptr;
    ASSERT_EQ(AsStream(b.stream.get())->AcquireStream(kClientTypeWaveRT, &c.Format, 10, 2, uac1test::ClientLog::Callback,
                                                      &log, &record),
              STATUS_SUCCESS);
    ULONG length = 0;
    ULONG frame = 0;
    ASSERT_EQ(AsStream(b.stream.get())->PrepareStream(record->Registration, &length, &frame), STATUS_SUCCESS) << c.What;
    // 48 kHz writes 0x2000 under mask 0x7000, and 44.1 kHz writes zero under the same mask. 32 kHz
    // has no rate write at all. The last write uses mask 2, with value 2 for float and 0 for PCM.
    EXPECT_EQ(b.chip.writes, c.Expected) << c.What;
    // Unprepared before released, in the reverse order of setup.
    AsStream(b.stream.get())->UnprepareStream(record->Registration);
    AsStream(b.stream.get())->ReleaseStream(record->Registration);
  }
}

TEST(Stream7J17Render, SendsNoFeedbackRequests) {
  Bench7J17 b;
  {
    uac1test::RunningClient client(AsStream(b.stream.get()), Stereo16(48000), 4);
    ASSERT_EQ(client.Status, STATUS_SUCCESS);
    // Virtual time keeps the client running for 100 ms before its scope ends.
    platform::AdvanceMs(100);
  }
  EXPECT_GT(b.bench.Device().Endpoints().CompletedUrbs(0x01), 5u);
  // Bit 7 of a USB endpoint address marks IN. No completed URB on 0x81 means nothing was read back
  // from the device.
  EXPECT_EQ(b.bench.Device().Endpoints().CompletedUrbs(0x81), 0u);
}

TEST(Stream7J17Render, OffersTheFormatsItsTerminalTypeCarries) {
  using Offer = std::vector<std::pair<USHORT, ULONG>>;
  const Offer pcm = {{1, 32000}, {1, 44100}, {1, 48000}};
  const Offer withHigh = {{1, 32000}, {1, 44100}, {1, 48000}, {1, 96000}};
  const Offer spdif = {{1, 32000}, {1, 44100}, {1, 48000}, {1, 96000}, {0x92, 44100}, {0x92, 48000}, {0x92, 96000}};
  Bench7J17 b;
  struct Step {
    const char* What;
    ULONG TerminalType;
    Offer Expected;  // the float format is not stereo PCM of the lists a stereo path offers
  } steps[] = {
      {"SPDIF", 3, spdif},
      {"back to Speaker drops 96 kHz PCM and AC-3", 1, pcm},
      {"Headphone", 2, withHigh},
      {"SPDIF after Headphone has each format once", 3, spdif},
      {"Headphone after SPDIF", 2, withHigh},
  };
  // Going back to SPDIF after Headphone must list each format once, so repeated swaps replace the
  // set rather than append to it.
  for (const Step& step : steps) {
    ASSERT_EQ(b.NameFor(step.TerminalType), STATUS_SUCCESS) << step.What;
    Offer offered = b.Offered();
    // Tag 3 is the IEEE float format the bench prepared, which every step would otherwise list.
    offered.erase(std::remove(offered.begin(), offered.end(), std::pair<USHORT, ULONG>{3, 48000}), offered.end());
    EXPECT_EQ(offered, step.Expected) << step.What;
  }
  // The new formats open on their own alternate settings, which this headset lacks.
  ULONG setting = 0;
  WAVEFORMATEXTENSIBLE ac3 = {};
  ASSERT_EQ(b.NameFor(3), STATUS_SUCCESS);
  for (ULONG i = 0; i < b.stream->GetNumOfSupportFormat(); ++i) {
    b.stream->GetSupportFormat(i, &ac3);
    // If no match were found, ac3 would hold the last format read, so the alternate-setting check
    // depends on the SPDIF list containing this entry.
    if (EffectiveFormatTag(ac3) == 0x92 && ac3.Format.nSamplesPerSec == 96000) break;
  }
  ASSERT_EQ(b.stream->FindAlternateSetting(&ac3, &setting), STATUS_SUCCESS);
  // Setting 5 is what the stream reports for the added format, although the bench prepared
  // alternate settings only for its four formats.
  EXPECT_EQ(setting, 5u);
}

TEST(Stream7J17Render, SwapsItsFormatsOnlyUnderTheEngineMutex) {
  Bench7J17 b;
  ASSERT_EQ(b.NameFor(1), STATUS_SUCCESS);
  const ULONG before = b.stream->GetNumOfSupportFormat();
  ASSERT_EQ(b.terminal->SetTerminalTypeValue(3), STATUS_SUCCESS);
  std::atomic<bool> named{false};
  std::thread renamer;
  {
    KernelMutexGuard reader(b.stream->EngineMutex());
    renamer = std::thread([&] {
      b.stream->SetName(u"Spdif");
      named = true;
    });
    // The 100 ms sleep gives the renamer time to reach the mutex. The format count must still be
    // unchanged while the reader holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(named) << "the swap waits for a reader that holds the mutex";
    EXPECT_EQ(b.stream->GetNumOfSupportFormat(), before);
  }
  renamer.join();
  EXPECT_TRUE(named);
  // Going from the Speaker list to the SPDIF list adds 4 formats, 7 against 3.
  EXPECT_EQ(b.stream->GetNumOfSupportFormat(), before + 4);
}

TEST(Stream7J17Render, TheFamilysRowMakesItAndTheClassCaptureStreamWithItsTag) {
  const ChipHalRow* chip = FindChipHalRow(UsbHalKind::Hal7J17);
  ASSERT_NE(chip, nullptr);
  for (const bool render : {true, false}) {
    // Both factories take the row's tag. The pool check then shows each new stream allocated under
    // it.
    CUSBStream* stream = (render ? chip->Streams->NewRender : chip->Streams->NewCapture)(1, 2, chip->Tag);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::type_index(typeid(*stream)),
              render ? std::type_index(typeid(CUSBStream7J17Render)) : std::type_index(typeid(CUSBStream10Capture)));
    const auto pool = platform::OutstandingPool();
    EXPECT_TRUE(std::any_of(pool.begin(), pool.end(), [&](const auto& usage) { return usage.tag == chip->Tag; }));
    stream->AddRef();
    stream->Release();
  }
}

}  // namespace
