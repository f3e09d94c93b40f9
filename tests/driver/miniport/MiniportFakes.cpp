/*
 * Test doubles for the device core that the miniports talk to: a HAL that hands out units and
 * stream engines and relays messages to registered callbacks, a stream engine whose USB stream
 * logs each client call by name and pushes notification messages to its registered clients, and a
 * terminal that fills only some jack fields. Each double derives from TestObject, so it starts
 * with one reference and deletes itself when Drop brings the count to zero. The containers AddRef
 * what they are given and Release it in their destructors. The format builders make the
 * WAVEFORMATEXTENSIBLE values that engines list and ValidateFormat compares against. A stream
 * client is driven Acquire, Prepare, Start, Pause, Unprepare, Release, and Release fails while the
 * client is still prepared.
 */
#include "MiniportFakes.h"

#include <algorithm>
#include <cstring>

#include <testing/platform.h>

namespace miniport_test {

// Decrements atomically and returns the count after the decrement, so a caller that sees 0 knows
// the object is already gone and must not touch it.
ULONG TestObject::Drop()
{
    const LONG references = InterlockedDecrement(&m_References);
    if (references == 0) {
        // The virtual ~TestObject makes this reach the derived destructor, which is where the
        // fakes release the units and engines and free the clients they hold.
        delete this;
    }
    return static_cast<ULONG>(references);
}

namespace {

// Shared tail of each successful QueryInterface: it stores the requested interface pointer and
// adds one reference, which the caller then owns and drops through the returned interface.
template <typename Interface>
NTSTATUS Answer(Interface* face, TestObject* object, PVOID* out)
{
    *out = face;
    object->Add();
    return STATUS_SUCCESS;
}

// Block align is channels times container bytes, and the byte rate follows from it. For 2 channels
// at 48000 Hz in 24-bit containers, nBlockAlign is 2*24/8 = 6 and nAvgBytesPerSec is 48000*6 =
// 288000.
WAVEFORMATEXTENSIBLE Extensible(USHORT channels, ULONG rate, USHORT containerBits, USHORT validBits, USHORT tag)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.nBlockAlign = static_cast<USHORT>(channels * containerBits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.wBitsPerSample = containerBits;
    // 22 is the size of the fields WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX, and
    // ValidateFormat compares exactly sizeof(WAVEFORMATEX) plus cbSize bytes.
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = validBits;
    // Any count other than 1 gets the stereo mask, including counts above 2.
    format.dwChannelMask = channels == 1 ? KSAUDIO_SPEAKER_MONO : KSAUDIO_SPEAKER_STEREO;
    // The tag becomes Data1 of SubFormat; ValidateFormat reads it back from there when it matches
    // non-extensible requests.
    INIT_WAVEFORMATEX_GUID(&format.SubFormat, tag);
    return format;
}

} // namespace

// Container and valid bits may differ, e.g. 32-bit containers carrying 24 valid bits.
WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT containerBits, USHORT validBits)
{
    return Extensible(channels, rate, containerBits, validBits, WAVE_FORMAT_PCM);
}

WAVEFORMATEXTENSIBLE FloatFormat(USHORT channels, ULONG rate)
{
    return Extensible(channels, rate, 32, 32, WAVE_FORMAT_IEEE_FLOAT);
}

// Same 32/32 layout as FloatFormat but with its own subformat tag, so a byte-for-byte comparison
// tells the two apart.
WAVEFORMATEXTENSIBLE AsioFormat(USHORT channels, ULONG rate)
{
    return Extensible(channels, rate, 32, 32, 0x0D8C);
}

FakeHal::FakeHal() = default;

// Releases the reference that AddUnit and AddEngine took on each entry and frees registrations
// that were never unregistered.
FakeHal::~FakeHal()
{
    for (UnitInterface* unit : m_Units) {
        unit->Release();
    }
    for (StreamEngineBaseInterface* engine : m_Engines) {
        engine->Release();
    }
    for (Registration* registration : m_Registrations) {
        delete registration;
    }
}

