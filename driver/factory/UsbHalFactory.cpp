// HAL factory decision. Runs at PASSIVE_LEVEL on the start-device thread, once per device.
#include "factory/UsbHalFactory.h"

#include "chips/hal/ChipHal.h"

#include "common/HalTrace.h"

namespace {

// Request code and register selectors for single-byte register reads. The block read and write
// requests serve CopyRegisterBlock, which never reads more than kRegisterBlockMaxBytes, whatever
// the table asks.
constexpr UCHAR kRegisterReadRequest = 0x00;
constexpr USHORT kRegisterA = 0x20;
constexpr USHORT kRegisterB = 0x1A;
constexpr UCHAR kRegisterBlockRead = 0x90;
constexpr UCHAR kRegisterBlockWrite = 0x91;
constexpr USHORT kRegisterBlockWriteIndex = 0x100;
constexpr ULONG kRegisterBlockMaxBytes = 4;

// The first row whose vendor matches and whose inclusive product range holds productId wins, so in
// overlapping rows the earlier one takes precedence. A count of 0 returns nullptr.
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

// The first chip code row that ChipIdMatches accepts wins, so table order decides between codes
// that could both match.
const ChipCodeRow* FindCode(const UsbHalTableView& table, const ChipIdString& id) {
  for (ULONG i = 0; i < table.Count; ++i) {
    if (ChipIdMatches(table.Rows[i].Code, id)) {
      return &table.Rows[i];
    }
  }
  return nullptr;
}

// *byte is written on every path and is 0 after any failure. RegisterCheckA and RegisterCheckB
// still compute a result from the zeros before their callers check the status.
NTSTATUS ReadRegisterByte(UsbHalProbeAccess& access, USHORT value, UCHAR* byte) {
  UCHAR buffer[1] = {0};
  ULONG length = sizeof(buffer);
  NTSTATUS status = access.ReadRegister(kRegisterReadRequest, value, buffer, &length);
  // A success that moved nothing has not read the register.
  if (NT_SUCCESS(status) && length < 1) {
    status = STATUS_UNSUCCESSFUL;
  }
  *byte = NT_SUCCESS(status) ? buffer[0] : 0;
  return status;
}

// Result range 0..15: bits 1–3 of b become bits 0–2, and bit 1 of a becomes bit 3. For example,
// a=0x02 and b=0x0A give (0x0A>>1)&7 = 5 and (2&2)<<2 = 8, so the result is 13. Register B is read
// only if the read of A succeeded.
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

// Result range 0..7: bits 6–7 of b become bits 1–2, and bit 0 stays bit 0. For example, b=0xC1
// gives (0xC1>>5)&6 = 6, OR 1 = 7; b=0x41 gives 2 | 1 = 3.
NTSTATUS RegisterCheckB(UsbHalProbeAccess& access, ULONG* result) {
  UCHAR b = 0;
  NTSTATUS status = ReadRegisterByte(access, kRegisterB, &b);
  *result = ((ULONG(b) >> 5) & 6) | (ULONG(b) & 1);
  return status;
}

// The chip needs its register block written back once before it is driven; every step is
// best effort.
void CopyRegisterBlock(const RegisterBlockCopy& copy, UsbHalProbeAccess& access) {
  UCHAR buffer[kRegisterBlockMaxBytes] = {0};
  // Caps the read at the buffer size. For example, ReadBytes 6 asks for 4, and ReadBytes 2 asks
  // for 2.
  const ULONG asked = copy.ReadBytes < sizeof(buffer) ? copy.ReadBytes : ULONG(sizeof(buffer));
  ULONG length = asked;
  NTSTATUS status = access.ReadRegister(kRegisterBlockRead, 0, buffer, &length);
  HalTraceInfo("CopyRegisterBlock register copy read %x", status);
  // Without echo, a zero-length write is sent whatever the read returned. With echo, the write is
  // sent only after a successful read that returned bytes, and it uses the length the read
  // reported.
  if (!copy.EchoesBlock) {
    ULONG none = 0;
    status = access.WriteRegister(kRegisterBlockWrite, 0, kRegisterBlockWriteIndex, nullptr, &none);
    HalTraceInfo("CopyRegisterBlock register copy write %x", status);
  } else if (NT_SUCCESS(status) && length > 0) {
    status = access.WriteRegister(kRegisterBlockWrite, 0, kRegisterBlockWriteIndex, buffer, &length);
    HalTraceInfo("CopyRegisterBlock register copy write %x", status);
  }
  RtlZeroMemory(buffer, sizeof(buffer));
  // The read and write calls update length through the pointer, so it is reset before the reread.
  // The reread's result is only traced, and the function reports nothing to its caller.
  length = asked;
  status = access.ReadRegister(kRegisterBlockRead, 0, buffer, &length);
  HalTraceInfo("CopyRegisterBlock register copy reread %x", status);
}

// Used for both the variant and the family tables. The first row whose inclusive First..Last range
// holds value wins.
template <class Row, class View>
const Row* FindValue(const View& table, UCHAR value) {
  for (ULONG i = 0; i < table.Count; ++i) {
    if (value >= table.Rows[i].First && value <= table.Rows[i].Last) {
      return &table.Rows[i];
    }
  }
  return nullptr;
}

NTSTATUS ApplyCodeRule(const UsbHalFactoryTables& tables, const ChipCodeRow& row, USHORT vendorId, USHORT productId,
                       UsbHalProbeAccess& access, UsbHalDecision* decision) {
  // decision->Hal is set before the rule runs, so it holds row.Hal even on the failure paths
  // below.
  decision->Hal = row.Hal;
  switch (row.Rule) {
    case ChipCodeRule::Create:
      return STATUS_SUCCESS;
    case ChipCodeRule::RegisterCopyCreate:
      CopyRegisterBlock(tables.BlockCopy, access);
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
        HalTraceError("ApplyCodeRule register read failed %x", status);
        return status;
      }
      // A result of 16 or more would shift past the mask's bits, so it is refused before shifting.
      // Otherwise bit N of AcceptedResults accepts result N; for example, result 13 passes only if
      // 0x2000 is set.
      if (result >= 16 || (row.AcceptedResults & (1u << result)) == 0) {
        HalTraceError("ApplyCodeRule register check gave %u", result);
        return STATUS_UNSUCCESSFUL;
      }
      // ClearSelectiveSuspend is taken from the row only on this path; every other rule leaves it
      // FALSE.
      decision->ClearSelectiveSuspend = row.ClearSelectiveSuspend;
      return STATUS_SUCCESS;
    }
  }
  // Reached only for a Rule value that none of the cases above handles.
  return STATUS_UNSUCCESSFUL;
}

