// A whole driver build started on a virtual UAC1 headset through the PnP manager, with the
// generic UAC1 HAL the factory picks, so the HAL's start, status thread, power and renaming run
// against the real adapter object and the PortCls records. The miniports are small stand-ins
// that register each wave subdevice under its stream engine's name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/Adapter.h"
#include "uac1/HalUAC10.h"
#include "devices/UsbDeviceModel.h"
#include "pnp/PnpManager.h"

namespace uac1test {

// The control interface's interrupt endpoint in the configurations here.
constexpr uint8_t kStatusEndpoint = 0x8F;

// An output terminal whose type the device switches through vendor requests, with one plugged
// jack per type.
struct SwitchableTerminal {
    uint8_t Id = 0;
    std::vector<uint16_t> Types;  // the device's list, in order
    uint16_t Current = 0;
};

// How a headset family reaches its terminals' types and jacks: request type (2 vendor, 1
// class), the type-list, current and select requests, and whether the jack status is left to
// the device model's connector control.
struct TerminalRequestCodes {
    uint8_t Type;
    uint8_t List;
    uint8_t Current;
    uint8_t Select;
    bool ModelConnector;
};
constexpr TerminalRequestCodes kUac1TerminalCodes = {2, 0x86, 0x81, 0x01, false};
constexpr TerminalRequestCodes kUac2TerminalCodes = {1, 0x02, 0x01, 0x01, true};

// The headset's switchable terminals: the requests the device model leaves to its handlers.
class TerminalControls {
public:
    std::optional<testbed::ControlResult> operator()(const testbed::SetupPacket& setup, std::span<uint8_t> data);

    std::map<uint8_t, SwitchableTerminal> Terminals;  // by terminal id
    TerminalRequestCodes Codes = kUac1TerminalCodes;
};

class Uac1DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs in a headset with this configuration and starts the driver on it.
    NTSTATUS Start(std::vector<uint8_t> configuration, std::vector<SwitchableTerminal> terminals = {});
    // Plugs in the device this file describes, behind the given request handlers, and starts
    // the driver on it.
    NTSTATUS StartFile(testbed::DeviceFile file, std::vector<testbed::UsbDeviceModel::RequestHandler> handlers);

    CHalUAC10* Hal() const;
    AdapterExtension* Extension() const { return GetAdapterExtension(pnp->FunctionalDevice()); }
    // Names of the registered wave subdevices, in engine order of registration.
    std::vector<std::string> WaveSubdevices() const;
    std::vector<std::string> EngineNames() const;

    // Raises this status word on the headset's interrupt endpoint and waits until the status
    // thread has handled it and waits again. False when the thread had no request pending.
    bool SendStatus(uint8_t statusType, uint8_t originator);
    // Waits (bounded) until the layer's threads all wait.
    void Settle() const;
    size_t PendingStatusRequests() const;

    std::unique_ptr<testbed::UsbDeviceModel> model;
    // Called on the new device model before Start plugs it in (scripts, answers).
    std::function<void(testbed::UsbDeviceModel&)> prepareDevice;
    TerminalControls controls;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<testbed::PnpManager> pnp;

private:
    MiniportCreateFunctions m_PreviousMiniports{};
};

// Headphones (or whatever the switchable terminal 3 offers) behind a stereo feature unit, with a
// status endpoint on the control interface unless told otherwise; a microphone behind a mono
// feature unit.
std::vector<uint8_t> StatusHeadsetConfiguration(bool statusEndpoint = true);

}  // namespace uac1test
