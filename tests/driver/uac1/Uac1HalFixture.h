// A UAC1 HAL on a virtual headset, without the rest of the driver: a small stand-in for the
// adapter object gives the HAL the USB device interface over the virtual bus, as the adapter
// object would, and aggregates the HAL the same way. The headset is the class-compliant device
// model: it answers the audio class controls and runs the endpoints on the frame clock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uac1/HalUAC10.h"
#include "factory/UsbHalFactory.h"
#include "interfaces/StreamEngineInterface.h"
#include "UacDescriptorBuilder.h"
#include "devices/UsbDeviceModel.h"

namespace uac1test {

// Tests written before the device model answered the class controls add this as a request
// handler; it answers nothing, so the model's own controls serve every request.
struct Uac1ControlModel {
    std::optional<testbed::ControlResult> operator()(const testbed::SetupPacket&, std::span<uint8_t>) const {
        return std::nullopt;
    }
};

// Headphones behind a stereo feature unit, rendered at 48 or 44.1 kHz with explicit feedback on
// 0x81; a microphone behind a mono feature unit, captured at 48 kHz.
std::vector<uint8_t> HeadsetConfiguration();

// An example device file of testbed/devices by its name there.
testbed::DeviceFile ExampleDeviceFile(const std::string& name);

struct TestDeviceOptions {
    uint16_t VendorId = 0x3F11;
    uint16_t ProductId = 0x0A10;
    bool HighSpeed = false;
    std::map<uint8_t, std::u16string> Strings = {{0x50, u"KV-UAC1 Headset"}};
    bool Uac2 = false;  // the generic UAC2 HAL instead of the UAC1 one
    // A HAL of the test's own making instead of either generic one.
    NTSTATUS (*CreateHal)(PUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId, USHORT ProductId) = nullptr;
    std::optional<UsbHalKind> Hal{};  // a HAL of the factory's tables instead of a generic one
    // The HAL's device object instead of the fixture's own (a PortCls adapter's, so its
    // "Settings" can be stored and read).
    PDEVICE_OBJECT DeviceObject = nullptr;
};

class Uac1HalFixture final : public UsbDeviceInterface {
public:
    explicit Uac1HalFixture(std::vector<uint8_t> configuration, TestDeviceOptions options = {});
    // A whole device file (speed, descriptors, strings, scripted controls); options give the HAL.
    Uac1HalFixture(const testbed::DeviceFile& file, TestDeviceOptions options);
    ~Uac1HalFixture();

    // Creates the HAL aggregated into this object and runs its Init (the probe and parsing).
    NTSTATUS Start();
    void Stop();

    AudioHalInterface* Hal() const { return m_Audio; }
    CHalUAC10* HalObject() const { return m_Hal; }
    // The virtual headset: its controls, endpoints, scripts and request log.
    testbed::UsbDeviceModel& Device() { return *m_Model; }
    testbed::AudioControls& Controls() { return m_Model->Controls(); }
    PDEVICE_OBJECT PhysicalDevice() const { return m_Pdo; }

    // Unit ids and types of the HAL's topology units, and of a stream engine's units.
    std::vector<std::pair<ULONG, ULONG>> HalUnits() const;
    std::vector<std::pair<ULONG, ULONG>> EngineUnits(ULONG engine) const;
    std::vector<ULONG> Sources(ULONG unitId) const;
    // The unit types of a stream engine's path, from its output terminal back along first sources.
    std::vector<ULONG> EnginePathFromOutput(ULONG engine) const;
    std::vector<WAVEFORMATEXTENSIBLE> EngineFormats(ULONG engine) const;
    // The direction of each stream engine that offers a format, in engine order.
    std::vector<ULONG> StreamableEngineDirections() const;
    // A stream engine's client interface; null without one. The HAL keeps the engine alive.
    StreamEngineInterface* EngineStream(ULONG engine) const;

    // IUnknown of the stand-in adapter: its own interface, everything else from the HAL.
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ++m_References; }
    ULONG Release() override { return --m_References; }

    // UsbDeviceInterface
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override;
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return m_ConfigurationHandle; }
    UCHAR GetControlInterfaceNumber() override { return m_ControlInterface; }
    NTSTATUS SetDevicePresent(UCHAR) override { return STATUS_SUCCESS; }
    NTSTATUS SubmitIrp(PIRP irp) override;
    NTSTATUS SubmitUrbSync(PURB urb) override;
    NTSTATUS GetCurrentFrameNumber(PULONG frame) override;
    PIRP AllocateIrp() override;
    NTSTATUS FreeIrp(PIRP irp) override;
    BOOLEAN IsHighSpeed() override { return m_Model->HighSpeed(); }
    BOOLEAN ResetPortIfNeeded() override { return FALSE; }
    BOOLEAN CyclePort() override { return FALSE; }
    PDEVICE_OBJECT GetLowerDevice() override { return m_Pdo; }
    LONG AddPendingIo() override { return ++m_PendingIo; }
    LONG ReleasePendingIo() override { return --m_PendingIo; }
    NTSTATUS UsbCreateUSBHal() override { return STATUS_NOT_IMPLEMENTED; }

    LONG PendingIo() const { return m_PendingIo; }

private:
    NTSTATUS SelectConfiguration();

    std::vector<uint8_t> m_Configuration;
    NTSTATUS (*m_CreateHal)(PUNKNOWN*, PUNKNOWN, USHORT, USHORT) = nullptr;
    std::optional<UsbHalKind> m_Kind;
    PDEVICE_OBJECT m_HalDevice = nullptr;
    std::unique_ptr<testbed::UsbDeviceModel> m_Model;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
    USBD_CONFIGURATION_HANDLE m_ConfigurationHandle = nullptr;
    UCHAR m_ControlInterface = 0;
    PUNKNOWN m_HalUnknown = nullptr;
    CHalUAC10* m_Hal = nullptr;
    AudioHalInterface* m_Audio = nullptr;
    ULONG m_References = 1;
    LONG m_PendingIo = 0;
};

}  // namespace uac1test
