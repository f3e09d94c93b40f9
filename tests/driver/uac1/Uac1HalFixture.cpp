/*
 * Builds a UAC1 or UAC2 HAL directly on a modelled USB device, without PnP, with the fixture
 * itself serving as the HAL's USB device interface. The constructor plugs in the model, creates an
 * FDO, finds the control interface number and selects the configuration with each interface at
 * alternate setting 0. Start creates the HAL, either from a forced kind or from a creator
 * function, queries its audio face and calls Init on it. Submitting IRPs and URBs, frame numbers
 * and IRP allocation all go to the PDO. The remaining helpers read the HAL's units, engines and
 * formats back for tests.
 */
#include "Uac1HalFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include "adapter/Adapter.h"
#include "uac2/HalUAC20.h"
#include "descriptors/UsbDescriptorWalker.h"
#include "ExampleDeviceFiles.h"

namespace uac1test {

namespace {

// An 18-byte USB device descriptor with the vendor and product ids stored low byte first at
// offsets 8 to 11.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product) {
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product),
            uint8_t(product >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

// Wakes the waiting submitter and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP goes back to
// its allocator, who reads its status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// A file that fails to load records a non-fatal failure with the loader's error and yields an
// empty DeviceFile.
testbed::DeviceFile ExampleDeviceFile(const std::string& name) {
    auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(name));
    EXPECT_TRUE(loaded.file) << loaded.error;
    return loaded.file ? *loaded.file : testbed::DeviceFile{};
}

// The same headset as StatusHeadsetConfiguration with no status endpoint, except that playback
// lists both 48000 and 44100.
std::vector<uint8_t> HeadsetConfiguration() {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
        .AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100})
        .IsoEndpoint(0x01, 196, 0x81)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

namespace {

testbed::DeviceFile TestDeviceFile(std::vector<uint8_t> configuration, const TestDeviceOptions& options) {
    testbed::DeviceFile file;
    file.name = "UAC1 test headset";
    // Full speed unless HighSpeed is set.
    file.speed = options.HighSpeed ? testbed::UsbSpeed::High : testbed::UsbSpeed::Full;
    file.deviceDescriptor = DeviceDescriptor(options.VendorId, options.ProductId);
    file.configurationDescriptor = std::move(configuration);
    file.strings = options.Strings;
    return file;
}

}  // namespace

Uac1HalFixture::Uac1HalFixture(std::vector<uint8_t> configuration, TestDeviceOptions options)
    : Uac1HalFixture(TestDeviceFile(std::move(configuration), options), options) {}

Uac1HalFixture::Uac1HalFixture(const testbed::DeviceFile& file, TestDeviceOptions options)
    : m_Configuration(file.configurationDescriptor),
      m_CreateHal(options.CreateHal),
      m_Kind(options.Hal),
      m_HalDevice(options.DeviceObject) {
    // Without a creator, the UAC2 or the UAC1 HAL creator is picked according to options.Uac2.
    if (m_CreateHal == nullptr) {
        m_CreateHal = options.Uac2 ? CreateHalUAC20 : CreateHalUAC10;
    }
    m_Model = std::make_unique<testbed::UsbDeviceModel>(file);
    m_Pdo = platform::usb::PlugIn(*m_Model);
    IoCreateDevice(m_Pdo->DriverObject, kAdapterDeviceExtensionSize, nullptr, FILE_DEVICE_SOUND, 0, FALSE, &m_Fdo);
    const UCHAR* control = UsbFindAudioInterface(m_Configuration.data(), ULONG(m_Configuration.size()),
                                                 kAudioSubclassControl);
    // Byte 2 of a standard interface descriptor is its interface number; without an audio control
    // interface, 0 is used.
    m_ControlInterface = control != nullptr ? control[2] : 0;
    SelectConfiguration();
}

// The HAL is stopped before the model's endpoints and released before the FDO and PDO are removed.
Uac1HalFixture::~Uac1HalFixture() {
    Stop();
    m_Model->Endpoints().Stop();
    if (m_HalUnknown != nullptr) {
        m_HalUnknown->Release();
        m_HalUnknown = nullptr;
    }
    if (m_Fdo != nullptr) {
        IoDeleteDevice(m_Fdo);
    }
    platform::usb::Remove(m_Pdo);
}

