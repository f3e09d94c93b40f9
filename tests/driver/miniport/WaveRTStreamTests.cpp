// A WaveRT stream as the port runs it: states, the USB stream client, the cyclic buffer,
// positions, packets and notification events, on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include <testing/platform.h>

#include "WaveRTHarness.h"

using namespace miniport_test;
using platform::ks::WaveRTPin;

namespace {

// The block is 4 bytes, so a 480-byte transfer is 120 frames, or 2.5 ms at this rate.
const WAVEFORMATEXTENSIBLE kStereo16 = PcmFormat(2, 48000, 16, 16);   // 192000 B/s
// A 6-byte block does not divide a 4096-byte page evenly, which lets the buffer-size rows tell
// page rounding apart from block rounding.
const WAVEFORMATEXTENSIBLE kStereo24 = PcmFormat(2, 48000, 24, 24);   // nBlockAlign 6
// That is 6144 bytes per millisecond. A 32-byte block and the 61440-byte transfer used with this
// format make it the large case of the position rows.
const WAVEFORMATEXTENSIBLE kWide32 = PcmFormat(8, 192000, 32, 32);    // 6,144,000 B/s

class WaveRTStream : public ::testing::Test {
protected:
    // The requested format goes first in the filter's format list, and any extra formats follow
    // it. The pin is opened as pin 0 in the given direction. A failed ASSERT here ends only this
    // helper, not the calling test.
    void Open(bool capture, const WAVEFORMATEXTENSIBLE& format, std::vector<WAVEFORMATEXTENSIBLE> extra = {})
    {
        extra.insert(extra.begin(), format);
        m_Filter = std::make_unique<WaveFilter>(capture, extra);
        ASSERT_EQ(m_Filter->Start(), STATUS_SUCCESS);
        m_Pin = std::make_unique<WaveRTPin>(m_Filter->Miniport());
        ASSERT_EQ(m_Pin->Open(0, capture, DataFormat(format)), STATUS_SUCCESS);
    }

    // Teardown runs in dependency order: interfaces taken from the stream are released first, then
    // the pin, then the filter. Every test must end with no stream registered with the engine, so
    // tests that add extra clients release them before returning.
    void TearDown() override
    {
        m_Faces.clear();
        m_Pin.reset();
        if (m_Filter != nullptr) {
            EXPECT_EQ(m_Filter->Engine()->RegisteredClients(), 0u);
        }
        m_Filter.reset();
    }

    // Every result is stored, including a failed query that leaves face null, so the reference is
    // released at teardown or when a loop clears m_Faces.
    template <typename Interface>
    Interface* Face(REFIID iid)
    {
        Interface* face = nullptr;
        m_Pin->Stream()->QueryInterface(iid, reinterpret_cast<PVOID*>(&face));
        m_Faces.emplace_back(face);
        return face;
    }

    ULONG64 Position()
    {
        KSAUDIO_POSITION position = {};
        EXPECT_EQ(m_Pin->Stream()->GetPosition(&position), STATUS_SUCCESS);
        // This stream reports the same value for play and write offsets, so one number stands for
        // its position.
        EXPECT_EQ(position.PlayOffset, position.WriteOffset);
        return position.PlayOffset;
    }

    // A render transfer as the USB stream runs it: pull into the URB buffer, then its completion.
    std::vector<UCHAR> RenderTransfer(ULONG bytes)
    {
        std::vector<UCHAR> urb(bytes);
        m_Filter->Engine()->SendRenderPull(urb.data(), bytes);
        // The pull only copies the data. The completion that follows is what advances the position
        // and counts packets.
        m_Filter->Engine()->SendBytesDone(bytes);
        return urb;
    }

    // Null-tolerant because Face stores the results of failed queries as well.
    struct FaceDeleter {
        void operator()(IUnknown* face) const
        {
            if (face != nullptr) {
                face->Release();
            }
        }
    };
    std::unique_ptr<WaveFilter> m_Filter;
    std::unique_ptr<WaveRTPin> m_Pin;
    // Declared last so that implicit destruction also releases interfaces before the pin and the
    // filter.
    std::vector<std::unique_ptr<IUnknown, FaceDeleter>> m_Faces;
};

TEST_F(WaveRTStream, RunNeedsABuffer)
{
    Open(false, kStereo16);
    // Without a buffer, RUN fails before the engine is called at all, and the pin stays in PAUSE.
    EXPECT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Pin->State(), KSSTATE_PAUSE);
    EXPECT_TRUE(m_Filter->Engine()->Calls().empty());
}