// The chip variant gates the row: the first variant runs its rule, the second gets the row's
// second HAL, and a value the variant table does not list is no chip of the row.
NTSTATUS ApplyCodeRow(const UsbHalFactoryTables& tables, const ChipCodeRow& row, USHORT vendorId, USHORT productId,
                      UsbHalProbeAccess& access, UsbHalDecision* decision) {
  if (!row.ByVariant) {
    return ApplyCodeRule(tables, row, vendorId, productId, access, decision);
  }
  UCHAR value = 0;
  // The variant, the chip family and RegisterCheckB all come from register B.
  if (!NT_SUCCESS(ReadRegisterByte(access, kRegisterB, &value))) {
    HalTraceError("ApplyCodeRow chip variant unreadable");
    return STATUS_UNSUCCESSFUL;
  }
  const ChipVariantRow* variant = FindValue<ChipVariantRow>(tables.Variants, value);
  if (variant == nullptr) {
    decision->Hal = UsbHalKind::HalUAC10;
    return STATUS_SUCCESS;
  }
  if (variant->Variant == ChipVariant::Second) {
    decision->Hal = row.SecondVariantHal;
    return STATUS_SUCCESS;
  }
  return ApplyCodeRule(tables, row, vendorId, productId, access, decision);
}

// A failed read leaves the chip unnamed, as one that does not name itself.
const ChipFamilyRow* AskChipFamily(const UsbHalFactoryTables& tables, UsbHalProbeAccess& access) {
  UCHAR value = 0;
  if (!NT_SUCCESS(ReadRegisterByte(access, kRegisterB, &value))) {
    return nullptr;
  }
  return FindValue<ChipFamilyRow>(tables.Families, value);
}

NTSTATUS Decide093V1(const UsbHalFactoryTables& tables, USHORT vendorId, USHORT productId, UsbHalDecision* decision) {
  const UsbDeviceRow* device = FindDevice(tables.Ab093V1Devices, vendorId, productId);
  decision->Hal = device != nullptr ? device->Hal : UsbHalKind::HalAb093V1;
  return STATUS_SUCCESS;
}

