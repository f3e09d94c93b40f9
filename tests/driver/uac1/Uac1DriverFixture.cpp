/*
 * Starts the complete UAC1 driver under a PnP manager on a modelled USB headset and answers the
 * headset's switchable terminal requests. SetUp installs the factory HAL creator and two stub
 * miniports, saving the previous miniport creators, and TearDown removes the device, unloads the
 * driver and restores them. StartFile builds the device model, adds the handlers, plugs the model
 * in, then loads, adds and starts the driver before waiting for its threads. The wave stub reads
 * its name from its stream engine during Init, so WaveSubdevices can be compared with EngineNames.
 * SendStatus and PendingStatusRequests observe the interrupt transfer that the status thread keeps
 * pending.
 */
#include "Uac1DriverFixture.h"

#include <testing/platform.h>
#include <testing/portcls.h>
#include <testing/usb_bus.h>

#include <algorithm>

#include "interfaces/StreamEngineInterface.h"
#include "interfaces/SubdeviceInterface.h"
#include "usb/USBDev.h"
#include "UacDescriptorBuilder.h"
#include "factory/UsbHalFactory.h"
#include "host/BuildEntry.h"

namespace uac1test {

namespace {

constexpr ULONG kFixtureTag = MakePoolTag("U1fx");
constexpr size_t kEngineNameBuffer = 100;

// Keeps only the low byte of each WCHAR and stops at the first zero; a null pointer gives an empty
// string.
std::string Narrow(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(char(*text));
    }
    return out;
}

// Hands out the given interface pointer with one reference added, which is what a successful
// QueryInterface has to do.
NTSTATUS Answer(PVOID face, PVOID* object) {
    *object = face;
    static_cast<PUNKNOWN>(face)->AddRef();
    return STATUS_SUCCESS;
}

// What both miniports share: no filter of their own, a subdevice face, no outer object.
template <class Face, const GUID& FaceIid>
class CStubMiniport : public Face, public SubdeviceInterface, public CUnknown {
public:
    // Reference counting comes from CUnknown, and a null outer unknown makes the object its own
    // controlling unknown.
    DECLARE_STD_UNKNOWN();
    CStubMiniport() : CUnknown(nullptr) {}

    template <class Miniport, class... Arguments>
    static NTSTATUS Create(PUNKNOWN* unknown, POOL_TYPE poolType, Arguments... arguments) {
        auto* miniport = new (poolType, kFixtureTag) Miniport(arguments...);
        if (miniport == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *unknown = static_cast<Face*>(miniport);
        (*unknown)->AddRef();
        return STATUS_SUCCESS;
    }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        // One static, zero-filled descriptor serves every instance, so the port sees a filter with
        // no pins or nodes of its own.
        static const PCFILTER_DESCRIPTOR kEmpty = {};
        *description = const_cast<PPCFILTER_DESCRIPTOR>(&kEmpty);
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// Every base interface, including IMiniport and the face's own IID, is answered with the same Face
// pointer, and SubdeviceInterface gets its own base pointer; any other IID leaves *object null and
// fails with STATUS_INVALID_PARAMETER.
template <class Face, const GUID& FaceIid>
NTSTATUS CStubMiniport<Face, FaceIid>::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, FaceIid)) {
        return Answer(static_cast<Face*>(this), object);
    }
    if (IsEqualGUID(iid, IID_SubdeviceInterface)) {
        return Answer(static_cast<SubdeviceInterface*>(this), object);
    }
    return STATUS_INVALID_PARAMETER;
}

// Registers under its stream engine's name and keeps no reference to its port, so a subdevice
// that is unregistered goes away with its port.
class CNamedWaveMiniport : public CStubMiniport<IMiniportWaveRT, IID_IMiniportWaveRT> {
public:
    explicit CNamedWaveMiniport(ULONG engineIndex) : m_EngineIndex(engineIndex) {}

    // The class id and outer unknown are ignored; only the pool and the engine index are used.
    static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE poolType, ULONG engineIndex) {
        return CStubMiniport::Create<CNamedWaveMiniport>(unknown, poolType, engineIndex);
    }

    // Reads the name once at Init: it queries the adapter for the HAL, fetches engine
    // m_EngineIndex, copies its name into m_Name, and releases the queried HAL reference whether
    // or not the lookup succeeded, returning the first failure.
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVERT port) override {
        if (adapter == nullptr || port == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        PVOID hal = nullptr;
        NTSTATUS status = adapter->QueryInterface(IID_AudioHalInterface, &hal);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        StreamEngineBaseInterface* engine = nullptr;
        status = static_cast<AudioHalInterface*>(hal)->GetStreamEngine(m_EngineIndex, &engine);
        if (NT_SUCCESS(status)) {
            status = engine->GetName(m_Name);
        }
        static_cast<AudioHalInterface*>(hal)->Release();
        return status;
    }
    NTSTATUS NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_IMPLEMENTED; }
    // Reports the engine index, so the subdevice connects by its engine's number.
    NTSTATUS ResolveConnection(ULONG* value) override {
        *value = m_EngineIndex;
        return STATUS_SUCCESS;
    }
    const WCHAR* GetSubdeviceName() override { return m_Name; }