TEST_F(WaveRTStream, RunIsAClientOfTheUsbStreamAndPauseLetsItGo)
{
    struct DirectionRow {
        bool Capture;
        ULONG UrbLength;
        ULONG UrbCount;
    };
    // Each row builds a fresh filter and pin, and the loop body resets them at the end, so the
    // engine call log starts empty for every direction. The URB length and count values are the
    // ones the fake engine recorded for that direction.
    for (const DirectionRow& row : {DirectionRow{false, 10, 2}, DirectionRow{true, 5, 3}}) {
        SCOPED_TRACE(row.Capture);
        Open(row.Capture, kStereo16);
        ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
        ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        FakeEngine* engine = m_Filter->Engine();
        EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"Acquire", "Prepare", "Start"}));
        EXPECT_EQ(engine->LastUrbLength(), row.UrbLength);
        EXPECT_EQ(engine->LastUrbCount(), row.UrbCount);
        EXPECT_EQ(engine->LastStartFrame(), 1005u);
        ASSERT_NE(engine->WaveClient(), nullptr);
        EXPECT_EQ(engine->WaveClient()->ClientType, kClientTypeWaveRT);

        ASSERT_EQ(m_Pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        // Pause undoes RUN in reverse order, stopping the stream first and then unpreparing it and
        // releasing the client.
        EXPECT_EQ(engine->Calls(),
                  (std::vector<std::string>{"Acquire", "Prepare", "Start", "Pause", "Unprepare", "Release"}));
        EXPECT_EQ(engine->RegisteredClients(), 0u);
        ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // Going straight from RUN to STOP also leaves no registered client.
        ASSERT_EQ(m_Pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(engine->RegisteredClients(), 0u);
        m_Faces.clear();
        m_Pin.reset();
        m_Filter.reset();
    }
}

TEST_F(WaveRTStream, AFailedStartUnpreparesAndReleasesTheClient)
{
    Open(true, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    m_Filter->Engine()->FailStart(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(m_Pin->State(), KSSTATE_PAUSE);
    // No "Pause" is logged because the stream never started. The prepared client is still
    // unprepared and released.
    EXPECT_EQ(m_Filter->Engine()->Calls(),
              (std::vector<std::string>{"Acquire", "Prepare", "Start", "Unprepare", "Release"}));
    EXPECT_EQ(m_Filter->Engine()->RegisteredClients(), 0u);
    // Messages after the failure reach no stream.
    m_Filter->Engine()->SendBytesDone(480);
    // The position stays 0 because no stream is registered to receive the completion.
    EXPECT_EQ(Position(), 0u);
    // The injected start failure affects only one start, so the next RUN succeeds.
    EXPECT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
}

struct BufferRow {
    const char* Name;
    ULONG NotificationCount;
    ULONG Requested;
    NTSTATUS Status;
    ULONG Size;
};

TEST_F(WaveRTStream, BufferSizesFollowPagesAndBlocks)
{
    // For kStereo24 with no notifications, 10000 bytes round up to three 4096-byte pages (12288),
    // which is 2048 blocks of 6 bytes. With two notifications there is no page rounding, and 10000
    // rounds down to 9996, which is 1666 blocks. A 5-byte request is smaller than one block, and 0
    // bytes fails outright; both leave the size at 0.
    const BufferRow rows[] = {
        {"pages, then whole blocks", 0, 10000, STATUS_SUCCESS, 12288},
        {"whole blocks, no page rounding", 2, 10000, STATUS_SUCCESS, 9996},
        {"below one block", 2, 5, STATUS_UNSUCCESSFUL, 0},
        {"nothing", 0, 0, STATUS_UNSUCCESSFUL, 0},
    };
    for (const BufferRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Open(false, kStereo24);
        EXPECT_EQ(m_Pin->AllocateBuffer(row.Requested, row.NotificationCount), row.Status);
        EXPECT_EQ(m_Pin->BufferSize(), row.Size);
        m_Faces.clear();
        m_Pin.reset();
        m_Filter.reset();
    }

    Open(false, kStereo24);
    ULONG size = 0;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache = MmNonCached;
    PMDL mdl = nullptr;
    // A notification count of 0 through the notification interface is rejected, and no allocation
    // is left outstanding after the failure.
    EXPECT_EQ(m_Pin->Notification()->AllocateBufferWithNotification(0, 9600, &mdl, &size, &offset, &cache),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Pin->PortStream().OutstandingAllocations(), 0u);
}

TEST_F(WaveRTStream, AnUnmappableBufferFreesItsPages)
{
    Open(false, kStereo16);
    // When the next mapping fails, the pages allocated for the buffer are freed; a second
    // allocation then succeeds.
    m_Pin->PortStream().FailNextMapping();
    EXPECT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_Pin->PortStream().OutstandingAllocations(), 0u);
    EXPECT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
}

TEST_F(WaveRTStream, RenderPullsCopyFromTheCyclicBufferAcrossItsEnd)
{
    Open(false, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(1000, 0), STATUS_SUCCESS);
    const ULONG size = m_Pin->BufferSize();
    // Each byte holds its own offset modulo 256, so a copy from the wrong offset would show up as
    // a mismatch.
    std::iota(m_Pin->Buffer(), m_Pin->Buffer() + size, UCHAR(0));
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    const ULONG first = size - 100;
    const auto head = RenderTransfer(first);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), m_Pin->Buffer()));
    // The 300-byte transfer takes the last 100 bytes of the buffer and then 200 bytes from its
    // start. The position is therefore (size - 100 + 300) mod size = 200.
    const auto wrapped = RenderTransfer(300);
    EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.begin() + 100, m_Pin->Buffer() + first));
    EXPECT_TRUE(std::equal(wrapped.begin() + 100, wrapped.end(), m_Pin->Buffer()));
    EXPECT_EQ(Position(), 200u);
}

