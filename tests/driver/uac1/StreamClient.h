// A stream client as the WaveRT stream is, for stream tests: it records what the stream tells
// it and runs on one engine for the length of a scope.
#pragma once

#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cstring>
#include <vector>

#include "interfaces/StreamEngineInterface.h"

namespace uac1test {

// What a client of the stream sees: the bytes pulled and pushed, and the capture data. For the
// first FilledPulls render pulls it writes FillByte into the buffer; after that nothing.
struct ClientLog {
    ULONG Pulls = 0;
    ULONG BytesDone = 0;
    std::vector<uint8_t> Captured;
    ULONG FilledPulls = 0;
    uint8_t FillByte = 0;
    static void Callback(PVOID context, PVOID argument, PVOID) {
        auto* log = static_cast<ClientLog*>(context);
        auto* message = static_cast<StreamNotifyMessage*>(argument);
        switch (message->Type) {
        case kStreamNotifyRenderPull:
            if (log->Pulls++ < log->FilledPulls) {
                std::memset(message->Payload.Data.Buffer, log->FillByte, message->Payload.Data.Bytes);
            }
            break;
        case kStreamNotifyCapturePush: {
            auto* data = static_cast<uint8_t*>(message->Payload.Data.Buffer);
            log->Captured.insert(log->Captured.end(), data, data + message->Payload.Data.Bytes);
            break;
        }
        case kStreamNotifyBytesDone:
            ++log->BytesDone;
            break;
        default:
            break;
        }
    }
};

// Frames in packets [from, from + count) of an OUT endpoint's record.
inline ULONG Frames(const std::vector<uint32_t>& packetBytes, size_t from, size_t count, ULONG blockAlign) {
    ULONG frames = 0;
    for (size_t i = from; i < from + count && i < packetBytes.size(); ++i) {
        frames += packetBytes[i] / blockAlign;
    }
    return frames;
}

// One client running on one engine for the length of a scope.
class RunningClient {
public:
    RunningClient(StreamEngineInterface* stream, const WAVEFORMATEXTENSIBLE& format, ULONG urbCount,
                  ULONG filledPulls = 0, uint8_t fillByte = 0)
        : m_Stream(stream) {
        Log.FilledPulls = filledPulls;
        Log.FillByte = fillByte;
        Run(format, urbCount, ClientLog::Callback, &Log);
    }
    // A client of the test's own, told everything through callback with context.
    RunningClient(StreamEngineInterface* stream, const WAVEFORMATEXTENSIBLE& format, ULONG urbCount,
                  PCALLBACK_FUNCTION callback, PVOID context)
        : m_Stream(stream) {
        Run(format, urbCount, callback, context);
    }
    // Stopping waits for the transfers in flight, which the device completes as time passes.
    ~RunningClient() {
        PVOID id = m_Record->Registration;
        platform::RunWhileTimeMoves([&] {
            m_Stream->PauseStream(id, nullptr);
            m_Stream->UnprepareStream(id);
        });
        m_Stream->ReleaseStream(id);
        m_Stream->Release();
    }
    ClientLog Log;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;

private:
    void Run(const WAVEFORMATEXTENSIBLE& format, ULONG urbCount, PCALLBACK_FUNCTION callback, PVOID context) {
        m_Stream->AddRef();
        EXPECT_EQ(m_Stream->AcquireStream(kClientTypeWaveRT, &format, 10, urbCount, callback, context, &m_Record),
                  STATUS_SUCCESS);
        ULONG length = 0;
        ULONG frame = 0;
        Status = m_Stream->PrepareStream(m_Record->Registration, &length, &frame);
        if (NT_SUCCESS(Status)) {
            Status = m_Stream->StartStream(m_Record->Registration, frame + 5, &length, nullptr);
        }
    }

    StreamEngineInterface* m_Stream = nullptr;
    StreamClientRecord* m_Record = nullptr;
};

}  // namespace uac1test