private:
    ULONG m_EngineIndex;
    // Engine names are copied into this fixed buffer of kEngineNameBuffer WCHARs; it stays empty
    // when Init fails before GetName.
    WCHAR m_Name[kEngineNameBuffer] = {};
};

// One topology pin per wave subdevice, numbered as the engines.
class CPlainTopologyMiniport : public CStubMiniport<IMiniportTopology, IID_IMiniportTopology> {
public:
    static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE poolType) {
        return CStubMiniport::Create<CPlainTopologyMiniport>(unknown, poolType);
    }

    // Only checks that an adapter and a port were supplied; it keeps neither of them.
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override {
        return adapter != nullptr && port != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS ResolveConnection(ULONG* value) override {
        return value != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    const WCHAR* GetSubdeviceName() override { return u"Topology"; }
};

// Copies no more than the smallest of the answer, the caller's buffer and the setup length, and
// reports that count; an answer of 9 bytes for a setup length of 2 sends 2.
testbed::ControlResult Reply(std::span<uint8_t> data, const testbed::SetupPacket& setup,
                             const std::vector<uint8_t>& answer) {
    const size_t n = std::min({answer.size(), data.size(), size_t(setup.length)});
    std::copy_n(answer.begin(), n, data.begin());
    return {testbed::ControlStatus::Ok, uint32_t(n), 0};
}

// Splits a 16-bit value into two bytes, low byte first.
std::vector<uint8_t> Word(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }

// The headsets here have no other interrupt or bulk endpoint.
bool IsStatusTransfer(PURB urb) { return urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER; }

}  // namespace

// Requests are taken only when they match the family's request type and have recipient 1, and only
// for a terminal id found in the map, which comes from the high byte of setup.index; anything else
// returns nullopt so other handlers can answer it.
std::optional<testbed::ControlResult> TerminalControls::operator()(const testbed::SetupPacket& setup,
                                                                   std::span<uint8_t> data) {
    if (setup.Type() != Codes.Type || setup.Recipient() != 1) {
        return std::nullopt;
    }
    auto found = Terminals.find(uint8_t(setup.index >> 8));
    if (found == Terminals.end()) {
        return std::nullopt;
    }
    SwitchableTerminal& terminal = found->second;
    // An OUT select with value 0x0800 and at least two data bytes stores the new current type, low
    // byte first.
    if (!setup.IsIn() && setup.request == Codes.Select && setup.value == 0x0800 && data.size() >= 2) {
        terminal.Current = uint16_t(data[0] | data[1] << 8);
        return testbed::ControlResult{testbed::ControlStatus::Ok, 2, 0};
    }
    // Any other OUT request is not answered here.
    if (!setup.IsIn()) {
        return std::nullopt;
    }
    std::vector<uint8_t> answer;
    // The list is a count word followed by six bytes per type, the type low byte first and then
    // four zeros; the types 0x0302 and 0x0402 give 2, 0, 0x02, 0x03, 0, 0, 0, 0, 0x02, 0x04, 0, 0,
    // 0, 0.
    if (setup.request == Codes.List && setup.value == 0x0800) {
        answer = Word(uint16_t(terminal.Types.size()));
        for (uint16_t type : terminal.Types) {
            answer.insert(answer.end(), {uint8_t(type), uint8_t(type >> 8), 0, 0, 0, 0});
        }
    } else if (setup.request == Codes.Current && setup.value == 0x0800) {
        answer = Word(terminal.Current);
    } else if (setup.request == Codes.Current && setup.value == 0x02FF) {
        answer = {1, 0x03, 0, 0, 0, 0x00, 0x00, 0x01, 0x01};  // channels 1 and 2, the status mask tells
    } else if (setup.request == Codes.Current && setup.value == 0x0200 && !Codes.ModelConnector) {
        answer = {0, 0x03, 0, 0, 0, 0};
    } else {
        return std::nullopt;
    }
    return Reply(data, setup, answer);
}

// The interrupt endpoint is added directly after the control interface's units, ahead of the
// streaming interfaces, and only when statusEndpoint is true.
std::vector<uint8_t> StatusHeadsetConfiguration(bool statusEndpoint) {
    UacDescriptorBuilder builder;
    builder.AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5);
    if (statusEndpoint) {
        builder.InterruptEndpoint(kStatusEndpoint);
    }
    return builder.AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
        .IsoEndpoint(0x01, 196, 0x81)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

// Registers the topology creator first and the wave creator second, and keeps the previous set so
// TearDown can restore it.
void Uac1DriverTest::SetUp() {
    CUSBDev::SetHalCreator(UsbHalFactoryCreate, nullptr);
    m_PreviousMiniports = SetMiniportCreateFunctions({CPlainTopologyMiniport::Create, CNamedWaveMiniport::Create});
}

// Shuts down in reverse order of start: the device is removed only when a functional device
// exists, the driver is unloaded, and only then are the PDO unplugged and the model it was built
// from released.
void Uac1DriverTest::TearDown() {
    if (pnp != nullptr) {
        if (pnp->FunctionalDevice() != nullptr) {
            pnp->RemoveDevice();
        }
        pnp->UnloadDriver();
        pnp.reset();
    }
    if (pdo != nullptr) {
        platform::usb::Remove(pdo);
    }
    pdo = nullptr;
    model.reset();
    SetMiniportCreateFunctions(m_PreviousMiniports);
}

