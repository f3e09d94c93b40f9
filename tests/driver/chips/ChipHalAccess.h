// What the chip family tests read of a started HAL: its descriptor units by id, their terminal
// interface, its first unit of a class, its stream engines. The HAL keeps every object.
#pragma once

#include <gtest/gtest.h>

#include "interfaces/UnitInterfaces.h"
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
  static_cast<TerminalInterface*>(face)->Release();
  return static_cast<TerminalInterface*>(face);
}

// The HAL's first topology unit of class Unit, or null without one.
template <class Unit>
Unit* FindUnit(uac1test::Uac1HalFixture& device) {
  for (ULONG i = 0; i < device.Hal()->GetUnitCount(); ++i) {
    UnitInterface* unit = nullptr;
    EXPECT_EQ(device.Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
    if (auto* found = dynamic_cast<Unit*>(unit)) return found;
  }
  return nullptr;
}

inline StreamEngineBaseInterface* Engine(uac1test::Uac1HalFixture& device, ULONG index) {
  StreamEngineBaseInterface* engine = nullptr;
  EXPECT_EQ(device.Hal()->GetStreamEngine(index, &engine), STATUS_SUCCESS);
  return engine;
}

}  // namespace chiptest