// Anything but IUnknown or the HAL interface nulls the output and fails with
// STATUS_INVALID_PARAMETER.
NTSTATUS FakeHal::QueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_AudioHalInterface)) {
        return Answer(static_cast<AudioHalInterface*>(this), this, object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// A unit added twice is held and released twice.
void FakeHal::AddUnit(UnitInterface* unit)
{
    unit->AddRef();
    m_Units.push_back(unit);
}

void FakeHal::AddEngine(StreamEngineBaseInterface* engine)
{
    engine->AddRef();
    m_Engines.push_back(engine);
}

// Stores the engine index asked for, so a test can check it through LastDeviceInfoIndex. A null
// output fails before anything is stored.
NTSTATUS FakeHal::GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info)
{
    if (info == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    m_LastInfoIndex = engineIndex;
    *info = m_Info;
    return STATUS_SUCCESS;
}

// Hands back the stored pointer without adding a reference; the HAL's own reference keeps it
// alive. An index past the end yields null and STATUS_INVALID_PARAMETER.
NTSTATUS FakeHal::GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine)
{
    *engine = nullptr;
    if (index >= m_Engines.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *engine = m_Engines[index];
    return STATUS_SUCCESS;
}

NTSTATUS FakeHal::GetUnit(ULONG index, UnitInterface** unit)
{
    *unit = nullptr;
    if (index >= m_Units.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *unit = m_Units[index];
    return STATUS_SUCCESS;
}

// The registration handle is the heap entry itself, and UnregisterHalCallback looks it up by that
// pointer.
NTSTATUS FakeHal::RegisterHalCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration)
{
    auto* entry = new Registration{function, context};
    m_Registrations.push_back(entry);
    *registration = entry;
    return STATUS_SUCCESS;
}

// An unknown or already removed handle fails with STATUS_UNSUCCESSFUL and leaves the list
// untouched.
NTSTATUS FakeHal::UnregisterHalCallback(PVOID registration)
{
    auto found = std::find(m_Registrations.begin(), m_Registrations.end(), registration);
    if (found == m_Registrations.end()) {
        return STATUS_UNSUCCESSFUL;
    }
    delete *found;
    m_Registrations.erase(found);
    return STATUS_SUCCESS;
}

// Builds one message and calls each registered callback with it in registration order, passing
// null as the third argument.
void FakeHal::Notify(ULONG kind, ULONG code, ULONG unitId)
{
    HalNotifyMessage message = {kind, code, unitId, 0, 0};
    for (Registration* registration : m_Registrations) {
        registration->Function(registration->Context, &message, nullptr);
    }
}

// capture sets the value GetType reports, the Direction of each acquired record and the default
// URB length.
FakeEngine::FakeEngine(bool capture, std::vector<WAVEFORMATEXTENSIBLE> formats)
    : m_Capture(capture), m_Formats(std::move(formats))
{
}

// Records handed out by AcquireStream and AddOtherClient live inside the deleted clients and
// become invalid here.
FakeEngine::~FakeEngine()
{
    for (UnitInterface* unit : m_Units) {
        unit->Release();
    }
    for (Client* client : m_Clients) {
        delete client;
    }
}

// Each interface is cast to its own base, so the caller gets that base's subobject of the multiply
// inherited object; IUnknown gets the StreamEngineBaseInterface pointer.
NTSTATUS FakeEngine::QueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_StreamEngineBaseInterface)) {
        return Answer(static_cast<StreamEngineBaseInterface*>(this), this, object);
    }
    if (IsEqualGUID(iid, IID_StreamEngineInterface)) {
        return Answer(static_cast<StreamEngineInterface*>(this), this, object);
    }
    if (IsEqualGUID(iid, IID_DrmContentInterface)) {
        return Answer(static_cast<DrmContentInterface*>(this), this, object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void FakeEngine::AddUnit(UnitInterface* unit)
{
    unit->AddRef();
    m_Units.push_back(unit);
}

NTSTATUS FakeEngine::SetName(const WCHAR* name)
{
    // Copies length + 1 units so that the terminating null comes along.
    std::char_traits<char16_t>::copy(m_Name, name, std::char_traits<char16_t>::length(name) + 1);
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::GetName(WCHAR* name)
{
    std::char_traits<char16_t>::copy(name, m_Name, std::char_traits<char16_t>::length(m_Name) + 1);
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format)
{
    if (index >= m_Formats.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *format = m_Formats[index];
    return STATUS_SUCCESS;
}

// Succeeds only when one of the added units reports the id given to SetStreamingTerminal. With the
// default MAXULONG and no unit carrying that id, the result is STATUS_NOT_FOUND.
NTSTATUS FakeEngine::GetStreamingTerminal(ULONG* unitId)
{
    for (UnitInterface* unit : m_Units) {
        if (unit->GetUnitId() == m_StreamingTerminal) {
            *unitId = m_StreamingTerminal;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS FakeEngine::GetUnit(ULONG index, UnitInterface** unit)
{
    *unit = nullptr;
    if (index >= m_Units.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *unit = m_Units[index];
    return STATUS_SUCCESS;
}

// As the engine validates: extensible formats byte for byte, others by their main fields.
NTSTATUS FakeEngine::ValidateFormat(WAVEFORMATEXTENSIBLE* format)
{
    // Listed formats are tried in order, and the first match wins.
    for (const WAVEFORMATEXTENSIBLE& own : m_Formats) {
        if (format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
            // The header plus cbSize extension bytes must equal the listed entry, so valid bits,
            // channel mask and SubFormat all count. A request built by PcmFormat(2, 48000, 32, 24)
            // matches only an entry built with the same arguments, and cbSize above 22 never
            // matches.
            if (format->Format.cbSize <= 22 &&
                std::memcmp(format, &own, sizeof(WAVEFORMATEX) + format->Format.cbSize) == 0) {
                return STATUS_SUCCESS;
            }
        } else if (own.Format.nChannels == format->Format.nChannels &&
                   own.Format.nSamplesPerSec == format->Format.nSamplesPerSec &&
                   own.Format.wBitsPerSample == format->Format.wBitsPerSample &&
                   static_cast<USHORT>(own.SubFormat.Data1) == format->Format.wFormatTag) {
            const USHORT tag = format->Format.wFormatTag;
            // The first 16 bytes end with wBitsPerSample, so the request takes the listed block
            // align and byte rate. The caller's tag is then restored and cbSize zeroed, which
            // keeps the request in plain form.
            std::memcpy(format, &own, 16);
            format->Format.wFormatTag = tag;
            format->Format.cbSize = 0;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// The id is the Client pointer that AcquireStream or AddOtherClient stored in Record.Registration;
// the search is linear and returns null when that client is not registered.
FakeEngine::Client* FakeEngine::Find(PVOID id)
{
    for (Client* client : m_Clients) {
        if (client->Record.Registration == id) {
            return client;
        }
    }
    return nullptr;
}

size_t FakeEngine::RegisteredClients() const { return m_Clients.size(); }

NTSTATUS FakeEngine::AcquireStream(ULONG clientType, const WAVEFORMATEXTENSIBLE* format, ULONG urbLengthMs,
                                   ULONG urbCount, PCALLBACK_FUNCTION callback, PVOID context,
                                   StreamClientRecord** record)
{
    // The call is logged before anything else, here and in every other stream call, so calls that
    // fail also appear in Calls.
    m_Calls.push_back("Acquire");
    // Every call makes a new client, even for the same type and format; value-initialisation
    // leaves Prepared false and Started 0.
    auto* client = new Client{};
    client->Record.ClientType = clientType;
    client->Record.Registration = client;
    client->Record.UrbLengthMs = urbLengthMs;
    client->Record.UrbCount = urbCount;
    client->Record.Format = *format;
    client->Record.Direction = m_Capture ? 1 : 0;
    client->Callback = callback;
    client->Context = context;
    m_Clients.push_back(client);
    m_AcquiredUrbLength = urbLengthMs;
    m_AcquiredUrbCount = urbCount;
    // The newest acquire becomes the default message target and replaces any earlier one.
    m_WaveClient = &client->Record;
    *record = &client->Record;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::ReleaseStream(PVOID id)
{
    m_Calls.push_back("Release");
    Client* client = Find(id);
    if (client == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (client->Prepared) {
        // A USB stream cannot release a client it still has open.
        return STATUS_UNSUCCESSFUL;
    }
    m_Clients.erase(std::find(m_Clients.begin(), m_Clients.end(), client));
    // Clearing the pointer stops Send from addressing the freed record once the WaveRT client goes
    // away.
    if (m_WaveClient == &client->Record) {
        m_WaveClient = nullptr;
    }
    delete client;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::PrepareStream(PVOID id, ULONG* urbLengthMs, ULONG* currentFrame)
{
    m_Calls.push_back("Prepare");
    Client* client = Find(id);
    if (client == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    client->Prepared = true;
    *urbLengthMs = client->Record.UrbLengthMs;
    *currentFrame = m_Frame;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::StartStream(PVOID id, ULONG startFrame, ULONG* urbLengthMs, PVOID)
{
    m_Calls.push_back("Start");
    Client* client = Find(id);
    if (client == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A status set by FailStart is returned once and then cleared. On that path the start frame
    // and the Started flag stay as they were, and no message is sent.
    if (!NT_SUCCESS(m_StartFailure)) {
        const NTSTATUS status = m_StartFailure;
        m_StartFailure = STATUS_SUCCESS;
        return status;
    }
    m_StartFrame = startFrame;
    *urbLengthMs = client->Record.UrbLengthMs;
    // Every registered callback sees this message before Started is set, with the top bit OR-ed
    // onto the URB length: 10 becomes 0x8000000A.
    SendRateInfo(client->Record.UrbLengthMs | 0x80000000u, &client->Record);
    client->Record.Started = 1;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::PauseStream(PVOID id, PVOID)
{
    m_Calls.push_back("Pause");
    Client* client = Find(id);
    if (client == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Pausing leaves the client prepared, so ReleaseStream still fails until UnprepareStream runs.
    client->Record.Started = 0;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::UnprepareStream(PVOID id)
{
    m_Calls.push_back("Unprepare");
    Client* client = Find(id);
    if (client == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    client->Prepared = false;
    return STATUS_SUCCESS;
}

NTSTATUS FakeEngine::SetContentId(ULONG contentId)
{
    m_ContentId = contentId;
    return STATUS_SUCCESS;
}

StreamClientRecord* FakeEngine::AddOtherClient(const WAVEFORMATEXTENSIBLE& format, bool started)
{
    // Has no callback, so it receives no messages, but it counts in RegisteredClients and can be
    // named as a message's client. Its Registration is the id ReleaseStream accepts.
    auto* client = new Client{};
    client->Record.ClientType = kClientTypeAsio;
    client->Record.Registration = client;
    client->Record.Format = format;
    client->Record.Started = started ? 1 : 0;
    // Inserted at the front, so it is listed before the clients acquired so far.
    m_Clients.insert(m_Clients.begin(), client);
    return &client->Record;
}

// Every registered client hears every message, as on the USB stream's callback object.
void FakeEngine::Send(ULONG type, const StreamClientRecord* client,
                      const std::function<void(StreamNotifyMessage&)>& fill)
{
    StreamNotifyMessage message = {};
    // A null client falls back to the current WaveRT client, which is itself null when none is
    // acquired.
    message.Client = const_cast<StreamClientRecord*>(client != nullptr ? client : m_WaveClient);
    message.Type = type;
    fill(message);
    // The copy is taken before any callback runs, so a client acquired during delivery does not
    // get this message.
    const std::vector<Client*> clients = m_Clients;
    for (Client* listener : clients) {
        if (listener->Callback != nullptr) {
            listener->Callback(listener->Context, &message, nullptr);
        }
    }
}

void FakeEngine::SendRateInfo(ULONG urbLengthMs, const StreamClientRecord* client)
{
    // The URB count is always 2, whatever count was acquired.
    Send(kStreamNotifyTransferParameters, client, [&](StreamNotifyMessage& m) {
        m.Payload.TransferParameters.UrbLengthMs = urbLengthMs;
        m.Payload.TransferParameters.UrbCount = 2;
    });
}

void FakeEngine::SendBytesDone(ULONG bytes, const StreamClientRecord* client)
{
    // Delivery runs at DISPATCH_LEVEL, as a completion would, and the previous level returns when
    // the scope ends; SendRateInfo does not raise the level.
    platform::ScopedIrql dispatch(DISPATCH_LEVEL);
    Send(kStreamNotifyBytesDone, client, [&](StreamNotifyMessage& m) { m.Payload.BytesDone.Bytes = bytes; });
}

void FakeEngine::SendRenderPull(PVOID buffer, ULONG bytes, const StreamClientRecord* client)
{
    platform::ScopedIrql dispatch(DISPATCH_LEVEL);
    Send(kStreamNotifyRenderPull, client, [&](StreamNotifyMessage& m) {
        m.Payload.Data.Buffer = buffer;
        m.Payload.Data.Bytes = bytes;
    });
}

void FakeEngine::SendCapturePush(PVOID buffer, ULONG bytes, const StreamClientRecord* client)
{
    platform::ScopedIrql dispatch(DISPATCH_LEVEL);
    Send(kStreamNotifyCapturePush, client, [&](StreamNotifyMessage& m) {
        m.Payload.Data.Buffer = buffer;
        m.Payload.Data.Bytes = bytes;
    });
}

NTSTATUS PartialJackTerminal::QueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_UnitInterface)) {
        return Answer(static_cast<UnitInterface*>(this), this, object);
    }
    if (IsEqualGUID(iid, IID_TerminalInterface)) {
        return Answer(static_cast<TerminalInterface*>(this), this, object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// count goes in as the capacity and comes out capped at 1: 4 in gives 1 out. With 0, ids is left
// untouched.
NTSTATUS PartialJackTerminal::GetSourceId(ULONG* count, ULONG* ids)
{
    *count = std::min<ULONG>(*count, 1);
    if (*count != 0) {
        ids[0] = m_Source;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PartialJackTerminal::GetTerminalTypeCurrentValue(ULONG* index)
{
    *index = kTerminalHeadphone;
    return STATUS_SUCCESS;
}

NTSTATUS PartialJackTerminal::GetTerminalTypeCount(ULONG* count)
{
    *count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS PartialJackTerminal::GetTerminalTypeValueArray(ULONG* indices)
{
    indices[0] = kTerminalHeadphone;
    return STATUS_SUCCESS;
}

NTSTATUS PartialJackTerminal::GetJackCount(ULONG* count, ULONG)
{
    *count = m_Jacks;
    return STATUS_SUCCESS;
}

// Only ChannelMapping and Color are written, and other fields keep what the caller put there. The
// loop stops at m_Jacks or when the next whole record would not fit: 3 jacks and a buffer of two
// and a half records fill 2. Success is returned either way.
NTSTATUS PartialJackTerminal::GetJackDescription(ULONG bufferBytes, JackDescriptionRecord* records, ULONG)
{
    for (ULONG i = 0; i < m_Jacks && (i + 1) * sizeof(JackDescriptionRecord) <= bufferBytes; ++i) {
        records[i].ChannelMapping = KSAUDIO_SPEAKER_STEREO;
        records[i].Color = 0x00FF0000;
    }
    return STATUS_SUCCESS;
}

platform::ks::KsPort* NewPort(REFCLSID classId)
{
    PPORT port = nullptr;
    if (!NT_SUCCESS(PcNewPort(&port, classId))) {
        return nullptr;
    }
    // release() hands the wrapper to the caller, and then the reference PcNewPort returned on the
    // PPORT is dropped.
    platform::ks::KsPort* object = platform::ks::PortFrom(port).release();
    port->Release();
    return object;
}

} // namespace miniport_test