// Copies the terminals into the shared map by id, so a repeated id keeps the last one given, and
// routes each request through a lambda that captures this, which is why controls must outlive the
// started device.
NTSTATUS Uac1DriverTest::Start(std::vector<uint8_t> configuration, std::vector<SwitchableTerminal> terminals) {
    for (SwitchableTerminal& terminal : terminals) {
        controls.Terminals[terminal.Id] = terminal;
    }
    testbed::DeviceFile file;
    file.name = "UAC1 status headset";
    file.deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x11, 0x3F, 0x10, 0x0A, 0x00, 0x01, 1, 2, 3, 1};
    file.configurationDescriptor = std::move(configuration);
    file.strings = {{0x50, u"KV-UAC1 Headset"}};
    return StartFile(std::move(file), {[this](const testbed::SetupPacket& setup, std::span<uint8_t> data) {
                         return controls(setup, data);
                     }});
}

// Handlers are added in the given order, prepareDevice runs before the model is plugged in, and
// each PnP step runs only if the previous one succeeded; Settle runs even after a failure, and the
// first failing status is returned.
NTSTATUS Uac1DriverTest::StartFile(testbed::DeviceFile file,
                                   std::vector<testbed::UsbDeviceModel::RequestHandler> handlers) {
    model = std::make_unique<testbed::UsbDeviceModel>(std::move(file));
    for (testbed::UsbDeviceModel::RequestHandler& handler : handlers) {
        model->AddRequestHandler(std::move(handler));
    }
    if (prepareDevice) {
        prepareDevice(*model);
    }
    pdo = platform::usb::PlugIn(*model);
    pnp = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
    NTSTATUS status = pnp->LoadDriver();
    if (NT_SUCCESS(status)) {
        status = pnp->AddDevice(pdo);
    }
    if (NT_SUCCESS(status)) {
        status = pnp->StartDevice();
    }
    Settle();
    return status;
}

// Queries the adapter for the USB HAL face and releases that query's reference at once, so the
// caller holds no reference of its own; nullptr means no HAL or no USB face.
CHalUAC10* Uac1DriverTest::Hal() const {
    AudioHalInterface* adapter = Extension()->Hal;
    if (adapter == nullptr) {
        return nullptr;
    }
    PVOID usbHal = nullptr;
    if (!NT_SUCCESS(adapter->QueryInterface(IID_UsbHalInterface, &usbHal))) {
        return nullptr;
    }
    static_cast<UsbHalInterface*>(usbHal)->Release();
    return static_cast<CHalUAC10*>(static_cast<UsbHalInterface*>(usbHal));
}

// Keeps only the records registered with the WaveRT port class, in the order the platform lists
// them.
std::vector<std::string> Uac1DriverTest::WaveSubdevices() const {
    std::vector<std::string> names;
    for (const platform::SubdeviceRecord& record : platform::Subdevices(pnp->FunctionalDevice())) {
        if (IsEqualGUID(record.portClass, CLSID_PortWaveRT)) {
            names.push_back(Narrow(record.name.c_str()));
        }
    }
    return names;
}

std::vector<std::string> Uac1DriverTest::EngineNames() const {
    std::vector<std::string> names;
    AudioHalInterface* hal = Extension()->Hal;
    // Stops at once without a HAL and skips any engine whose lookup or name fails, so names and
    // indices line up only when no lookup fails.
    for (ULONG i = 0; hal != nullptr && i < hal->GetStreamEngineCount(); ++i) {
        StreamEngineBaseInterface* engine = nullptr;
        WCHAR name[kEngineNameBuffer] = {};
        if (NT_SUCCESS(hal->GetStreamEngine(i, &engine)) && NT_SUCCESS(engine->GetName(name))) {
            names.push_back(Narrow(name));
        }
    }
    return names;
}

// Settles first so that the status thread has reissued its request, and raises the status only
// when exactly one such request is pending; the second Settle waits until the status has been
// handled.
bool Uac1DriverTest::SendStatus(uint8_t statusType, uint8_t originator) {
    Settle();
    if (PendingStatusRequests() != 1) {
        return false;
    }
    const bool raised = model->RaiseUac1Status(statusType, originator);
    Settle();
    return raised;
}

// EXPECT_TRUE records a failure without stopping the test when the threads do not go idle.
void Uac1DriverTest::Settle() const { EXPECT_TRUE(platform::WaitUntilIdle()) << "the driver's threads did not settle"; }

// Counts bulk or interrupt URBs among the PDO's pending transfers; the callback only counts them
// and returns false for each.
size_t Uac1DriverTest::PendingStatusRequests() const {
    size_t pending = 0;
    platform::usb::CompletePendingTransfers(pdo, STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](PURB urb) {
        pending += IsStatusTransfer(urb) ? 1 : 0;
        return false;
    });
    return pending;
}

}  // namespace uac1test