TEST_F(WaveRTStream, PullsOfOtherRatesOrWholeBuffersAreIgnored)
{
    Open(false, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    std::memset(m_Pin->Buffer(), 0x5A, m_Pin->BufferSize());
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    FakeEngine* engine = m_Filter->Engine();

    std::vector<UCHAR> urb(m_Pin->BufferSize(), 0);
    // A pull of the entire buffer size copies nothing, so the URB keeps its zeros even though the
    // buffer holds 0x5A.
    engine->SendRenderPull(urb.data(), m_Pin->BufferSize());
    EXPECT_EQ(urb[0], 0);

    // A pull for another client of the same rate moves the copy position without copying.
    StreamClientRecord* other = engine->AddOtherClient(kStereo16, true);
    engine->SendRenderPull(urb.data(), 480, other);
    EXPECT_EQ(urb[0], 0);
    engine->SendRenderPull(urb.data(), 480);
    EXPECT_EQ(urb[0], 0x5A);

    // Device bytes of another format are not this stream's samples.
    StreamClientRecord* asio = engine->AddOtherClient(AsioFormat(2, 48000), true);
    std::memset(urb.data(), 0, urb.size());
    engine->SendRenderPull(urb.data(), 480, asio);
    EXPECT_EQ(urb[0], 0);
    // The extra clients are released here so that teardown finds no registered clients.
    ASSERT_EQ(engine->ReleaseStream(other->Registration), STATUS_SUCCESS);
    ASSERT_EQ(engine->ReleaseStream(asio->Registration), STATUS_SUCCESS);
}

TEST_F(WaveRTStream, CapturePushesOfTheAsioFormatAreNotCopied)
{
    Open(true, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    FakeEngine* engine = m_Filter->Engine();
    std::vector<UCHAR> captured(480, 0x77);

    StreamClientRecord* asio = engine->AddOtherClient(AsioFormat(2, 48000), true);
    engine->SendCapturePush(captured.data(), 480, asio);
    // The buffer starts zeroed, so 0 here shows that the ASIO push was not copied.
    EXPECT_EQ(m_Pin->Buffer()[0], 0);

    engine->SendCapturePush(captured.data(), 480);
    EXPECT_EQ(m_Pin->Buffer()[0], 0x77);
    EXPECT_EQ(m_Pin->Buffer()[479], 0x77);
    // A 480-byte push fills exactly bytes 0 through 479, and byte 480 stays untouched.
    EXPECT_EQ(m_Pin->Buffer()[480], 0);
    ASSERT_EQ(engine->ReleaseStream(asio->Registration), STATUS_SUCCESS);
}

TEST_F(WaveRTStream, EachNotificationPeriodSignalsTheEventsOnce)
{
    Open(false, kStereo16);
    // A 9600-byte buffer with two notifications gives 4800-byte packets, which is ten 480-byte
    // transfers per period.
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    KEVENT event;
    // A notification event stays signaled until reset, so KeReadStateEvent can see a signal set
    // during an earlier transfer.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ASSERT_EQ(m_Pin->Notification()->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    // Registering the same event a second time is refused.
    EXPECT_EQ(m_Pin->Notification()->RegisterNotificationEvent(&event), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto* output = Face<IMiniportWaveRTOutputStream>(IID_IMiniportWaveRTOutputStream);

    for (int i = 0; i < 9; ++i) {
        RenderTransfer(480);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    RenderTransfer(480);
    // The tenth transfer completes 4800 bytes, which is the first period and the first packet.
    EXPECT_NE(KeReadStateEvent(&event), 0);
    ULONG packets = 0;
    ASSERT_EQ(output->GetPacketCount(&packets), STATUS_SUCCESS);
    EXPECT_EQ(packets, 1u);

    EXPECT_EQ(m_Pin->Notification()->UnregisterNotificationEvent(&event), STATUS_SUCCESS);
    // Unregistering an event that is not registered reports not found.
    EXPECT_EQ(m_Pin->Notification()->UnregisterNotificationEvent(&event), STATUS_NOT_FOUND);
}

struct PositionRow {
    const char* Name;
    WAVEFORMATEXTENSIBLE Format;
    ULONG InFlight;
    LONGLONG AfterMs;
    ULONG64 Advance;
};

TEST_F(WaveRTStream, CapturePositionIsInterpolatedUpToTheTransferInFlight)
{
    const PositionRow rows[] = {
        {"2 ms at 192000 B/s", kStereo16, 1920, 2, 384},
        {"20 ms, capped at the transfer", kStereo16, 1920, 20, 1920},
        {"9 ms at 6,144,000 B/s", kWide32, 61440, 9, 55296},
    };
    for (const PositionRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Open(true, row.Format);
        // The 245760-byte buffer fits two of even the largest 61440-byte transfers without
        // wrapping.
        ASSERT_EQ(m_Pin->AllocateBuffer(4 * 61440, 2), STATUS_SUCCESS);
        ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        FakeEngine* engine = m_Filter->Engine();
        std::vector<UCHAR> data(row.InFlight);
        // Two pushes queue two transfers; the first completion puts the second in flight.
        engine->SendCapturePush(data.data(), row.InFlight);
        engine->SendCapturePush(data.data(), row.InFlight);
        engine->SendBytesDone(row.InFlight);
        const ULONG64 hardware = Position();
        platform::AdvanceMs(row.AfterMs);
        // The advance is the byte rate times the elapsed time, capped at the transfer in flight.
        // For example, 192 B/ms × 2 ms = 384, while 192 × 20 = 3840 is capped at 1920. For
        // kWide32, 6144 × 9 = 55296, which stays under 61440.
        EXPECT_EQ(Position(), hardware + row.Advance);
        m_Faces.clear();
        m_Pin.reset();
        m_Filter.reset();
    }
}

TEST_F(WaveRTStream, DeviceBytesOfAnotherRateAreScaledToClientBytes)
{
    // The client runs 48 kHz, the device 44.1 kHz: 10 ms of device bytes are 10 ms of client bytes.
    Open(false, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(19200, 2), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    FakeEngine* engine = m_Filter->Engine();
    StreamClientRecord* device = engine->AddOtherClient(PcmFormat(2, 44100, 16, 16), true);
    // The device side is 44.1 kHz stereo 16-bit, which is 176400 B/s, so 1764 bytes are 10 ms. At
    // the client's 192000 B/s, 10 ms are 1920 bytes, and two completions give 3840. The 19200-byte
    // buffer keeps this from wrapping.
    engine->SendRateInfo(10, device);
    engine->SendBytesDone(1764, device);
    EXPECT_EQ(Position(), 1920u);
    engine->SendBytesDone(1764, device);
    EXPECT_EQ(Position(), 3840u);
    ASSERT_EQ(engine->ReleaseStream(device->Registration), STATUS_SUCCESS);
}

TEST_F(WaveRTStream, StopResetsPositionsAndPackets)
{
    Open(false, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 11; ++i) {
        RenderTransfer(480);
    }
    // Eleven transfers of 480 bytes leave the position at 5280 and one packet completed.
    EXPECT_NE(Position(), 0u);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 0u);
    auto* output = Face<IMiniportWaveRTOutputStream>(IID_IMiniportWaveRTOutputStream);
    // Preset to a nonzero value so the check proves the call actually wrote 0.
    ULONG packets = 7;
    ASSERT_EQ(output->GetPacketCount(&packets), STATUS_SUCCESS);
    EXPECT_EQ(packets, 0u);
}

struct WritePacketRow {
    const char* Name;
    KSSTATE State;
    ULONG Packet;
    DWORD Flags;
    ULONG EndLength;
    NTSTATUS Status;
};

TEST_F(WaveRTStream, WritePacketsMustComeInOrder)
{
    // While paused, only the current packet count (0) is accepted, and a later packet is an
    // overrun. While running, packet 0 is already late and packet 1 is next. An end-of-stream
    // length of 4801 is one byte more than a 4800-byte packet.
    const WritePacketRow rows[] = {
        {"the packet count while paused", KSSTATE_PAUSE, 0, 0, 0, STATUS_SUCCESS},
        {"ahead while paused", KSSTATE_PAUSE, 1, 0, 0, STATUS_DATA_OVERRUN},
        {"the packet count while running is late", KSSTATE_RUN, 0, 0, 0, STATUS_DATA_LATE_ERROR},
        {"the next packet while running", KSSTATE_RUN, 1, 0, 0, STATUS_SUCCESS},
        {"an end longer than a packet", KSSTATE_PAUSE, 0, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 4801,
         STATUS_INVALID_PARAMETER},
    };
    for (const WritePacketRow& row : rows) {
        SCOPED_TRACE(row.Name);
        Open(false, kStereo16);
        ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
        ASSERT_EQ(m_Pin->SetState(row.State), STATUS_SUCCESS);
        auto* output = Face<IMiniportWaveRTOutputStream>(IID_IMiniportWaveRTOutputStream);
        EXPECT_EQ(output->SetWritePacket(row.Packet, row.Flags, row.EndLength), row.Status);
        m_Faces.clear();
        m_Pin.reset();
        m_Filter.reset();
    }
}

TEST_F(WaveRTStream, TheEndOfStreamEndsPacketsAndFurtherWrites)
{
    Open(false, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    auto* output = Face<IMiniportWaveRTOutputStream>(IID_IMiniportWaveRTOutputStream);
    // Packet 0 is written while paused, so packet 1 is the next one expected once the stream runs.
    ASSERT_EQ(output->SetWritePacket(0, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // 100 bytes into packet 1 of two 4800-byte packets: the data ends at 4900.
    ASSERT_EQ(output->SetWritePacket(1, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 100), STATUS_SUCCESS);
    // Once end of stream is set, any further write is refused.
    EXPECT_EQ(output->SetWritePacket(2, 0, 0), STATUS_INVALID_DEVICE_STATE);
    for (int i = 0; i < 10; ++i) {
        RenderTransfer(480);
    }
    // The 22 transfers move 10560 bytes, well past the 4900-byte end. After that the packet count
    // reads 0.
    for (int i = 0; i < 12; ++i) {
        RenderTransfer(480);
    }
    ULONG packets = 7;
    ASSERT_EQ(output->GetPacketCount(&packets), STATUS_SUCCESS);
    EXPECT_EQ(packets, 0u);
}

TEST_F(WaveRTStream, PresentationPositionCountsBlocks)
{
    Open(false, kStereo16);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto* output = Face<IMiniportWaveRTOutputStream>(IID_IMiniportWaveRTOutputStream);
    RenderTransfer(1920);
    KSAUDIO_PRESENTATION_POSITION position = {};
    ASSERT_EQ(output->GetOutputStreamPresentationPosition(&position), STATUS_SUCCESS);
    // 1920 bytes in 4-byte blocks are 480 blocks.
    EXPECT_EQ(position.u64PositionInBlocks, 480u);
    LARGE_INTEGER frequency = {};
    // The virtual clock has not moved, so the QPC position equals the counter read now.
    EXPECT_EQ(position.u64QPCPosition, static_cast<ULONG64>(KeQueryPerformanceCounter(&frequency).QuadPart));
}

TEST_F(WaveRTStream, ReadPacketsAnswerEachPacketOnce)
{
    Open(true, kStereo16);
    // A 3840-byte buffer with two notifications gives 1920-byte packets, which is two 960-byte
    // transfers each.
    ASSERT_EQ(m_Pin->AllocateBuffer(3840, 2), STATUS_SUCCESS);
    auto* input = Face<IMiniportWaveRTInputStream>(IID_IMiniportWaveRTInputStream);
    ULONG packet = 0;
    DWORD flags = 7;
    ULONG64 counter = 0;
    BOOL more = TRUE;
    // Before RUN a read packet is refused; while running with no completed packet the stream is
    // not ready.
    EXPECT_EQ(input->GetReadPacket(&packet, &flags, &counter, &more), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(input->GetReadPacket(&packet, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);

    // The first completion only puts the second transfer in flight; three complete a packet.
    std::vector<UCHAR> data(960);
    FakeEngine* engine = m_Filter->Engine();
    for (int i = 0; i < 3; ++i) {
        engine->SendCapturePush(data.data(), 960);
    }
    for (int i = 0; i < 3; ++i) {
        engine->SendBytesDone(960);
    }
    ASSERT_EQ(input->GetReadPacket(&packet, &flags, &counter, &more), STATUS_SUCCESS);
    EXPECT_EQ(packet, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_FALSE(more);
    // A packet that has been reported once is not reported again.
    EXPECT_EQ(input->GetReadPacket(&packet, &flags, &counter, &more), STATUS_DEVICE_NOT_READY);
}

TEST_F(WaveRTStream, EachDirectionAnswersItsOwnPacketInterface)
{
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture);
        Open(capture, kStereo16);
        PVOID face = nullptr;
        // A capture stream answers only the input interface, and a render stream only the output
        // interface.
        EXPECT_EQ(NT_SUCCESS(m_Pin->Stream()->QueryInterface(IID_IMiniportWaveRTInputStream, &face)), capture);
        if (face != nullptr) {
            static_cast<IUnknown*>(face)->Release();
        }
        face = nullptr;
        EXPECT_EQ(NT_SUCCESS(m_Pin->Stream()->QueryInterface(IID_IMiniportWaveRTOutputStream, &face)), !capture);
        if (face != nullptr) {
            static_cast<IUnknown*>(face)->Release();
        }
        auto* output = capture ? nullptr : Face<IMiniportWaveRTOutputStream>(IID_IMiniportWaveRTOutputStream);
        if (output != nullptr) {
            ULONG packets = 0;
            // Without notifications there are no packets.
            EXPECT_EQ(output->GetPacketCount(&packets), STATUS_NOT_SUPPORTED);
        }
        m_Faces.clear();
        m_Pin.reset();
        m_Filter.reset();
    }
}

TEST_F(WaveRTStream, ANewSampleTypeOfTheSameShapeIsTakenOver)
{
    // Both formats are 2 channels, 48 kHz and 32 bits, and differ only in sample type.
    const WAVEFORMATEXTENSIBLE pcm32 = PcmFormat(2, 48000, 32, 32);
    const WAVEFORMATEXTENSIBLE float32 = FloatFormat(2, 48000);
    Open(false, pcm32, {float32});
    auto format = DataFormat(float32);
    ASSERT_EQ(m_Pin->Stream()->SetFormat(reinterpret_cast<PKSDATAFORMAT>(format.data())), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(m_Pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The engine's client takes the new subtype rather than the format the pin was opened with.
    EXPECT_EQ(m_Filter->Engine()->WaveClient()->Format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    // The same SetFormat call fails once the stream is running.
    EXPECT_EQ(m_Pin->Stream()->SetFormat(reinterpret_cast<PKSDATAFORMAT>(format.data())), STATUS_UNSUCCESSFUL);
}

TEST_F(WaveRTStream, FixedAnswers)
{
    Open(false, kStereo16);
    KSRTAUDIO_HWLATENCY latency = {};
    m_Pin->Stream()->GetHWLatency(&latency);
    // The stream reports the same latency values whatever state it is in, and it offers no
    // position or clock registers.
    EXPECT_EQ(std::make_tuple(latency.FifoSize, latency.ChipsetDelay, latency.CodecDelay), std::make_tuple(32u, 0u, 4u));
    KSRTAUDIO_HWREGISTER reg = {};
    EXPECT_EQ(m_Pin->Stream()->GetPositionRegister(&reg), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(m_Pin->Stream()->GetClockRegister(&reg), STATUS_NOT_IMPLEMENTED);
    auto* drm = Face<IDrmAudioStream>(IID_IDrmAudioStream);
    DRMRIGHTS rights = {};
    EXPECT_EQ(drm->SetContentId(42, &rights), STATUS_SUCCESS);
    // The content id is passed through to the engine unchanged.
    EXPECT_EQ(m_Filter->Engine()->LastContentId(), 42u);
}

} // namespace
