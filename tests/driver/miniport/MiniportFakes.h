// Small stand-ins for the device core around the miniports: a HAL that lists units and sends
// change messages through a real callback object, and a stream engine whose USB stream records
// the client calls and delivers notifications as the USB stream's completions would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <portcls.h>
#include <testing/ks_port.h>

#include "miniport/MiniportInterfaces.h"

namespace miniport_test {

// A COM object of the tests: reference counted, deleted with the last reference.
class TestObject {
public:
    // Returns the count after the atomic increment.
    ULONG Add() { return static_cast<ULONG>(InterlockedIncrement(&m_References)); }
    ULONG Drop();
    LONG References() const { return m_References; }

protected:
    // Protected, so tests cannot delete directly; only Drop deletes, through this virtual
    // destructor.
    virtual ~TestObject() = default;

private:
    // Starts at 1 for the creator, so a new object is released once rather than deleted.
    volatile LONG m_References = 1;
};

// Maps the IUnknown AddRef and Release onto the TestObject count; it belongs in each double's
// public section.
#define TEST_OBJECT_UNKNOWN()                                   \
    ULONG AddRef() override { return Add(); }                   \
    ULONG Release() override { return Drop(); }

// A HAL that holds the units and engines it is given, lists them by index and calls the registered
// callbacks from Notify; most other HAL methods return a fixed status with no effect.
class FakeHal final : public AudioHalInterface, public TestObject {
public:
    FakeHal();
    TEST_OBJECT_UNKNOWN()
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;

    // The HAL holds one reference of each unit and engine.
    void AddUnit(UnitInterface* unit);
    void AddEngine(StreamEngineBaseInterface* engine);
    // A unit's value changed (kind 1, code 1) or any other message.
    void Notify(ULONG kind, ULONG code, ULONG unitId);
    // The device object is stored and returned by GetDeviceObject without any reference taken.
    void SetDeviceObject(PDEVICE_OBJECT device) { m_Device = device; }
    void SetDeviceInfo(const HalDeviceInfo& info) { m_Info = info; }
    size_t Registrations() const { return m_Registrations.size(); }
    // Stays MAXULONG until a GetDeviceInfo call with a non-null output.
    ULONG LastDeviceInfoIndex() const { return m_LastInfoIndex; }

