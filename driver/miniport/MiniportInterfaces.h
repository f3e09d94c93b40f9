// What the miniports use of the device core and the unit model, in one place.
#pragma once

#include <portcls.h>
#include <ntstrsafe.h>
#include "common/DriverTrace.h"

#include "interfaces/AudioHalInterface.h"
#include "interfaces/SettingsAccess.h"
#include "interfaces/StreamEngineInterface.h"
#include "interfaces/SubdeviceInterface.h"
#include "interfaces/UnitInterfaces.h"
#include "stream/UsbStream.h"

#define MINIPORT_TRACE(level, ...) DoTraceLevelMessage((level), TRACE_MINIPORT, __VA_ARGS__)

// The device-specific node kinds below are answered by no unit of this build; the topology
// filter still drives them, so a unit that answers one works without a miniport change.

// {39F527DD-1800-4CFA-B3F3-4FCD2C6301BB}, type-17 units.
inline constexpr GUID IID_OutputSelectorInterface = {
    0x39F527DD, 0x1800, 0x4CFA, {0xB3, 0xF3, 0x4F, 0xCD, 0x2C, 0x63, 0x01, 0xBB}};
struct OutputSelectorInterface : public IUnknown {
  virtual NTSTATUS GetOutputSelector(ULONG* value) = 0;
  virtual NTSTATUS Reserved2() = 0;
  virtual NTSTATUS SetOutputSelector(ULONG value) = 0;
  virtual NTSTATUS GetOutputSelectorRange(ULONG* maximum, ULONG* minimum) = 0;
};

// One 32-bit control: set, then get (types 15 and 19 share the shape under two IIDs).
struct ULongControlInterface : public IUnknown {
  virtual NTSTATUS SetControlValue(ULONG value) = 0;
  virtual NTSTATUS GetControlValue(ULONG* value) = 0;
};
// {A2A9F460-60B0-4AFF-87B8-753B60F24B88}
inline constexpr GUID IID_Type15ControlInterface = {
    0xA2A9F460, 0x60B0, 0x4AFF, {0x87, 0xB8, 0x75, 0x3B, 0x60, 0xF2, 0x4B, 0x88}};
using Type15ControlInterface = ULongControlInterface;
// {267CEBE5-5821-4D11-8E58-6569B7E95DA1}
inline constexpr GUID IID_Type19ControlInterface = {
    0x267CEBE5, 0x5821, 0x4D11, {0x8E, 0x58, 0x65, 0x69, 0xB7, 0xE9, 0x5D, 0xA1}};
using Type19ControlInterface = ULongControlInterface;

// Its node name comes from its first operation.
inline constexpr GUID IID_Type26ControlInterface = {
    0xAA978CF6, 0x0C30, 0x40E0, {0xA5, 0x59, 0xEA, 0x9A, 0xE9, 0xA4, 0xF2, 0x76}};
struct Type26ControlInterface : public IUnknown {
  virtual NTSTATUS GetNodeGuid(GUID* name) = 0;
  virtual NTSTATUS GetValue(ULONG* value) = 0;
  virtual NTSTATUS SetValue(const ULONG* value) = 0;
};
