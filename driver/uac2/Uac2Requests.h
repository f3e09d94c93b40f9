// The class requests of the UAC2 descriptor units (CUR and RANGE to the Audio Control
// interface), their pool tags and the descriptor check every UAC2 unit starts with.
// PASSIVE_LEVEL.
#pragma once

#include "hal/AudioHal.h"
#include "uac1/Uac1Jacks.h"
#include "descriptors/Uac2Descriptors.h"
#include "units/UsbUnit.h"

constexpr ULONG kTagUa20 = MakePoolTag("UA20");  // the UAC2 descriptor units' own allocations
constexpr ULONG kTagUac2 = MakePoolTag("UAC2");  // the UAC2 HAL and what its parsers create

constexpr UCHAR kUac2Cur = 0x01;
constexpr UCHAR kUac2Range = 0x02;

// Terminal types and jacks through CUR and RANGE.
extern const UacTerminalRequests kUac2TerminalRequests;

// One CUR or RANGE request to unit UnitId; *Length as UacInterfaceRequest.
NTSTATUS Uac2UnitRequest(CAudioHal* Hal, ULONG UnitId, BOOLEAN In, UCHAR Request, USHORT Value, PVOID Buffer,
                         ULONG* Length, Uac1RequestKind Kind = Uac1RequestKind::Class);

// Validates a UAC2 Audio Control descriptor of the given subtype and copies it into the unit.
NTSTATUS Uac2InitDescriptorUnit(CUSBUnit* Unit, const UCHAR* Descriptor, UCHAR Subtype, CAudioHal* Hal);
