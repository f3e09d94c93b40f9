// HAL factory decision. Runs at PASSIVE_LEVEL on the start-device thread, once per device.
#include "UsbHalFactory.h"

#include "ChipHal.h"

#include "Uac1Trace.h"

namespace {

constexpr UCHAR kStringDescriptorType = 3;
constexpr UCHAR kChipStringPrimary = 0x50;
constexpr UCHAR kChipStringSecondary = 0x32;
constexpr UCHAR kChipStringUac2 = 0x20;

constexpr UCHAR kRegisterReadRequest = 0x00;
constexpr USHORT kRegisterA = 0x20;
constexpr USHORT kRegisterB = 0x1A;
constexpr UCHAR kRegisterBlockRead = 0x90;
constexpr UCHAR kRegisterBlockWrite = 0x91;
constexpr USHORT kRegisterBlockWriteIndex = 0x100;

// Returns the first row in table order whose vendor matches and whose inclusive product range
// holds productId, so a row with ProductFirst 0x10 and ProductLast 0x1F takes 0x10 through 0x1F;
// no match or an empty table gives nullptr.
const UsbDeviceRow* FindDevice(const UsbDeviceRow* rows, ULONG count, USHORT vendorId, USHORT productId) {
  for (ULONG i = 0; i < count; ++i) {
    const UsbDeviceRow& row = rows[i];
    if (row.VendorId == vendorId && productId >= row.ProductFirst && productId <= row.ProductLast) {
      return &row;
    }
  }
  return nullptr;
}

const UsbDeviceRow* FindDevice(const UsbDeviceTableView& table, USHORT vendorId, USHORT productId) {
  return FindDevice(table.Rows, table.Count, vendorId, productId);
}

// Stops at the first row whose code is a prefix of the string, so an earlier, shorter code shadows
// any later code that shares its leading units.
const ChipCodeRow* FindCode(const UsbHalTableView& table, const ChipIdString& id) {
  for (ULONG i = 0; i < table.Count; ++i) {
    if (ChipIdMatches(table.Rows[i].Code, id)) {
      return &table.Rows[i];
    }
  }
  return nullptr;
}

// A read that returns no bytes yields 0; the status passes through unchanged, so the byte counts
// only when the status succeeds.
NTSTATUS ReadRegisterByte(UsbHalProbeAccess& access, USHORT value, UCHAR* byte) {
  UCHAR buffer[1] = {0};
  ULONG length = sizeof(buffer);
  NTSTATUS status = access.ReadRegister(kRegisterReadRequest, value, buffer, &length);
  *byte = length >= 1 ? buffer[0] : 0;
  return status;
}

// Packs bits 1 to 3 of register B into result bits 0 to 2 and bit 1 of register A into bit 3: a =
// 0x02 and b = 0x06 give 3 | 8 = 11. A failed first read skips the second, and the caller then
// discards the result.
NTSTATUS RegisterCheckA(UsbHalProbeAccess& access, ULONG* result) {
  UCHAR a = 0;
  UCHAR b = 0;
  NTSTATUS status = ReadRegisterByte(access, kRegisterA, &a);
  if (NT_SUCCESS(status)) {
    status = ReadRegisterByte(access, kRegisterB, &b);
  }
  *result = ((ULONG(b) >> 1) & 7) | ((ULONG(a) & 2) << 2);
  return status;
}

// Uses register B alone: its bits 6 and 7 become result bits 1 and 2 and bit 0 stays bit 0, so b =
// 0xC1 gives 6 | 1 = 7.
NTSTATUS RegisterCheckB(UsbHalProbeAccess& access, ULONG* result) {
  UCHAR b = 0;
  NTSTATUS status = ReadRegisterByte(access, kRegisterB, &b);
  *result = ((ULONG(b) >> 5) & 6) | (ULONG(b) & 1);
  return status;
}

// The chip needs its register block written back once before it is driven; every step is
// best effort.
void CopyRegisterBlock(UsbHalProbeAccess& access) {
  UCHAR buffer[1] = {0};
  ULONG length = sizeof(buffer);
  // The byte is written back only when the first read succeeded and returned data; the statuses
  // reach only the traces.
  NTSTATUS status = access.ReadRegister(kRegisterBlockRead, 0, buffer, &length);
  Uac1TraceInfo("CopyRegisterBlock register copy read %x", status);
  if (NT_SUCCESS(status) && length > 0) {
    status = access.WriteRegister(kRegisterBlockWrite, 0, kRegisterBlockWriteIndex, buffer, &length);
    Uac1TraceInfo("CopyRegisterBlock register copy write %x", status);
  }
  buffer[0] = 0;
  length = sizeof(buffer);
  status = access.ReadRegister(kRegisterBlockRead, 0, buffer, &length);
  Uac1TraceInfo("CopyRegisterBlock register copy reread %x", status);
}

NTSTATUS ApplyCodeRow(const ChipCodeRow& row, USHORT vendorId, USHORT productId, UsbHalProbeAccess& access,
                      UsbHalDecision* decision) {
  // The row's HAL is set first, so each rule starts from it, ByDevice replaces it only on a device
  // match, and a failing register check returns with it already set.
  decision->Hal = row.Hal;
  switch (row.Rule) {
    case ChipCodeRule::Create:
      return STATUS_SUCCESS;
    case ChipCodeRule::RegisterCopyCreate:
      CopyRegisterBlock(access);
      return STATUS_SUCCESS;
    case ChipCodeRule::ByDevice: {
      const UsbDeviceRow* device = FindDevice(row.Devices, row.DeviceCount, vendorId, productId);
      if (device != nullptr) {
        decision->Hal = device->Hal;
      }
      return STATUS_SUCCESS;
    }
    case ChipCodeRule::RegisterCheckA:
    case ChipCodeRule::RegisterCheckB: {
      ULONG result = 0;
      NTSTATUS status =
          row.Rule == ChipCodeRule::RegisterCheckA ? RegisterCheckA(access, &result) : RegisterCheckB(access, &result);
      if (!NT_SUCCESS(status)) {
        Uac1TraceError("ApplyCodeRow register read failed %x", status);
        return status;
      }
      // The result picks a bit of AcceptedResults, so 0x0800 accepts only result 11;
      // ClearSelectiveSuspend is copied only after a check passes.
      if (result >= 16 || (row.AcceptedResults & (1u << result)) == 0) {
        Uac1TraceError("ApplyCodeRow register check gave %u", result);
        return STATUS_UNSUCCESSFUL;
      }
      decision->ClearSelectiveSuspend = row.ClearSelectiveSuspend;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

void DecideWithoutChipString(USHORT vendorId, USHORT productId, UsbHalDecision* decision) {
  // The device's own rows win over the 093V1 family, and a device in neither table still gets
  // HalAb093V1.
  const UsbDeviceRow* device = FindDevice(UsbHalNoCodeDevices, vendorId, productId);
  if (device == nullptr) {
    device = FindDevice(UsbHal093V1Devices, vendorId, productId);
  }
  decision->Hal = device != nullptr ? device->Hal : UsbHalKind::HalAb093V1;
}

}  // namespace

NTSTATUS ChipIdStringFromDescriptor(const UCHAR* Buffer, ULONG Received, ChipIdString* Id) {
  RtlZeroMemory(Id, sizeof(*Id));
  if (Buffer == nullptr || Received < 2 || Received > ChipIdString::kBufferBytes) {
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG length = Buffer[0];
  if (length < 2 || Buffer[1] != kStringDescriptorType || length > Received) {
    return STATUS_UNSUCCESSFUL;
  }
  // An odd bLength drops its last byte, so bLength 7 gives 2 units.
  Id->Count = (length - 2) / 2;
  for (ULONG i = 0; i < Id->Count; ++i) {
    Id->Units[i] = WCHAR(Buffer[2 + 2 * i] | (Buffer[3 + 2 * i] << 8));
  }
  return STATUS_SUCCESS;
}

// A code matches when it is a prefix of the string, so a code with Count 0 matches every string.
BOOLEAN ChipIdMatches(const ChipIdCode& Code, const ChipIdString& Id) {
  if (Id.Count < Code.Count) {
    return FALSE;
  }
  for (ULONG i = 0; i < Code.Count; ++i) {
    if (Id.Units[i] != Code.Units[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

NTSTATUS DecideUsbHal(UCHAR ControlInterfaceString, USHORT VendorId, USHORT ProductId, UsbHalProbeAccess& Access,
                      UsbHalDecision* Decision) {
  PAGED_CODE();
  // The defaults are set before any lookup, so every return leaves Decision fully set.
  Decision->Hal = UsbHalKind::HalUAC10;
  Decision->ClearSelectiveSuspend = FALSE;

  // Listed devices take their HAL before any string is requested from them.
  if (const UsbDeviceRow* fixed = FindDevice(UsbHalFixedDevices, VendorId, ProductId)) {
    Decision->Hal = fixed->Hal;
    Uac1TraceInfo("DecideUsbHal fixed device %04x:%04x", VendorId, ProductId);
    return STATUS_SUCCESS;
  }

  ChipIdString id;
  if (ControlInterfaceString == kAcStringInChipSlots) {
    NTSTATUS read = Access.ReadChipIdString(kChipStringPrimary, &id);
    // Only a failure other than a missing buffer falls back to the secondary string; that read's
    // status then stands for both.
    if (!NT_SUCCESS(read) && read != STATUS_INSUFFICIENT_RESOURCES) {
      read = Access.ReadChipIdString(kChipStringSecondary, &id);
    }
    // No buffer for the string says nothing about the device: the decision is not made.
    if (read == STATUS_INSUFFICIENT_RESOURCES) {
      Uac1TraceError("DecideUsbHal no buffer for the chip string");
      return read;
    }
    // A device with no readable chip string is chosen by vendor and product alone, and the
    // decision still succeeds.
    if (!NT_SUCCESS(read)) {
      DecideWithoutChipString(VendorId, ProductId, Decision);
      return STATUS_SUCCESS;
    }
    const ChipCodeRow* row = FindCode(UsbHalUac1ChipCodes, id);
    if (row == nullptr) {
      Uac1TraceInfo("DecideUsbHal no chip code in a %u-unit string, generic UAC1", id.Count);
      Decision->Hal = UsbHalKind::HalUAC10;
      return STATUS_SUCCESS;
    }
    return ApplyCodeRow(*row, VendorId, ProductId, Access, Decision);
  }

  if (ControlInterfaceString == kAcStringUac2) {
    // The UAC2 HAL is set before the read, so a failed read or an unknown code leaves it chosen.
    Decision->Hal = UsbHalKind::HalUAC20;
    const NTSTATUS read = Access.ReadChipIdString(kChipStringUac2, &id);
    if (read == STATUS_INSUFFICIENT_RESOURCES) {
      Uac1TraceError("DecideUsbHal no buffer for the chip string");
      return read;
    }
    if (!NT_SUCCESS(read)) {
      return STATUS_SUCCESS;
    }
    const ChipCodeRow* row = FindCode(UsbHalUac2ChipCodes, id);
    return row != nullptr ? ApplyCodeRow(*row, VendorId, ProductId, Access, Decision) : STATUS_SUCCESS;
  }

  // Any other iInterface value fails while Decision still holds the generic UAC1 defaults.
  Uac1TraceError("DecideUsbHal control interface string %u names no chip slot", ControlInterfaceString);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CreateChosenUsbHal(const UsbHalDecision& Decision, PUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                            USHORT ProductId, UCHAR ControlInterfaceNumber) {
  PAGED_CODE();
  // Classes with a create function are built directly; the others are chip HALs looked up in their
  // own table, and only those receive ControlInterfaceNumber. A kind found in neither gives
  // STATUS_NOT_IMPLEMENTED.
  const UsbHalClassRow& hal = UsbHalClass(Decision.Hal);
  Uac1TraceInfo("CreateChosenUsbHal chose %s", hal.Name);
  if (hal.Create != nullptr) {
    return hal.Create(Unknown, Outer, VendorId, ProductId);
  }
  const ChipHalRow* chip = FindChipHalRow(Decision.Hal);
  if (chip == nullptr) {
    return STATUS_NOT_IMPLEMENTED;
  }
  return CreateChipHal(*chip, Unknown, Outer, VendorId, ProductId, ControlInterfaceNumber);
}