// Tries interface numbers 0 to 7 at alternate setting 0 and ends the list with a null entry, which
// USBD_CreateConfigurationRequestEx needs; the handle is stored even when the request fails.
NTSTATUS Uac1HalFixture::SelectConfiguration() {
    auto* config = GetConfigurationDescriptor();
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG number = 0; number < 8; ++number) {
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        if (interface != nullptr) {
            list.push_back({interface, nullptr});
        }
    }
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SubmitUrbSync(urb);
    m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    return status;
}

// A forced HAL kind takes precedence over the creator function; m_Hal is reached by casting down
// through CAudioHal, and Init is given the chosen device object, or the FDO when none was given,
// with the PDO as both lower devices.
NTSTATUS Uac1HalFixture::Start() {
    NTSTATUS status = m_Kind ? CreateChosenUsbHal(UsbHalDecision{*m_Kind, FALSE}, &m_HalUnknown, this,
                                                  m_Model->VendorId(), m_Model->ProductId(), m_ControlInterface)
                             : m_CreateHal(&m_HalUnknown, this, m_Model->VendorId(), m_Model->ProductId());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID audio = nullptr;
    status = m_HalUnknown->QueryInterface(IID_AudioHalInterface, &audio);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Release();
    m_Audio = static_cast<AudioHalInterface*>(audio);
    m_Hal = static_cast<CHalUAC10*>(static_cast<CAudioHal*>(m_Audio));
    return m_Audio->Init(nullptr, m_HalDevice != nullptr ? m_HalDevice : m_Fdo, m_Pdo, m_Pdo);
}

void Uac1HalFixture::Stop() {
    if (m_Audio != nullptr) {
        m_Audio->Stop();
    }
}

