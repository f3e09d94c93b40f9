// What the UAC2 HAL tests share: the HAL fixture's options for a UAC2 device, scripted answers
// and a recorder of what the HAL's listeners hear.
#pragma once

#include <functional>

#include "interfaces/AudioHalInterface.h"
#include "uac1/Uac1HalFixture.h"

namespace uac2test {

// Scripts the device to answer the requests that match with data.
inline void Answer(uac1test::Uac1HalFixture& device, std::function<bool(const testbed::SetupPacket&)> match,
                   std::vector<uint8_t> data) {
    testbed::RequestScript script;
    script.match = std::move(match);
    script.action = testbed::RequestScript::Action::Answer;
    script.data = std::move(data);
    device.Device().Script(script);
}

// A high-speed device on the generic UAC2 HAL.
inline uac1test::TestDeviceOptions Uac2Options(uint16_t vendorId = 0x3F11, uint16_t productId = 0x0A10) {
    uac1test::TestDeviceOptions options;
    options.VendorId = vendorId;
    options.ProductId = productId;
    options.Uac2 = true;
    options.HighSpeed = true;
    options.Strings = {};
    return options;
}

struct ListenerLog {
    std::vector<ULONG> Units;
    static void Heard(PVOID context, PVOID argument, PVOID) {
        static_cast<ListenerLog*>(context)->Units.push_back(static_cast<const HalNotifyMessage*>(argument)->UnitId);
    }
};

}  // namespace uac2test
