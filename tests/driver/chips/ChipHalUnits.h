// Lookups the chip parser tests share on a started headset: a descriptor unit by its id and its
// TerminalInterface, both kept by the HAL (no reference is left with the caller).
#pragma once

#include <gtest/gtest.h>

#include "UnitInterfaces.h"
#include "uac1/Uac1HalFixture.h"

namespace chiptest {

inline CUSBUnit* UsbUnit(uac1test::Uac1HalFixture& device, ULONG id) {
    CUSBUnit* unit = nullptr;
    EXPECT_EQ(device.HalObject()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
    return unit;
}

inline TerminalInterface* Terminal(uac1test::Uac1HalFixture& device, ULONG id) {
    PVOID face = nullptr;
    EXPECT_EQ(UsbUnit(device, id)->QueryInterface(IID_TerminalInterface, &face), STATUS_SUCCESS);
    static_cast<TerminalInterface*>(face)->Release();  // the HAL keeps the unit
    return static_cast<TerminalInterface*>(face);
}

}  // namespace chiptest