NTSTATUS DecideWithoutChipString(const UsbHalFactoryTables& tables, USHORT vendorId, USHORT productId,
                                 UsbHalProbeAccess& access, UsbHalDecision* decision) {
  // A family that the chip names and that is not Ab093V1 fails outright, without the device
  // lookups below. Only an unnamed chip, or a failed read, falls through.
  if (tables.AsksFamily) {
    if (const ChipFamilyRow* family = AskChipFamily(tables, access)) {
      if (family->Family != ChipFamily::Ab093V1) {
        HalTraceError("DecideUsbHal the chip names a family without a HAL");
        return STATUS_UNSUCCESSFUL;
      }
      return Decide093V1(tables, vendorId, productId, decision);
    }
  }
  if (const UsbDeviceRow* device = FindDevice(tables.NoCodeDevices, vendorId, productId)) {
    decision->Hal = device->Hal;
    return STATUS_SUCCESS;
  }
  // With Unlisted093V1 set, devices missing from NoCodeDevices are treated as the 093V1 family, so
  // they resolve to HalAb093V1 or their Ab093V1Devices row.
  if (tables.Unlisted093V1) {
    return Decide093V1(tables, vendorId, productId, decision);
  }
  HalTraceError("DecideUsbHal no HAL for %04x:%04x without a chip string", vendorId, productId);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS DecideUac1(const UsbHalFactoryTables& tables, USHORT vendorId, USHORT productId, UsbHalProbeAccess& access,
                    UsbHalDecision* decision) {
  ChipIdString id;
  NTSTATUS read = access.ReadChipIdString(tables.Uac1StringPrimary, &id);
  // The secondary string is tried only when the primary fails for some reason other than a lack of
  // resources.
  if (!NT_SUCCESS(read) && read != STATUS_INSUFFICIENT_RESOURCES) {
    read = access.ReadChipIdString(tables.Uac1StringSecondary, &id);
  }
  // No buffer for the string says nothing about the device: the decision is not made.
  if (read == STATUS_INSUFFICIENT_RESOURCES) {
    HalTraceError("DecideUsbHal no buffer for the chip string");
    return read;
  }
  if (!NT_SUCCESS(read)) {
    return DecideWithoutChipString(tables, vendorId, productId, access, decision);
  }
  const ChipCodeRow* row = FindCode(tables.Uac1ChipCodes, id);
  // A string that names no known code still succeeds, as generic UAC1.
  if (row == nullptr) {
    HalTraceInfo("DecideUsbHal no chip code in a %u-unit string, generic UAC1", id.Count);
    decision->Hal = UsbHalKind::HalUAC10;
    return STATUS_SUCCESS;
  }
  return ApplyCodeRow(tables, *row, vendorId, productId, access, decision);
}

NTSTATUS DecideUac2(const UsbHalFactoryTables& tables, USHORT vendorId, USHORT productId, UsbHalProbeAccess& access,
                    UsbHalDecision* decision) {
  // Generic UAC2 is set first, so a failed string read or an unknown code succeeds with HalUAC20.
  // Unlike UAC1, there is no device-table fallback.
  decision->Hal = UsbHalKind::HalUAC20;
  ChipIdString id;
  const NTSTATUS read = access.ReadChipIdString(tables.Uac2String, &id);
  if (read == STATUS_INSUFFICIENT_RESOURCES) {
    HalTraceError("DecideUsbHal no buffer for the chip string");
    return read;
  }
  if (!NT_SUCCESS(read)) {
    return STATUS_SUCCESS;
  }
  const ChipCodeRow* row = FindCode(tables.Uac2ChipCodes, id);
  return row != nullptr ? ApplyCodeRow(tables, *row, vendorId, productId, access, decision) : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DecideUsbHal(const UsbHalFactoryTables& Tables, const ControlInterfaceKey& Key, USHORT VendorId,
                      USHORT ProductId, UsbHalProbeAccess& Access, UsbHalDecision* Decision) {
  // PAGED_CODE asserts, in checked builds, that the IRQL is low enough for pageable code.
  PAGED_CODE();
  // Both fields are reset up front, so every path leaves them defined. Only a register-check rule
  // sets ClearSelectiveSuspend to TRUE.
  Decision->Hal = UsbHalKind::HalUAC10;
  Decision->ClearSelectiveSuspend = FALSE;

  // A fixed device row skips every register and string read.
  if (const UsbDeviceRow* fixed = FindDevice(Tables.FixedDevices, VendorId, ProductId)) {
    Decision->Hal = fixed->Hal;
    HalTraceInfo("DecideUsbHal fixed device %04x:%04x", VendorId, ProductId);
    return STATUS_SUCCESS;
  }
  // Tables.Field chooses which key byte names the chip kind. UAC1 is compared first, so if both
  // values were equal, the UAC1 path would win.
  const UCHAR kind = Tables.Field == ControlInterfaceField::Protocol ? Key.Protocol : Key.InterfaceString;
  if (kind == Tables.Uac1Value) {
    return DecideUac1(Tables, VendorId, ProductId, Access, Decision);
  }
  if (kind == Tables.Uac2Value) {
    return DecideUac2(Tables, VendorId, ProductId, Access, Decision);
  }
  HalTraceError("DecideUsbHal control interface value %u names no chip kind", kind);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CreateChosenUsbHal(const UsbHalDecision& Decision, PUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                            USHORT ProductId, UCHAR ControlInterfaceNumber) {
  PAGED_CODE();
  // A class row with its own Create takes precedence over the chip table. Only the chip path
  // receives ControlInterfaceNumber.
  const UsbHalClassRow& hal = UsbHalClass(Decision.Hal);
  HalTraceInfo("CreateChosenUsbHal chose %s", hal.Name);
  if (hal.Create != nullptr) {
    return hal.Create(Unknown, Outer, VendorId, ProductId);
  }
  const ChipHalRow* chip = FindChipHalRow(Decision.Hal);
  if (chip == nullptr) {
    // Kinds with neither a class Create nor a chip row end here, for example the 7J kinds when
    // their rows are compiled out.
    return STATUS_NOT_SUPPORTED;
  }
  return CreateChipHal(*chip, Unknown, Outer, VendorId, ProductId, ControlInterfaceNumber);
}
