// What the miniports use of the device core and the unit model, in one place.
#pragma once

#include <portcls.h>
#include <ntstrsafe.h>
#include "DriverTrace.h"

#include "AudioHalInterface.h"
#include "SettingsAccess.h"
#include "StreamEngineInterface.h"
#include "SubdeviceInterface.h"
#include "UnitInterfaces.h"
#include "UsbStream.h"

#define MINIPORT_TRACE(level, ...) DoTraceLevelMessage((level), TRACE_MINIPORT, __VA_ARGS__)

// Answered by no unit of this build; its node name comes from its first operation.
inline constexpr GUID IID_Type26ControlInterface = {
    0xAA978CF6, 0x0C30, 0x40E0, {0xA5, 0x59, 0xEA, 0x9A, 0xE9, 0xA4, 0xF2, 0x76}};
struct Type26ControlInterface : public IUnknown {
    virtual NTSTATUS GetNodeGuid(GUID* name) = 0;
    virtual NTSTATUS GetValue(ULONG* value) = 0;
    virtual NTSTATUS SetValue(const ULONG* value) = 0;
};
