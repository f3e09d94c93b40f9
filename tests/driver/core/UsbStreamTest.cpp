// The USB stream base through its client interface: arbitration between WaveRT and ASIO
// clients, URBs in flight over the slot table, transfer parameters, recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "UsbStreamTestSupport.h"

namespace {

using coretest::FakeUsbHal;
using coretest::Held;
using coretest::Make;
using coretest::Pcm;
using coretest::PendingIrpQueue;
using coretest::RecordingClient;
using coretest::TestRenderStream;

// Bit set in the value of a transfer-parameters notification when the transfer starts anew; the
// tests expect the client's URB length ORed with it, e.g. 10u | kRestart for 10-packet WaveRT
// URBs.
constexpr ULONG kRestart = kTransferRestartBit;

// Each test gets a fresh fake HAL over a pending IRP queue and a render stream carrying the 16-bit
// format under 1 and the 24-bit format under 2, so both a type 3 (WaveRT) and a type 5 (ASIO)
// client can find their format.
class UsbStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal_ = Make<FakeUsbHal>(&lower_);
    stream_ = Make<TestRenderStream>();
    ASSERT_EQ(stream_->Init(0, static_cast<AudioHalInterface*>(hal_.get()), 0), STATUS_SUCCESS);
    ASSERT_EQ(stream_->InitBuffers(), STATUS_SUCCESS);
    ASSERT_EQ(stream_->InsertWaveFormat(&waveFormat_, 1), STATUS_SUCCESS);
    ASSERT_EQ(stream_->InsertWaveFormat(&asioFormat_, 2), STATUS_SUCCESS);
  }

  // Pending URBs are completed before the stream goes, and the stream is released before the HAL
  // it was initialised with.
  void TearDown() override {
    lower_.CompleteAll();
    stream_.Reset();
    hal_.Reset();
  }

  StreamEngineInterface* Api() { return static_cast<StreamEngineInterface*>(stream_.get()); }

  // Uses EXPECT rather than ASSERT so it can return a value; on a refusal the result is null and
  // the test's next dereference fails. The record is also stored in the client.
  StreamClientRecord* Acquire(RecordingClient& client, ULONG type, const WAVEFORMATEXTENSIBLE& format,
                              ULONG urbLength, ULONG urbCount) {
    StreamClientRecord* record = nullptr;
    EXPECT_EQ(
        Api()->AcquireStream(type, &format, urbLength, urbCount, RecordingClient::Callback, &client, &record),
        STATUS_SUCCESS);
    client.record = record;
    return record;
  }

  // Prepare and start, as the WaveRT stream does on its way to KSSTATE_RUN.
  void Run(StreamClientRecord* record) {
    // The frame from the prepare is the current frame; starting at frame + 5 is what gives the
    // first URB its StartFrame of 1005 in the tests below.
    ULONG length = 0, frame = 0;
    ASSERT_EQ(Api()->PrepareStream(record->Registration, &length, &frame), STATUS_SUCCESS);
    ASSERT_EQ(Api()->StartStream(record->Registration, frame + 5, &length, nullptr), STATUS_SUCCESS);
  }

  // Runs fn while the bus keeps completing URBs, as a transfer that stops waits for them.
  template <typename Fn>
  void WithBus(Fn fn) {
    // The bus thread completes one URB at a time and sleeps 1 ms when none is pending; without it
    // a pause, a switch or an unprepare of a running transfer would wait forever for its URBs.
    std::atomic<bool> stop{false};
    std::thread bus([&] {
      while (!stop) {
        if (!lower_.CompleteOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    fn();
    // The thread is stopped and joined before returning, so no completion races the assertions
    // that follow.
    stop = true;
    bus.join();
  }

  // Pause, unprepare, release is the only order the stream accepts: a release while prepared
  // returns STATUS_UNSUCCESSFUL.
  void Leave(StreamClientRecord* record) {
    WithBus([&] { Api()->PauseStream(record->Registration, nullptr); });
    EXPECT_EQ(Api()->UnprepareStream(record->Registration), STATUS_SUCCESS);
    EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_SUCCESS);
  }

  // Keeps the bus completing URBs until cond holds (real-time bounded).
  template <typename Cond>
  bool CompleteUntil(Cond cond, NTSTATUS status = STATUS_SUCCESS) {
    // The deadline is real time; returning false lets the caller's ASSERT fail rather than hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Each completion carries the given status, so a caller can fail every URB it drives.
      if (!lower_.CompleteOne(status)) {
        // Recovery waits 100 ms of virtual time; the bus moves the clock on while it is idle.
        platform::AdvanceMs(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

  WAVEFORMATEXTENSIBLE waveFormat_ = Pcm(2, 48000, 16);
  WAVEFORMATEXTENSIBLE asioFormat_ = Pcm(2, 48000, 24);
  PendingIrpQueue lower_;
  Held<FakeUsbHal> hal_;
  Held<TestRenderStream> stream_;
};

TEST_F(UsbStreamTest, AcquireRefusesUrbShapesTheSlotTableCannotHold) {
  RecordingClient client;
  StreamClientRecord* record = nullptr;
  struct Case {
    ULONG length;
    ULONG count;
  } cases[] = {{10, 0}, {10, 51}, {0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        Api()->AcquireStream(3, &waveFormat_, c.length, c.count, RecordingClient::Callback, &client, &record),
        STATUS_INVALID_PARAMETER);
  }
  // Six channels at 44.1 kHz matches neither inserted format.
  WAVEFORMATEXTENSIBLE unsupported = Pcm(6, 44100, 16);
  EXPECT_EQ(Api()->AcquireStream(3, &unsupported, 10, 2, RecordingClient::Callback, &client, &record),
            STATUS_NO_MATCH);
  record = Acquire(client, 3, waveFormat_, 10, 50);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_SUCCESS);
  // A record already released is refused a second time.
  EXPECT_EQ(Api()->ReleaseStream(record), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbStreamTest, StartKeepsUrbCountInFlightAndRefillsFromTheControlThread) {
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(record);
  // Start submits exactly urbCount URBs, here 2.
  EXPECT_EQ(lower_.Pending(), 2u);
  // With both slots taken a further submission reports STATUS_BUFFER_TOO_SMALL; the fake HAL
  // counts one pending I/O while the transfer runs, and zero after Leave.
  EXPECT_EQ(stream_->SendStreamUrb(), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(hal_->pendingIo, 1);

  auto params = wave.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(params.size(), 1u);
  // The client hears its URB length with the restart bit, once, addressed to its own record.
  EXPECT_EQ(params[0].value, 10u | kRestart);
  EXPECT_EQ(params[0].client, record);

  // Render pulls filled by the listener reach the URB buffers unchanged.
  auto urbs = lower_.Submitted();
  ASSERT_EQ(urbs.size(), 2u);
  auto& iso = urbs[0]->UrbIsochronousTransfer;
  // 10 packets of 192 bytes: at 48 kHz each packet holds 48 frames of 2 channels × 2 bytes, and 10
  // × 192 = 1920.
  EXPECT_EQ(iso.TransferBufferLength, 1920u);
  EXPECT_EQ(iso.NumberOfPackets, 10u);
  const auto* bytes = static_cast<const uint8_t*>(iso.TransferBuffer);
  // The buffer holds byte i = i, checked at both ends of the first 256 bytes.
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[255], 255);
  // The first URB starts at frame + 5 = 1005, the second 10 frames (its packets) later at 1015.
  EXPECT_EQ(iso.StartFrame, 1005u);
  EXPECT_EQ(urbs[1]->UrbIsochronousTransfer.StartFrame, 1015u);

  // Six submissions means four refills after the first two; in flight never exceeds the URB count,
  // and at least four completions reached the client.
  ASSERT_TRUE(CompleteUntil([&] { return lower_.Submitted().size() >= 6; }));
  EXPECT_LE(lower_.Pending(), 2u);
  EXPECT_GE(wave.Of(kStreamNotifyBytesDone).size(), 4u);
  Leave(record);
  EXPECT_EQ(lower_.Pending(), 0u);
  EXPECT_EQ(hal_->pendingIo, 0);
}

TEST_F(UsbStreamTest, StopWaitsForEveryUrbToComplete) {
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 3);
  Run(record);
  ASSERT_EQ(lower_.Pending(), 3u);
  // The bus completes all three URBs only after 50 ms, so PauseStream returning with nothing
  // pending shows it waited for them.
  std::thread bus([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lower_.CompleteAll();
  });
  EXPECT_EQ(Api()->PauseStream(record->Registration, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(lower_.Pending(), 0u);
  bus.join();
  // A pause leaves the stream open and the record not started, so unprepare and release still
  // succeed.
  EXPECT_EQ(stream_->GetState(), kStreamOpen);
  EXPECT_EQ(record->Started, 0);
  EXPECT_EQ(Api()->UnprepareStream(record->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_SUCCESS);
}

TEST_F(UsbStreamTest, AsioTakesTheStreamFromWaveRtAndHandsItBack) {
  RecordingClient wave, asio;
  StreamClientRecord* waveRecord = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(waveRecord);
  // The ASIO client asks for 4 URBs of 2 packets each, unlike the WaveRT client's 2 of 10.
  StreamClientRecord* asioRecord = Acquire(asio, 5, asioFormat_, 2, 4);

  ULONG length = 0, frame = 0;
  // This prepare stops the running WaveRT transfer, which waits for its URBs, hence the bus.
  WithBus(
      [&] { EXPECT_EQ(Api()->PrepareStream(asioRecord->Registration, &length, &frame), STATUS_SUCCESS); });
  EXPECT_EQ(length, 2u);
  // The stream was opened first for type 3 and then reopened for type 5.
  EXPECT_EQ(stream_->opened, (std::vector<ULONG>{3, 5}));

  ASSERT_EQ(Api()->StartStream(asioRecord->Registration, frame + 5, &length, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(lower_.Pending(), 4u);
  auto asioParams = asio.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(asioParams.size(), 1u);
  EXPECT_EQ(asioParams[0].value, 2u | kRestart);

  wave.Clear();
  const size_t before = lower_.SubmittedIso().size();
  // Pausing ASIO hands the stream back: reopened for type 3, running, and the WaveRT client hears
  // its restart once.
  WithBus([&] { EXPECT_EQ(Api()->PauseStream(asioRecord->Registration, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(stream_->opened.back(), 3u);
  auto waveParams = wave.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(waveParams.size(), 1u);
  EXPECT_EQ(waveParams[0].value, 10u | kRestart);
  EXPECT_EQ(stream_->GetState(), kStreamRunning);
  // Restarted for WaveRT (10-packet URBs) at the reopened frame + 5; ASIO URBs that the bus
  // completed meanwhile may have gone down before it.
  const auto iso = lower_.SubmittedIso();
  ASSERT_GT(iso.size(), before);
  // The first 10-packet URB after the pause is the WaveRT restart; 2-packet ASIO URBs may lie
  // before it.
  const auto restart = std::find_if(iso.begin() + before, iso.end(), [](const auto& r) { return r.Packets == 10; });
  ASSERT_NE(restart, iso.end());
  EXPECT_EQ(restart->StartFrame, 1005u);

  EXPECT_EQ(Api()->UnprepareStream(asioRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(asioRecord->Registration), STATUS_SUCCESS);
  Leave(waveRecord);
}

// An ASIO prepare without a start (a failed ASIO start undoes it so) takes the stream from a
// running WaveRT client; the unprepare gives it back with its transfer running again.
TEST_F(UsbStreamTest, AsioPrepareAndUnprepareRestartTheRunningWaveRtTransfer) {
  RecordingClient wave, asio;
  StreamClientRecord* waveRecord = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(waveRecord);
  StreamClientRecord* asioRecord = Acquire(asio, 5, asioFormat_, 2, 4);
  ULONG length = 0, frame = 0;
  // ASSERT inside the lambda leaves only the lambda on failure; the bus thread is still joined.
  WithBus([&] { ASSERT_EQ(Api()->PrepareStream(asioRecord->Registration, &length, &frame), STATUS_SUCCESS); });
  // A prepare without a start leaves the stream open, not running.
  EXPECT_EQ(stream_->GetState(), kStreamOpen);
  wave.Clear();
  const size_t before = lower_.SubmittedIso().size();
  EXPECT_EQ(Api()->UnprepareStream(asioRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(stream_->opened, (std::vector<ULONG>{3, 5, 3}));
  EXPECT_EQ(stream_->GetState(), kStreamRunning);
  EXPECT_EQ(lower_.Pending(), 2u);
  auto params = wave.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].value, 10u | kRestart);
  const auto iso = lower_.SubmittedIso();
  // Exactly the WaveRT client's two URBs are submitted on the way back, the first at 1005.
  ASSERT_EQ(iso.size(), before + 2);
  EXPECT_EQ(iso[before].Packets, 10u);
  EXPECT_EQ(iso[before].StartFrame, 1005u) << "the current frame + 5";
  EXPECT_EQ(Api()->ReleaseStream(asioRecord->Registration), STATUS_SUCCESS);
  Leave(waveRecord);
}

// After an ASIO pause has handed the stream to WaveRT, the ASIO start reopens it for the ASIO
// format: 2-packet URBs again, not the WaveRT open's 10.
TEST_F(UsbStreamTest, AsioStartAfterAPauseReopensTheStreamForTheAsioFormat) {
  RecordingClient wave, asio;
  StreamClientRecord* waveRecord = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(waveRecord);
  StreamClientRecord* asioRecord = Acquire(asio, 5, asioFormat_, 2, 4);
  ULONG length = 0, frame = 0;
  WithBus([&] { ASSERT_EQ(Api()->PrepareStream(asioRecord->Registration, &length, &frame), STATUS_SUCCESS); });
  ASSERT_EQ(Api()->StartStream(asioRecord->Registration, frame + 5, &length, nullptr), STATUS_SUCCESS);
  // After this pause the stream is back with WaveRT, reopened for type 3.
  WithBus([&] { ASSERT_EQ(Api()->PauseStream(asioRecord->Registration, nullptr), STATUS_SUCCESS); });
  ASSERT_EQ(stream_->opened, (std::vector<ULONG>{3, 5, 3}));

  asio.Clear();
  const size_t before = lower_.SubmittedIso().size();
  // Starting ASIO stops the running WaveRT transfer, so the bus must run; the stream is reopened
  // for type 5.
  WithBus([&] {
    ASSERT_EQ(Api()->StartStream(asioRecord->Registration, 1005, &length, nullptr), STATUS_SUCCESS);
  });
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(stream_->opened, (std::vector<ULONG>{3, 5, 3, 5}));
  auto params = asio.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].value, 2u | kRestart);
  const auto iso = lower_.SubmittedIso();
  const auto first = std::find_if(iso.begin() + before, iso.end(), [](const auto& r) { return r.Packets == 2; });
  ASSERT_NE(first, iso.end()) << "no ASIO-sized URB";
  // From the first 2-packet URB on, no 10-packet WaveRT URB goes down.
  EXPECT_TRUE(std::none_of(first, iso.end(), [](const auto& r) { return r.Packets == 10; }));

  WithBus([&] { EXPECT_EQ(Api()->PauseStream(asioRecord->Registration, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(Api()->UnprepareStream(asioRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(asioRecord->Registration), STATUS_SUCCESS);
  Leave(waveRecord);
}

TEST_F(UsbStreamTest, WaveRtStartWhileAsioIsOnlyPreparedIsQueued) {
  RecordingClient wave, asio;
  StreamClientRecord* waveRecord = Acquire(wave, 3, waveFormat_, 10, 2);
  StreamClientRecord* asioRecord = Acquire(asio, 5, asioFormat_, 2, 2);
  ULONG length = 0, frame = 0;
  ASSERT_EQ(Api()->PrepareStream(asioRecord->Registration, &length, &frame), STATUS_SUCCESS);
  ASSERT_EQ(Api()->PrepareStream(waveRecord->Registration, &length, &frame), STATUS_SUCCESS);
  // While ASIO holds the stream, the WaveRT prepare reports the ASIO URB length and frame 0, since
  // nothing was reopened.
  EXPECT_EQ(length, 2u);  // the ASIO client's URB length
  EXPECT_EQ(frame, 0u);   // not reopened
  ASSERT_EQ(Api()->StartStream(waveRecord->Registration, 1005, &length, nullptr), STATUS_SUCCESS);
  // The WaveRT start is only recorded: no URB is submitted and the stream stays open.
  EXPECT_EQ(lower_.Pending(), 0u);
  EXPECT_EQ(stream_->GetState(), kStreamOpen);
  // The ASIO start then runs the ASIO format at once instead of hanging on a running transfer.
  ASSERT_EQ(Api()->StartStream(asioRecord->Registration, 1005, &length, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(lower_.Pending(), 2u);
  // The stream was only ever opened for type 5; the queued WaveRT start never opened it.
  EXPECT_EQ(stream_->opened, (std::vector<ULONG>{5}));

  WithBus([&] { EXPECT_EQ(Api()->PauseStream(asioRecord->Registration, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(Api()->UnprepareStream(asioRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(asioRecord->Registration), STATUS_SUCCESS);
  Leave(waveRecord);
}

TEST_F(UsbStreamTest, ClientCallsOutOfOrderAreRefused) {
  RecordingClient wave, second;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  ULONG length = 0;
  // Start, unprepare and pause are refused before a prepare.
  EXPECT_EQ(Api()->StartStream(record->Registration, 0, &length, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Api()->UnprepareStream(record->Registration), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Api()->PauseStream(record->Registration, nullptr), STATUS_INVALID_PARAMETER);
  ULONG frame = 0;
  ASSERT_EQ(Api()->PrepareStream(record->Registration, &length, &frame), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_UNSUCCESSFUL);
  // A second WaveRT client of the same engine is refused.
  StreamClientRecord* other = Acquire(second, 3, waveFormat_, 10, 2);
  // The second client's acquire succeeds; only its prepare is refused, and its release still
  // succeeds.
  EXPECT_EQ(Api()->PrepareStream(other->Registration, &length, &frame), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Api()->ReleaseStream(other->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->UnprepareStream(record->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_SUCCESS);
  EXPECT_EQ(stream_->GetState(), kStreamClosed);
}

TEST_F(UsbStreamTest, UnprepareOfARunningClientPausesItFirst) {
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(record);
  // The unprepare stops the running transfer, which waits for its URBs, so it needs the bus; the
  // stream ends closed.
  WithBus([&] { EXPECT_EQ(Api()->UnprepareStream(record->Registration), STATUS_SUCCESS); });
  EXPECT_EQ(stream_->GetState(), kStreamClosed);
  EXPECT_EQ(record->Started, 0);
  EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_SUCCESS);
}

TEST_F(UsbStreamTest, FailedSwitchPutsThePreviousClientBack) {
  RecordingClient wave, asio;
  StreamClientRecord* waveRecord = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(waveRecord);
  StreamClientRecord* asioRecord = Acquire(asio, 5, asioFormat_, 2, 2);
  // One failing open: the open for ASIO fails, the way back to type 3 succeeds.
  stream_->failOpens = 1;
  wave.Clear();
  WithBus([&] {
    ULONG length = 0, frame = 0;
    EXPECT_EQ(Api()->PrepareStream(asioRecord->Registration, &length, &frame), STATUS_UNSUCCESSFUL);
  });
  // The failed ASIO open is not recorded; the stream was opened for type 3 twice, the second time
  // on the way back.
  EXPECT_EQ(stream_->opened, (std::vector<ULONG>{3, 3}));
  EXPECT_EQ(stream_->GetState(), kStreamRunning);
  auto params = wave.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].value, 10u | kRestart);
  EXPECT_EQ(Api()->ReleaseStream(asioRecord->Registration), STATUS_SUCCESS);
  Leave(waveRecord);
}

TEST_F(UsbStreamTest, FailedUrbLeadsToOneRecoveryAtTheCurrentFramePlusTwo) {
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(record);
  // The fake HAL's current frame is moved so the recovery's start frame can be checked as 2000 +
  // 2.
  hal_->frame_ = 2000;
  wave.Clear();
  const size_t before = lower_.SubmittedIso().size();
  // One URB fails and the other completes normally; the recovery must run once, not per URB.
  ASSERT_TRUE(lower_.CompleteOne(STATUS_UNSUCCESSFUL));
  lower_.CompleteOne(STATUS_SUCCESS);
  ASSERT_TRUE(CompleteUntil([&] { return lower_.SubmittedIso().size() >= before + 2; }));
  // One reset and no port cycle: the recovery succeeded at its first try.
  EXPECT_EQ(hal_->resets, 1);
  EXPECT_EQ(hal_->cycles, 0);
  // The recovery selected setting 0 exactly once and ended on setting 1 again.
  EXPECT_EQ(stream_->selected.back(), 1u);
  EXPECT_EQ(std::count(stream_->selected.begin(), stream_->selected.end(), 0u), 1);
  auto params = wave.Of(kStreamNotifyTransferParameters);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].value, 10u | kRestart);
  // The first URB after the recovery starts at the current frame plus two, 2002.
  EXPECT_EQ(lower_.SubmittedIso()[before].StartFrame, 2002u);
  EXPECT_EQ(hal_->pendingIo, 1);
  Leave(record);
}

TEST_F(UsbStreamTest, DeviceGoneStopsSubmissionAndTheControlThread) {
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(record);
  hal_->gone = true;
  const size_t before = lower_.Submitted().size();
  // The device is gone before the first completion, so the failure must not lead to a new
  // submission.
  lower_.CompleteOne(STATUS_NO_SUCH_DEVICE);
  EXPECT_NE(stream_->SendStreamUrb(), STATUS_SUCCESS);
  lower_.CompleteAll(STATUS_NO_SUCH_DEVICE);
  // Lets the control thread finish whatever the completions queued before counting submissions.
  platform::WaitUntilIdle(1000);
  EXPECT_EQ(lower_.Submitted().size(), before);
  // A gone device is never port-cycled.
  EXPECT_EQ(hal_->cycles, 0);
  Leave(record);
}

// A recovery that cannot bring the stream back cycles the port once and gives up, whichever
// selection the device refused: the stream stays running with nothing in flight, its client
// hears nothing more, and the trace says so once.
struct GiveUpCase {
  // The instance name, used by the name generator below.
  const char* What;
  ULONG Refused;                // the setting the device refuses during the recovery
  size_t TransferParameters;    // what the client heard during it
};

class UsbStreamGivesUp : public UsbStreamTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(UsbStreamGivesUp, CyclesThePortOnceAndLeavesTheStreamRunningEmpty) {
  const GiveUpCase& c = GetParam();
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  Run(record);
  platform::ClearTrace();
  wave.Clear();
  // The fake stream refuses selecting this setting for the rest of the test.
  stream_->refusedSetting = c.Refused;
  const size_t submitted = lower_.Submitted().size();
  ASSERT_TRUE(lower_.CompleteOne(STATUS_UNSUCCESSFUL));
  // The bus keeps completing and moving the clock until the single port cycle has happened.
  ASSERT_TRUE(CompleteUntil([&] { return hal_->cycles == 1; }));
  // A further 500 ms of virtual time would let any second retry run; none may.
  platform::AdvanceMs(500);
  platform::WaitUntilIdle(1000);

  EXPECT_EQ(hal_->cycles, 1);
  EXPECT_EQ(hal_->resets, 1);
  EXPECT_EQ(lower_.Pending(), 0u) << "nothing in flight";
  EXPECT_EQ(lower_.Submitted().size(), submitted) << "nothing submitted since";
  // Submission still succeeds, so the stream counts as running although nothing is in flight.
  EXPECT_EQ(stream_->SendStreamUrb(), STATUS_SUCCESS) << "the stream still runs";
  // ZeroBandwidth expects 0 notifications, RunningSetting expects 1.
  EXPECT_EQ(wave.Of(kStreamNotifyTransferParameters).size(), c.TransferParameters);
  const auto entries = platform::TraceEntries();
  // Exactly one trace entry says the stream gives up.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const platform::TraceEntry& e) { return e.text.find("gives up") != std::string::npos; }),
            1);
  // MAXULONG matches neither setting 0 nor 1, so the selections during Leave succeed.
  stream_->refusedSetting = MAXULONG;
  Leave(record);
}

// The param name generator returns What, so the instances are named ZeroBandwidth and
// RunningSetting.
INSTANTIATE_TEST_SUITE_P(Refusals, UsbStreamGivesUp,
                         ::testing::Values(GiveUpCase{"ZeroBandwidth", 0, 0}, GiveUpCase{"RunningSetting", 1, 1}),
                         [](const ::testing::TestParamInfo<GiveUpCase>& info) { return info.param.What; });

// A slot is free only once its IRP is ready again: a completion on another processor that takes
// the slot the moment it is free submits an IRP that nobody touches afterwards.
TEST_F(UsbStreamTest, AReturnedSlotsIrpIsReadyBeforeAnotherProcessorCanTakeIt) {
  RecordingClient wave;
  StreamClientRecord* record = Acquire(wave, 3, waveFormat_, 10, 2);
  ULONG length = 0, frame = 0;
  // Prepared but not started, so no URB is submitted and both slots start free.
  ASSERT_EQ(Api()->PrepareStream(record->Registration, &length, &frame), STATUS_SUCCESS);
  UrbContext* first = stream_->TakeUrbSlot();
  UrbContext* second = stream_->TakeUrbSlot();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(stream_->TakeUrbSlot(), nullptr) << "both slots in use";

  platform::ScopedViolationCapture violations;
  UrbContext* taken = nullptr;
  // The hook runs right after the next spin lock release, inside ReturnUrbSlot, standing in for a
  // completion on another processor that takes the freed slot at once. Its completion routine
  // returns STATUS_MORE_PROCESSING_REQUIRED so the IRP stays with the test after the lower queue
  // completes it.
  platform::AfterNextSpinLockRelease([&] {
    taken = stream_->TakeUrbSlot();
    if (taken == nullptr) return;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(taken->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = taken->Urb;
    IoSetCompletionRoutine(
        taken->Irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
        TRUE, TRUE, TRUE);
    IoCallDriver(lower_.Device(), taken->Irp);
  });
  {
    // Returning the slot at dispatch level, where the hook takes it again.
    platform::ScopedIrql dispatch;  // as a completion returns its slot
    stream_->ReturnUrbSlot(first);
  }
  // The slot just returned is the one the hook received, and its IRP went down to the lower queue.
  EXPECT_EQ(taken, first);
  EXPECT_EQ(lower_.Pending(), 1u);
  // No violation was captured while the reused IRP was set up and sent, which the test takes to
  // mean it was ready again when the slot became free.
  EXPECT_EQ(violations.Messages(), std::vector<std::string>{});

  // The hook's IRP is completed, then both slots are given back so the unprepare finds none in
  // use.
  lower_.CompleteAll();
  {
    platform::ScopedIrql dispatch;
    stream_->ReturnUrbSlot(first);
    stream_->ReturnUrbSlot(second);
  }
  EXPECT_EQ(Api()->UnprepareStream(record->Registration), STATUS_SUCCESS);
  EXPECT_EQ(Api()->ReleaseStream(record->Registration), STATUS_SUCCESS);
}

}  // namespace