    NTSTATUS GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) override;
    NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    ULONG GetStreamEngineCount() override { return static_cast<ULONG>(m_Engines.size()); }
    NTSTATUS GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine) override;
    ULONG GetUnitCount() override { return static_cast<ULONG>(m_Units.size()); }
    NTSTATUS GetUnit(ULONG index, UnitInterface** unit) override;
    PDEVICE_OBJECT GetDeviceObject() override { return m_Device; }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS RegisterHalCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) override;
    NTSTATUS UnregisterHalCallback(PVOID registration) override;
    NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
    NTSTATUS SetFeatureSwitch(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    // Always 1, and SetFeatureSwitch is not implemented, so tests cannot change it.
    ULONG GetFeatureSwitch() override { return 1; }
    NTSTATUS ProbHW() override { return STATUS_SUCCESS; }
    NTSTATUS InitStreamEngines() override { return STATUS_SUCCESS; }
    NTSTATUS InitDefaultJackDescriptions() override { return STATUS_SUCCESS; }
    // Ignores both indices and goes through GetDeviceInfo(0, ...), so the last index it records is
    // 0.
    NTSTATUS GetTerminalDeviceInfo(ULONG, ULONG, HalDeviceInfo* info) override { return GetDeviceInfo(0, info); }
    NTSTATUS SetDefaultJackDescription(ULONG, ULONG, const JackDescriptionRecord*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetDefaultJackDescription(ULONG, ULONG, JackDescriptionRecord*) override { return STATUS_UNSUCCESSFUL; }

private:
    // Private, so only Release can destroy the object.
    ~FakeHal() override;
    std::vector<UnitInterface*> m_Units;
    std::vector<StreamEngineBaseInterface*> m_Engines;
    // One callback and its context; the entry's address is the registration handle.
    struct Registration {
        PCALLBACK_FUNCTION Function;
        PVOID Context;
    };
    std::vector<Registration*> m_Registrations;
    PDEVICE_OBJECT m_Device = nullptr;
    HalDeviceInfo m_Info = {};
    ULONG m_LastInfoIndex = MAXULONG;
};

// What a stream engine offers its WaveRT filter, and a USB stream that keeps its clients and
// sends StreamNotifyMessage records to them as completions do.
class FakeEngine final : public StreamEngineBaseInterface,
                         public StreamEngineInterface,
                         public DrmContentInterface,
                         public TestObject {
public:
    FakeEngine(bool capture, std::vector<WAVEFORMATEXTENSIBLE> formats);
    TEST_OBJECT_UNKNOWN()
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;

    // Takes a reference that the destructor releases.
    void AddUnit(UnitInterface* unit);
    // The terminal the engine's interface links to, among the units added.
    void SetStreamingTerminal(ULONG unitId) { m_StreamingTerminal = unitId; }
    // Returned by GetTerminalTypeIndex; the default is 1.
    void SetTerminalTypeIndex(ULONG index) { m_TerminalTypeIndex = index; }
    // The next StartStream fails with this status (STATUS_SUCCESS: none fails).
    void FailStart(NTSTATUS status) { m_StartFailure = status; }

    // Messages as the USB stream sends them, for the given client (null: the WaveRT client).
    void SendRateInfo(ULONG urbLengthMs, const StreamClientRecord* client = nullptr);
    void SendBytesDone(ULONG bytes, const StreamClientRecord* client = nullptr);
    void SendRenderPull(PVOID buffer, ULONG bytes, const StreamClientRecord* client = nullptr);
    void SendCapturePush(PVOID buffer, ULONG bytes, const StreamClientRecord* client = nullptr);
    // A second client (as the ASIO path) registered on the same stream, with its own format.
    StreamClientRecord* AddOtherClient(const WAVEFORMATEXTENSIBLE& format, bool started);

    // The record of the newest acquire, or null once it is released or before any acquire.
    StreamClientRecord* WaveClient() const { return m_WaveClient; }
    // Stream call names in call order, including calls that failed.
    const std::vector<std::string>& Calls() const { return m_Calls; }
    // From the newest AcquireStream; releases do not reset them.
    ULONG LastUrbLength() const { return m_AcquiredUrbLength; }
    ULONG LastUrbCount() const { return m_AcquiredUrbCount; }
    // Updated only by a start that succeeds.
    ULONG LastStartFrame() const { return m_StartFrame; }
    size_t RegisteredClients() const;
    ULONG LastContentId() const { return m_ContentId; }

    // StreamEngineBaseInterface
    ULONG GetType() override { return m_Capture ? 1 : 0; }
    ULONG GetTerminalTypeIndex() override { return m_TerminalTypeIndex; }
    NTSTATUS SetName(const WCHAR* name) override;
    NTSTATUS GetName(WCHAR* name) override;
    ULONG GetNumOfSupportFormat() override { return static_cast<ULONG>(m_Formats.size()); }
    NTSTATUS GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) override;
    ULONG GetUnitCount() override { return static_cast<ULONG>(m_Units.size()); }
    NTSTATUS GetUnit(ULONG index, UnitInterface** unit) override;
    NTSTATUS SetMiniportCreate(PFN_CREATE_MINIPORT_WAVERT, const GUID*) override { return STATUS_SUCCESS; }
    NTSTATUS AttachMiniport(PUNKNOWN, PUNKNOWN) override { return STATUS_SUCCESS; }
    NTSTATUS UpdateMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) override { return STATUS_SUCCESS; }
    NTSTATUS UnregisterMiniport(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    NTSTATUS ValidateFormat(WAVEFORMATEXTENSIBLE* format) override;
    // Always fails, so messages reach only clients registered through AcquireStream.
    NTSTATUS RegisterEngineCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS UnregisterEngineCallback(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS Reserved16() override { return STATUS_SUCCESS; }
    // 5 for capture and 10 for render.
    ULONG GetDefaultUrbLength() override { return m_Capture ? 5 : 10; }
    NTSTATUS ProcessLocked(void*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessUnlocked(void*, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS RunDspUnits(void*, ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessAuxA(float**, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessAuxAInternal(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessAuxB(float**, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS ProcessAuxBInternal(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Init(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetStreamingTerminal(ULONG* unitId) override;

    // StreamEngineInterface
    NTSTATUS AcquireStream(ULONG clientType, const WAVEFORMATEXTENSIBLE* format, ULONG urbLengthMs, ULONG urbCount,
                           PCALLBACK_FUNCTION callback, PVOID context, StreamClientRecord** record) override;
    NTSTATUS ReleaseStream(PVOID id) override;
    NTSTATUS StartStream(PVOID id, ULONG startFrame, ULONG* urbLengthMs, PVOID processingObject) override;
    NTSTATUS PauseStream(PVOID id, PVOID processingObject) override;
    NTSTATUS PrepareStream(PVOID id, ULONG* urbLengthMs, ULONG* currentFrame) override;
    NTSTATUS UnprepareStream(PVOID id) override;
    NTSTATUS SelectAlternateSetting(ULONG, const StreamClientRecord*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS FreeUrbSlots() override { return STATUS_SUCCESS; }
    NTSTATUS AbortPipe() override { return STATUS_SUCCESS; }
    NTSTATUS RecoverStream() override { return STATUS_SUCCESS; }
    NTSTATUS SelectZeroBandwidth() override { return STATUS_SUCCESS; }
    NTSTATUS StartStreaming() override { return STATUS_SUCCESS; }
    NTSTATUS SendStreamUrb() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SendStartUrb() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS UrbCompletion(PDEVICE_OBJECT, PIRP, UrbContext*) override { return STATUS_SUCCESS; }
    NTSTATUS CyclicControlLoop() override { return STATUS_SUCCESS; }
    // Always fails, unlike most of the stubs around it.
    NTSTATUS OpenStream(StreamClientRecord*, ULONG*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS CloseStream() override { return STATUS_SUCCESS; }
    NTSTATUS StartTransfer(ULONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS StopTransfer() override { return STATUS_SUCCESS; }
    // Accepts any setting.
    BOOLEAN IsValidAlternateSetting(ULONG) override { return TRUE; }
    NTSTATUS EndStreaming() override { return STATUS_SUCCESS; }

    // DrmContentInterface
    NTSTATUS SetContentId(ULONG contentId) override;

private:
    // Record is what the client sees; Callback and Context receive the messages; Prepared is true
    // from PrepareStream until UnprepareStream.
    struct Client {
        StreamClientRecord Record;
        PCALLBACK_FUNCTION Callback;
        PVOID Context;
        bool Prepared;
    };
    ~FakeEngine() override;
    Client* Find(PVOID id);
    void Send(ULONG type, const StreamClientRecord* client, const std::function<void(StreamNotifyMessage&)>& fill);

    bool m_Capture;
    std::vector<WAVEFORMATEXTENSIBLE> m_Formats;
    std::vector<UnitInterface*> m_Units;
    // MAXULONG means no terminal has been chosen.
    ULONG m_StreamingTerminal = MAXULONG;
    std::vector<Client*> m_Clients;
    // Points into one of m_Clients or is null.
    StreamClientRecord* m_WaveClient = nullptr;
    std::vector<std::string> m_Calls;
    // 50 units, preset to the name GetName returns before SetName runs.
    char16_t m_Name[50] = u"Speaker";
    ULONG m_TerminalTypeIndex = 1;
    // A one-shot failure for the next StartStream, cleared when used.
    NTSTATUS m_StartFailure = STATUS_SUCCESS;
    ULONG m_AcquiredUrbLength = 0;
    ULONG m_AcquiredUrbCount = 0;
    ULONG m_StartFrame = 0;
    // Nothing advances it.
    ULONG m_Frame = 1000;
    ULONG m_ContentId = 0;
};

// An output terminal whose device fills only the first words of each jack record, as a
// terminal that knows less than the record holds.
class PartialJackTerminal final : public UnitInterface, public TerminalInterface, public TestObject {
public:
    // id is the unit id, source the one id GetSourceId reports, and jacks the count GetJackCount
    // reports.
    PartialJackTerminal(ULONG id, ULONG source, ULONG jacks) : m_Id(id), m_Source(source), m_Jacks(jacks) {}
    TEST_OBJECT_UNKNOWN()
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;

    ULONG GetUnitId() override { return m_Id; }
    ULONG GetUnitType() override { return kUnitOutputTerminal; }
    ULONG GetNumOfSourceId() override { return 1; }
    NTSTATUS GetSourceId(ULONG* count, ULONG* ids) override;
    NTSTATUS RestoreValues() override { return STATUS_SUCCESS; }
    NTSTATUS Update() override { return STATUS_SUCCESS; }
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    NTSTATUS Stop() override { return STATUS_SUCCESS; }
    NTSTATUS InitSourceIds(ULONG, const ULONG*) override { return STATUS_SUCCESS; }

    NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) override;
    NTSTATUS GetTerminalTypeCount(ULONG* count) override;
    NTSTATUS GetTerminalTypeValueArray(ULONG* indices) override;
    // Accepts the value but ignores it; the current value stays headphone.
    NTSTATUS SetTerminalTypeValue(ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetJackCount(ULONG* count, ULONG) override;
    NTSTATUS GetJackDescription(ULONG bufferBytes, JackDescriptionRecord* records, ULONG) override;
    NTSTATUS GetTerminalInfo(HalDeviceInfo*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetTerminalInfo(const HalDeviceInfo*) override { return STATUS_NOT_IMPLEMENTED; }

private:
    ULONG m_Id;
    ULONG m_Source;
    ULONG m_Jacks;
};

// Formats as the stream engines list them.
WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT containerBits, USHORT validBits);
WAVEFORMATEXTENSIBLE FloatFormat(USHORT channels, ULONG rate);
WAVEFORMATEXTENSIBLE AsioFormat(USHORT channels, ULONG rate);

// The port PcNewPort hands a driver, with one reference; null when PcNewPort fails.
platform::ks::KsPort* NewPort(REFCLSID classId);

} // namespace miniport_test