// UsbDeviceInterface and IUnknown are answered by the fixture itself with a reference added; any
// other IID is forwarded to the HAL once it exists, and otherwise *object is null and
// STATUS_INVALID_PARAMETER is returned.
NTSTATUS Uac1HalFixture::QueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_UsbDeviceInterface) || IsEqualGUID(iid, IID_IUnknown)) {
        *object = static_cast<UsbDeviceInterface*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (m_HalUnknown != nullptr) {
        return m_HalUnknown->QueryInterface(iid, object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

PUSB_CONFIGURATION_DESCRIPTOR Uac1HalFixture::GetConfigurationDescriptor() {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_Configuration.data());
}

NTSTATUS Uac1HalFixture::SubmitIrp(PIRP irp) { return IoCallDriver(m_Pdo, irp); }

// Sends the URB down as an internal device control request and waits without a time limit on an
// event that SignalDone sets, then reads the status before freeing the IRP.
NTSTATUS Uac1HalFixture::SubmitUrbSync(PURB urb) {
    PIRP irp = IoAllocateIrp(m_Pdo->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(m_Pdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS Uac1HalFixture::GetCurrentFrameNumber(PULONG frame) {
    *frame = platform::usb::CurrentFrame();
    return STATUS_SUCCESS;
}

PIRP Uac1HalFixture::AllocateIrp() { return IoAllocateIrp(m_Pdo->StackSize, FALSE); }

NTSTATUS Uac1HalFixture::FreeIrp(PIRP irp) {
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
}

// Gives (unit id, unit type) pairs in the HAL's own order, skipping units whose lookup fails.
std::vector<std::pair<ULONG, ULONG>> Uac1HalFixture::HalUnits() const {
    std::vector<std::pair<ULONG, ULONG>> units;
    for (ULONG i = 0; m_Audio != nullptr && i < m_Audio->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        if (NT_SUCCESS(m_Audio->GetUnit(i, &unit)) && unit != nullptr) {
            units.emplace_back(unit->GetUnitId(), unit->GetUnitType());
        }
    }
    return units;
}

std::vector<std::pair<ULONG, ULONG>> Uac1HalFixture::EngineUnits(ULONG engine) const {
    std::vector<std::pair<ULONG, ULONG>> units;
    StreamEngineBaseInterface* stream = nullptr;
    if (m_Audio == nullptr || !NT_SUCCESS(m_Audio->GetStreamEngine(engine, &stream)) || stream == nullptr) {
        return units;
    }
    for (ULONG i = 0; i < stream->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        if (NT_SUCCESS(stream->GetUnit(i, &unit)) && unit != nullptr) {
            units.emplace_back(unit->GetUnitId(), unit->GetUnitType());
        }
    }
    return units;
}

// Uses the first unit with this id: the buffer is sized to its source count and trimmed to the
// count GetSourceId reports; an unknown id gives an empty list.
std::vector<ULONG> Uac1HalFixture::Sources(ULONG unitId) const {
    for (ULONG i = 0; m_Audio != nullptr && i < m_Audio->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        if (NT_SUCCESS(m_Audio->GetUnit(i, &unit)) && unit != nullptr && unit->GetUnitId() == unitId) {
            ULONG count = unit->GetNumOfSourceId();
            std::vector<ULONG> ids(count);
            unit->GetSourceId(&count, ids.data());
            ids.resize(count);
            return ids;
        }
    }
    return {};
}

// Starts at the engine's last output terminal and follows each unit's first source while that unit
// belongs to the engine, recording types rather than ids; output 3 fed by feature 2, fed by input
// 1, gives output, feature, input. The size check stops a cycle after one more step than there are
// units.
std::vector<ULONG> Uac1HalFixture::EnginePathFromOutput(ULONG engine) const {
    std::map<ULONG, ULONG> typeOf;
    std::optional<ULONG> at;
    for (const auto& [id, type] : EngineUnits(engine)) {
        typeOf.emplace(id, type);
        if (type == kUnitOutputTerminal) at = id;
    }
    std::vector<ULONG> path;
    while (at && typeOf.contains(*at) && path.size() <= typeOf.size()) {
        path.push_back(typeOf[*at]);
        const std::vector<ULONG> sources = Sources(*at);
        at = sources.empty() ? std::nullopt : std::optional<ULONG>(sources.front());
    }
    return path;
}

// Releases the reference added by the query, so the pointer is borrowed from the engine.
StreamEngineInterface* Uac1HalFixture::EngineStream(ULONG engine) const {
    StreamEngineBaseInterface* base = nullptr;
    PVOID stream = nullptr;
    if (m_Audio == nullptr || !NT_SUCCESS(m_Audio->GetStreamEngine(engine, &base)) || base == nullptr ||
        !NT_SUCCESS(base->QueryInterface(IID_StreamEngineInterface, &stream))) {
        return nullptr;
    }
    static_cast<StreamEngineInterface*>(stream)->Release();
    return static_cast<StreamEngineInterface*>(stream);
}

// Formats that fail to read are skipped, so the indices may not match the engine's.
std::vector<WAVEFORMATEXTENSIBLE> Uac1HalFixture::EngineFormats(ULONG engine) const {
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    StreamEngineBaseInterface* stream = nullptr;
    if (m_Audio == nullptr || !NT_SUCCESS(m_Audio->GetStreamEngine(engine, &stream)) || stream == nullptr) {
        return formats;
    }
    for (ULONG i = 0; i < stream->GetNumOfSupportFormat(); ++i) {
        WAVEFORMATEXTENSIBLE format = {};
        if (NT_SUCCESS(stream->GetSupportFormat(i, &format))) {
            formats.push_back(format);
        }
    }
    return formats;
}

// Walks engines from index 0 until a lookup fails and lists the type of each engine that has at
// least one supported format.
std::vector<ULONG> Uac1HalFixture::StreamableEngineDirections() const {
    std::vector<ULONG> directions;
    StreamEngineBaseInterface* stream = nullptr;
    for (ULONG i = 0; m_Audio != nullptr && NT_SUCCESS(m_Audio->GetStreamEngine(i, &stream)); ++i) {
        if (stream->GetNumOfSupportFormat() != 0) {
            directions.push_back(stream->GetType());
        }
    }
    return directions;
}

}  // namespace uac1test
