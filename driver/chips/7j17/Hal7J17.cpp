// The 7J17 chip HAL: probe, chip registers, status thread and parsers; paged, PASSIVE_LEVEL.
#include "chips/7j17/Hal7J17.h"

#include "common/PoolHelpers.h"
#include "common/PoolTag.h"
#include "interfaces/SettingsAccess.h"
#include "chips/7j17/USB7J17Units.h"
#include "chips/7j17/USBStream7J17Render.h"
#include "descriptors/Uac1Descriptors.h"
#include "uac1/Uac1Requests.h"
#include "common/HalTrace.h"
#include "units/UsbTopologyUnits.h"

namespace {

using Switches = Chip7J17Switches;

// HID class request codes go in bRequest: SET_REPORT writes a chip register and GET_REPORT reads
// the status report, both through the interface named by kHidInterface.
constexpr USHORT kSetReport = 0x09;
constexpr USHORT kGetReport = 0x01;
// The high byte of wValue carries the HID report type (2 for output, 1 for input), and the low
// byte carries report id 0.
constexpr USHORT kOutputReport = 0x0200;
constexpr USHORT kInputReport = 0x0100;
constexpr USHORT kHidInterface = 3;
constexpr UCHAR kRegisterReport = 0x20;
// The status report is read as 3 bytes, and Sample looks only at the first byte.
constexpr ULONG kStatusReportBytes = 3;
constexpr UCHAR kStatusBit = 0x10;
constexpr UCHAR kVersionRequest = 0x81;
constexpr USHORT kVersion9Register = 9;
constexpr USHORT kVersion8Register = 8;
constexpr UCHAR kVersion8Mask = 0x63;
constexpr UCHAR kRevisionVersion9 = 0x9F;
constexpr UCHAR kRevisionVersion8 = 3;
constexpr USHORT kRegisterWritten = 0x0001;
constexpr USHORT kRegisterAtInit = 0x0002;
// The reset clears the bits of kResetMask in register 5 and then sets them again, so the
// register's other bits keep their cached values.
constexpr ULONG kResetRegister = 5;
constexpr USHORT kResetMask = 0x3000;
constexpr ULONG kInitRegisters = 5;  // 0 to 4 follow the reset of register 5
constexpr KPRIORITY kStatusThreadPriority = 16;
constexpr LONG kPollMs = 50;
// The history holds 30 samples at one sample every 50 ms, so it covers the last 1.5 seconds of
// status.
constexpr ULONG kHistory = 30;
constexpr ULONG kLoopbackUnitId = 11;
// One control URB of this size is allocated per transfer sequence and reused for each request made
// with it.
constexpr ULONG kControlUrbBytes = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

// register values the probe starts from: 0 to 5
constexpr USHORT kProbeRegisters[kChip7J17RegisterCount] = {0x2004, 0x3002, 0xF800, 0x143F, 0x0000, 0x3000};

// ---------------------------------------------------------------------------------------------
// Device rules: what the probe changes per device.

struct SwitchChange {
  // This is a pointer to member, so a single table entry can name any byte of Chip7J17Switches
  // that it overwrites.
  UCHAR Switches::*Switch;
  UCHAR Value;
};

// The macro expands to two initializers, the table and its element count; for k3750Changes that is
// the pointer and 7.
#define CHANGES(table) table, ULONG(sizeof(table) / sizeof(table[0]))

const SwitchChange k3750Changes[] = {
    {&Switches::DisableSpdifInTerminal, 1},  {&Switches::Disable4ChOutSupported, 1},
    {&Switches::Disable8ChOutSupported, 1},  {&Switches::DisableLineInRecUnit, 1},
    {&Switches::DisableStereoMixRecUnit, 1}, {&Switches::SupportHPOut, 0},
    {&Switches::SupportSpdifOut, 0},
};
const SwitchChange k001CChanges[] = {
    {&Switches::DisableStereoMixRecUnit, 1}, {&Switches::DisableSpdifInTerminal, 1},
    {&Switches::Disable2ChOutSupported, 1},  {&Switches::Disable4ChOutSupported, 1},
    {&Switches::Disable8ChOutSupported, 1},  {&Switches::SupportHPOut, 0},
    {&Switches::SupportSpdifOut, 0},
};
const SwitchChange kLineSpdifInOff[] = {
    {&Switches::DisableLineInTerminal, 1},
    {&Switches::DisableSpdifInTerminal, 1},
    {&Switches::SupportHPOut, 0},
    {&Switches::SupportSpdifOut, 0},
};
const SwitchChange kLineSpdifInEightOff[] = {
    {&Switches::DisableLineInTerminal, 1},  {&Switches::DisableSpdifInTerminal, 1},
    {&Switches::Disable8ChOutSupported, 1}, {&Switches::SupportHPOut, 0},
    {&Switches::SupportSpdifOut, 0},
};
const SwitchChange kLineSpdifInOffEightOn[] = {
    {&Switches::DisableLineInTerminal, 1},  {&Switches::DisableSpdifInTerminal, 1},
    {&Switches::Disable8ChOutSupported, 0}, {&Switches::SupportHPOut, 0},
    {&Switches::SupportSpdifOut, 0},
};
const SwitchChange kRevisionDefault[] = {{&Switches::Disable8ChOutSupported, 1}};

// A zero Register1 leaves register 1 at its probe value 0x3002 from kProbeRegisters.
constexpr USHORT kRegisterUnchanged = 0;

// vendor, product, needs the expected revision, switch changes, sets FeatureMask, FeatureMask,
// register 1 value, runs the status thread
struct DeviceRule {
  USHORT VendorId;
  USHORT ProductId;
  BOOLEAN NeedsRevision;
  const SwitchChange* Changes;
  ULONG ChangeCount;
  BOOLEAN SetsMask;
  ULONG FeatureMask;
  USHORT Register1;
  BOOLEAN PollsStatus;
};
// ApplyDeviceRules takes the first entry whose vendor and product ids both match. Vendor 0x0D8C
// appears three times, each time with a different product.
const DeviceRule kDeviceRules[] = {
    {0x1E7D, 0x3750, TRUE, CHANGES(k3750Changes), TRUE, 0x3E0084, 0x3032, TRUE},
    {0x5131, 0x001C, TRUE, CHANGES(k001CChanges), TRUE, 0, kRegisterUnchanged, FALSE},
    {0x28DA, 0x268E, FALSE, CHANGES(kLineSpdifInOff), TRUE, 0x3E09F, kRegisterUnchanged, FALSE},
    {0x0D8C, 0x0163, FALSE, CHANGES(kLineSpdifInOff), FALSE, 0, kRegisterUnchanged, FALSE},
    {0x0D8C, 0x0053, TRUE, CHANGES(kLineSpdifInEightOff), FALSE, 0, kRegisterUnchanged, FALSE},
    {0x0D8C, 0x0078, TRUE, CHANGES(kLineSpdifInEightOff), FALSE, 0, kRegisterUnchanged, FALSE},
    {0x0A1B, 0x0110, FALSE, CHANGES(kLineSpdifInEightOff), FALSE, 0, kRegisterUnchanged, FALSE},
    {0x0A6A, 0x0160, FALSE, CHANGES(kLineSpdifInOffEightOn), FALSE, 0, kRegisterUnchanged, FALSE},
};
// Any other device at the expected revision.
const DeviceRule kRevisionRule = {0, 0, TRUE, CHANGES(kRevisionDefault), FALSE, 0, kRegisterUnchanged, FALSE};

// This mask stays in DeviceInfo whenever no applied rule sets SetsMask, including when a rule is
// skipped for a revision mismatch.
constexpr ULONG kDefaultFeatureMask = 0x3FE08F;

// ---------------------------------------------------------------------------------------------
// The status thread's states: what a history of samples moves it to.

enum class History : UCHAR { AllClear, AllSet, Mixed };
// This sentinel in From means the step may fire from any state except its own target.
constexpr ULONG kAnyOtherState = 0xFFFFFFFF;

// history, state it moves from (any other than the target), target state, forced loopback
// mute, attenuation mode
struct StatusStep {
  History Kind;
  ULONG From;
  ULONG To;
  UCHAR ForcedMute;
  ULONG AttenuationMode;
};
// Each history kind appears once, so at most one step fires per poll. Mixed moves the state only
// from pass-through, so silence (2) holds through a mixed history until an all-clear one arrives.
constexpr StatusStep kStatusSteps[] = {
    {History::AllClear, kAnyOtherState, 0, 1, 0},  // pass-through
    {History::AllSet, kAnyOtherState, 2, 0, 2},    // silence
    {History::Mixed, 0, 1, 0, 1},                  // a quarter
};

History HistoryKind(const UCHAR* Samples) {
  ULONG set = 0;
  for (ULONG i = 0; i < kHistory; ++i) {
    // Every sample is 0 or 1, so the sum counts the set samples. For example, 30 set samples sum
    // to kHistory and give AllSet, and 0 set samples give AllClear.
    set += Samples[i];
  }
  return set == 0 ? History::AllClear : set == kHistory ? History::AllSet : History::Mixed;
}

// A sample is 1 while the report's status bit is clear.
UCHAR Sample(const UCHAR* Report) { return (Report[0] & kStatusBit) == 0 ? 1 : 0; }

// The 7J17 takes none of the class parser's device quirks.
const Uac1ParserClasses k7J17ParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};

}  // namespace

CHal7J17::CHal7J17(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode) {
  // A synchronization timer resets when a wait takes it, so each period wakes the poll loop once.
  KeInitializeTimerEx(&m_PollTimer, SynchronizationTimer);
  ResetRegisterCache();
  m_ParserClasses = &k7J17ParserClasses;
}

// The thread is stopped before the attenuator is released because the poll loop calls
// m_Attenuator.
CHal7J17::~CHal7J17() {
  StopStatusThread();
  if (m_Attenuator != nullptr) {
    m_Attenuator->Release();
    m_Attenuator = nullptr;
  }
}

void CHal7J17::ResetRegisterCache() {
  for (ULONG i = 0; i < kChip7J17RegisterCount; ++i) {
    // Every register gets the AtInit flag, so InitChipRegisters writes all of registers 0 to 4
    // after a probe.
    m_Registers[i] = {kProbeRegisters[i], kRegisterAtInit};
  }
}

// ---------------------------------------------------------------------------------------------
// Probe

NTSTATUS CHal7J17::ProbHW() {
  PAGED_CODE();
  // WriteChipRegister merges into the cache, so a repeat probe resets it to start from the probe
  // values rather than from values written earlier.
  ResetRegisterCache();
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The order matters. The version must be known before the rules that test the revision. Settings
  // are read before the rules so the rules override them. The descriptor is rewritten with the
  // final switches before parsing. Registers are programmed last because a rule may change
  // register 1.
  NTSTATUS status = ReadVersion(usb);
  if (NT_SUCCESS(status)) {
    ReadSwitches();
    ApplyDeviceRules();
    status = RewriteConfiguration(usb);
  }
  if (NT_SUCCESS(status)) {
    status = ParseDescriptors(usb);
  }
  if (NT_SUCCESS(status)) {
    status = InitChipRegisters(0);
  }
  // The interface queried at the start is released on every path after a successful query.
  usb->Release();
  HalTraceInfo("CHal7J17::ProbHW 0x%08X", status);
  return status;
}

// The first read's answer does not decide the probe; a failing second one does.
NTSTATUS CHal7J17::ReadVersion(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  auto* urb = static_cast<PURB>(AllocateZeroedPool(kControlUrbBytes, NonPagedPoolNx, kTagReadBuffer));
  if (urb == nullptr) {
    // Without a URB the probe still succeeds. The versions keep their earlier values, which start
    // at zero, so any rule that needs the revision applies no changes.
    return STATUS_SUCCESS;
  }
  // Each version register is read as a single byte. The length is reset before the second read
  // because the call writes it back.
  ULONG length = 1;
  UsbInterfaceControl(Usb, urb, URB_FUNCTION_VENDOR_OTHER, TRUE, kVersionRequest, 0, kVersion9Register, &m_Version9,
                      &length);
  length = 1;
  const NTSTATUS status = UsbInterfaceControl(Usb, urb, URB_FUNCTION_VENDOR_OTHER, TRUE, kVersionRequest, 0,
                                              kVersion8Register, &m_Version8, &length);
  // Only the bits in kVersion8Mask take part in the comparison with kRevisionVersion8.
  m_Version8 &= kVersion8Mask;
  FreeTaggedPool(urb);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHal7J17::ReadVersion register 8: 0x%08X", status);
  }
  return status;
}

// Both registers must match. A device reporting 0x9F in register 9 but a different masked register
// 8 is not at the expected revision.
BOOLEAN CHal7J17::ExpectedRevision() const {
  return m_Version9 == kRevisionVersion9 && m_Version8 == kRevisionVersion8;
}

void CHal7J17::ReadSwitches() {
  PAGED_CODE();
  for (const Chip7J17SwitchSetting& setting : kChip7J17SwitchSettings) {
    ULONG value = 0;
    const NTSTATUS status = AccessSettingsValue(DeviceObject, kSettingsRead, &value, sizeof(value), setting.Name);
    // An absent or unreadable value gets the table default. A value that is read is cut to its low
    // byte, so 0x101 becomes 1.
    m_Switches.*setting.Switch = NT_SUCCESS(status) ? UCHAR(value) : setting.Default;
  }
}

void CHal7J17::ApplyDeviceRules() {
  PAGED_CODE();
  DeviceInfo.FeatureMask = kDefaultFeatureMask;
  // A device with no row of its own falls back to kRevisionRule, which changes only
  // Disable8ChOutSupported and does so only at the expected revision.
  const DeviceRule* rule = &kRevisionRule;
  for (const DeviceRule& candidate : kDeviceRules) {
    if (candidate.VendorId == m_VendorId && candidate.ProductId == m_ProductId) {
      rule = &candidate;
      break;
    }
  }
  // Rules with NeedsRevision FALSE apply whatever the chip's version is. Otherwise the versions
  // read by ReadVersion must match.
  if (!rule->NeedsRevision || ExpectedRevision()) {
    for (ULONG i = 0; i < rule->ChangeCount; ++i) {
      m_Switches.*rule->Changes[i].Switch = rule->Changes[i].Value;
    }
    if (rule->SetsMask) {
      DeviceInfo.FeatureMask = rule->FeatureMask;
    }
    if (rule->Register1 != kRegisterUnchanged) {
      m_Registers[1].Value = rule->Register1;
    }
    // Polling is turned on only through an applied rule, so any device whose rule is skipped keeps
    // the previous m_PollsStatus, which is FALSE for a new HAL.
    m_PollsStatus = rule->PollsStatus;
  }
  // This runs after every rule and regardless of the revision: with 2-channel output disabled,
  // headphone and S/PDIF output are switched off before the descriptor is rewritten and the output
  // terminal is created.
  if (m_Switches.Disable2ChOutSupported) {
    m_Switches.SupportHPOut = 0;
    m_Switches.SupportSpdifOut = 0;
  }
}

NTSTATUS CHal7J17::RewriteConfiguration(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  const UCHAR* configuration = nullptr;
  // The descriptor is rewritten in place through the pointer that the query returned. The length
  // passed is the number of valid bytes, which the rewrite checks against
  // kChip7J17ConfigurationBytes.
  const ULONG length = HalConfigurationLength(Usb, &configuration);
  const NTSTATUS status = Rewrite7J17Configuration(const_cast<UCHAR*>(configuration), length, &m_Switches);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHal7J17::RewriteConfiguration %u bytes, 6ch off %u, 8ch off %u: 0x%08X", length,
                  m_Switches.Disable6ChOutSupported, m_Switches.Disable8ChOutSupported, status);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Chip registers

NTSTATUS CHal7J17::InitChipRegisters(ULONG) {
  PAGED_CODE();
  HalTraceInfo("CHal7J17::InitChipRegisters");
  // Example with the cached value 0x3000: this write sends 0x0000, and after 1 ms the next write
  // sends 0x3000 again.
  NTSTATUS status = WriteChipRegister(kResetRegister, 0, kResetMask);
  if (NT_SUCCESS(status)) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;  // 1 ms for the chip to take the reset
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    status = WriteChipRegister(kResetRegister, kResetMask, kResetMask);
  }
  // The loop stops at the first failed write, and register 5 is left out here because the reset
  // already wrote it. Each write uses a full mask, so the cached value goes out whole.
  for (ULONG i = 0; NT_SUCCESS(status) && i < kInitRegisters; ++i) {
    if ((m_Registers[i].Flags & kRegisterAtInit) != 0) {
      status = WriteChipRegister(i, m_Registers[i].Value, 0xFFFF);
    }
  }
  HalTraceInfo("CHal7J17::InitChipRegisters 0x%08X", status);
  return status;
}

NTSTATUS CHal7J17::WriteChipRegister(ULONG RegisterIndex, USHORT Value, USHORT Mask) {
  PAGED_CODE();
  // Only registers 0 to 5 exist, and any other index fails before anything is sent.
  if (RegisterIndex >= kChip7J17RegisterCount) {
    return STATUS_UNSUCCESSFUL;
  }
  // A zero mask would change no bit, so it succeeds without a transfer.
  if (Mask == 0) {
    return STATUS_SUCCESS;
  }
  CachedRegisterEntry& entry = m_Registers[RegisterIndex];
  // Only the masked bits take the new value. For example, cached 0x3002 with Value 0x0010 and Mask
  // 0x00F0 gives 0x3012.
  const USHORT value = USHORT((entry.Value & ~Mask) | (Value & Mask));
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  auto* urb = static_cast<PURB>(AllocateZeroedPool(kControlUrbBytes, NonPagedPoolNx, kTagChip7J17));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (urb != nullptr) {
    // The value is sent low byte first, after the report id and before the register index,
    // matching the layout given in the header.
    UCHAR report[4] = {kRegisterReport, UCHAR(value), UCHAR(value >> 8), UCHAR(RegisterIndex)};
    ULONG length = sizeof(report);
    status = UsbInterfaceControl(usb, urb, URB_FUNCTION_CLASS_INTERFACE, FALSE, kSetReport, kOutputReport,
                                 kHidInterface, report, &length);
    FreeTaggedPool(urb);
  }
  usb->Release();
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHal7J17::WriteChipRegister %u value 0x%04X: 0x%08X", RegisterIndex, value, status);
    return status;
  }
  // The cache changes only after a successful transfer, so a failed write leaves the value the
  // chip last accepted.
  entry.Value = value;
  entry.Flags &= ~kRegisterWritten;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Start, stop and the status thread

NTSTATUS CHal7J17::Start() {
  PAGED_CODE();
  // A repeat Start, or a device that does not poll, creates no second thread.
  if (!m_PollsStatus || m_StatusThread != nullptr) {
    return STATUS_SUCCESS;
  }
  return CreateStatusThread(kStatusThreadPriority);
}

NTSTATUS CHal7J17::Stop() {
  PAGED_CODE();
  StopStatusThread();
  return STATUS_SUCCESS;
}

NTSTATUS CHal7J17::ReadStatusReport(PURB Urb, UCHAR* Report) {
  PAGED_CODE();
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = kStatusReportBytes;
  NTSTATUS status = UsbInterfaceControl(usb, Urb, URB_FUNCTION_CLASS_INTERFACE, TRUE, kGetReport, kInputReport,
                                        kHidInterface, Report, &length);
  usb->Release();
  // A successful but empty transfer counts as a failure, which ends the poll loop.
  if (NT_SUCCESS(status) && length == 0) {
    status = STATUS_UNSUCCESSFUL;  // an empty report carries no status bit
  }
  return status;
}

void CHal7J17::ForceLoopbackMute(UCHAR Forced) {
  PAGED_CODE();
  CUSBUnit* unit = nullptr;
  // The mute is forced only when unit 11 in the HAL's list is the same object recorded at creation
  // as the LED loopback unit.
  if (m_LedLoopback == nullptr || !NT_SUCCESS(GetUsbUnitById(kLoopbackUnitId, &unit)) ||
      unit != static_cast<CUSBUnit*>(m_LedLoopback)) {
    return;
  }
  m_LedLoopback->SetMuteLedState(Forced);
}

void CHal7J17::PollStatus(PURB Urb) {
  PAGED_CODE();
  UCHAR report[kStatusReportBytes];
  NTSTATUS status = ReadStatusReport(Urb, report);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHal7J17::RunStatusThread first report: 0x%08X", status);
    return;
  }
  // The history starts zero-filled, so slots not yet sampled count as clear. With the first few
  // samples set, the history is therefore Mixed, not AllSet.
  UCHAR history[kHistory] = {};
  ULONG place = 0;
  history[place] = Sample(report);
  ULONG state = 0;
  // This matches the starting pass-through state (0), whose step forces the mute to 1.
  if (m_Attenuator != nullptr) {
    ForceLoopbackMute(1);
  }
  LARGE_INTEGER due;
  KeQuerySystemTime(&due);
  // A positive due time is absolute system time in 100 ns units, so 50 ms adds 500000. After that
  // the timer fires every 50 ms.
  due.QuadPart += LONGLONG(kPollMs) * 10000;
  KeSetTimerEx(&m_PollTimer, due, kPollMs, nullptr);
  PVOID objects[2] = {&m_PollTimer, &m_StopEvent};
  // STATUS_WAIT_0 means the timer fired. The stop event (STATUS_WAIT_1) ends the loop, as does any
  // failed report.
  while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
         STATUS_WAIT_0) {
    status = ReadStatusReport(Urb, report);
    if (!NT_SUCCESS(status)) {
      HalTraceError("CHal7J17::RunStatusThread report: 0x%08X", status);
      break;
    }
    // The index wraps from 29 back to 0, so each new sample overwrites the oldest one.
    place = (place + 1) % kHistory;
    history[place] = Sample(report);
    const History kind = HistoryKind(history);
    for (const StatusStep& step : kStatusSteps) {
      // Example: a status bit clear on every poll gives samples of 1. The state moves 0 to 1
      // (quarter) on the first mixed history and to 2 (silence) once all 30 slots are set.
      const BOOLEAN fromMatches = step.From == kAnyOtherState ? state != step.To : state == step.From;
      if (step.Kind != kind || !fromMatches || m_Attenuator == nullptr) {
        continue;
      }
      state = step.To;
      ForceLoopbackMute(step.ForcedMute);
      m_Attenuator->SetAttenuationMode(step.AttenuationMode);
    }
  }
  KeCancelTimer(&m_PollTimer);
}

void CHal7J17::RunStatusThread() {
  PAGED_CODE();
  // One URB serves every status report of the thread's life.
  auto* urb = static_cast<PURB>(AllocateZeroedPool(kControlUrbBytes, NonPagedPoolNx, kTagChip7J17));
  if (urb != nullptr) {
    PollStatus(urb);
    FreeTaggedPool(urb);
  }
  // The done event is set on every exit, including when the URB could not be allocated.
  KeSetEvent(&m_ThreadDoneEvent, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Parsers

namespace {

// These id pairs are the same devices as the LED-record, status-thread and soft-record rows in
// kDeviceRules.
constexpr USHORT kVendorLedRecord = 0x28DA;
constexpr USHORT kProductLedRecord = 0x268E;
constexpr USHORT kVendorStatus = 0x1E7D;
constexpr USHORT kProductStatus = 0x3750;
constexpr UCHAR kSpeakerTerminalId = 3;
constexpr UCHAR kOutputFeatureId = 13;
constexpr UCHAR kMixFeatureId = 16;
constexpr USHORT kVendorSoftRecord = 0x0D8C;
constexpr USHORT kProductSoftRecord = 0x0053;

template <class Unit>
Unit* NewUnit(ULONG Id) {
  // Units are built with no outer unknown. The id passed is the provisional one computed by
  // CreateControlUnit.
  return new (NonPagedPoolNx, kTagChip7J17) Unit(nullptr, Id);
}

}  // namespace

// Every source id naming a unit is the class parser's one graph check.
NTSTATUS CHal7J17::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal7J17::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  // The provisional id is the number of units already in the list.
  const ULONG provisionalId = m_UsbUnits->GetCount();
  const auto init = [&](auto* unit) { return unit->Init(Descriptor, this); };
  // In a UAC1 class-specific control descriptor, byte 2 is the descriptor subtype and byte 3 is
  // the unit or terminal id.
  switch (Descriptor[2]) {
    case kUac1FeatureUnit:
      // Feature units 2, 8 and 15 are the record controls. The soft-record and LED-record devices
      // each get their own class, and the LED class also receives the HAL as a second Init
      // argument.
      switch (Descriptor[3]) {
        case 2:
        case 8:
        case 15:
          if (m_VendorId == kVendorSoftRecord && m_ProductId == kProductSoftRecord) {
            return AddControlUnit(NewUnit<CJQ7J17SoftRecordFeatureUnit>(provisionalId), init);
          }
          if (m_VendorId == kVendorLedRecord && m_ProductId == kProductLedRecord) {
            return AddControlUnit(NewUnit<CJQ7J17LedRecordFeatureUnit>(provisionalId),
                                  [&](auto* unit) { return unit->Init(Descriptor, this, this); });
          }
          return AddControlUnit(NewUnit<CJQ7J17RecordFeatureUnit>(provisionalId), init);
        case kMixFeatureId:
          return AddControlUnit(NewUnit<CJQ7J17MixFeatureUnit>(provisionalId), init);
        case 9:
          return AddControlUnit(NewUnit<CJQ7J17LoopbackFeatureUnit>(provisionalId), init);
        case kOutputFeatureId:
          return AddControlUnit(NewUnit<CJQ7J17OutputFeatureUnit>(provisionalId),
                                [&](auto* unit) { return unit->Init(Descriptor, this, this); });
        case kLoopbackUnitId:
          if (m_VendorId == kVendorStatus && m_ProductId == kProductStatus) {
            auto* unit = NewUnit<CJQ7J17LedLoopbackFeatureUnit>(provisionalId);
            m_LedLoopback = unit;
            return AddControlUnit(unit, init);
          }
          return AddControlUnit(NewUnit<CJQ7J17LoopbackFeatureUnit>(provisionalId), init);
        default:
          break;
      }
      // Feature units with any other id are built by the base class.
      break;
    case kUac1OutputTerminal:
      // Output terminals other than the speaker terminal are built by the base class.
      if (Descriptor[3] == kSpeakerTerminalId) {
        return AddControlUnit(NewUnit<CJQ7J17OutputTerminalUnit>(provisionalId), [&](auto* unit) {
          return unit->Init(Descriptor, this, this, m_Switches.SupportSpdifOut, m_Switches.SupportHPOut,
                            !m_Switches.Disable8ChOutSupported);
        });
      }
      break;
    case kUac1SelectorUnit:
      return AddControlUnit(NewUnit<CJQ7J17SelectorUnit>(provisionalId), init);
    case kUac1InputTerminal:
      return AddControlUnit(NewUnit<CJQ7J17InputTerminalUnit>(provisionalId), init);
    case kUac1MixerUnit:
      // Mixer units are built by the base class.
      break;
    default:
      // Any other descriptor subtype fails the parse.
      return STATUS_UNSUCCESSFUL;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

// The change can only have come from the speaker terminal, the one unit with a type list, so
// its id stands for the unit the generic operation is not told of.
NTSTATUS CHal7J17::AnnounceRenamedEngine(StreamEngineBaseInterface*) {
  PAGED_CODE();
  // The speaker terminal's id stands in for the engine, so listeners re-read the engine list
  // through that unit's change.
  return NotifyHalListeners(kSpeakerTerminalId);
}

CUSBStream* CHal7J17::NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) {
  PAGED_CODE();
  // The interface number is passed where the unit constructors take an id.
  return Render ? static_cast<CUSBStream*>(NewUnit<CUSBStream7J17Render>(InterfaceNumber))
                : static_cast<CUSBStream*>(NewUnit<CUSBStream10Capture>(InterfaceNumber));
}

NTSTATUS CHal7J17::InitStreamEngine(CUSBStream* Stream, ULONG Direction) {
  PAGED_CODE();
  // Only render engines need the 7J17 Init, which also receives the HAL as AudioHalInterface.
  // Capture engines use the base initialisation.
  if (Direction != kEngineDirectionRender) {
    return CChipHal10::InitStreamEngine(Stream, Direction);
  }
  return static_cast<CUSBStream7J17Render*>(Stream)->Init(Direction, static_cast<AudioHalInterface*>(this), this);
}

NTSTATUS CHal7J17::UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  // Render processing is added after each successful streaming-interface parse and walks every
  // render engine built so far.
  NTSTATUS status = CChipHal10::UsbParseAudioStream10Interface(Configuration, Interface, Length);
  if (NT_SUCCESS(status)) {
    status = AddRenderProcessing();
  }
  return status;
}

namespace {

template <class Unit>
NTSTATUS InsertProcessingUnit(CStreamEngine* Engine, Unit** Kept) {
  auto* unit = new (NonPagedPoolNx, kTagChip7J17) Unit(nullptr);
  if (unit == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  unit->NonDelegatingAddRef();
  NTSTATUS status = Engine->InsertDspUnit(static_cast<DspUnitInterface*>(unit));
  if (NT_SUCCESS(status)) {
    status = Engine->InitBuffers();
  }
  // The caller gets its own reference only when both the insert and the buffer setup succeed.
  if (NT_SUCCESS(status) && Kept != nullptr) {
    unit->NonDelegatingAddRef();
    *Kept = unit;
  }
  unit->NonDelegatingRelease();
  return status;
}

}  // namespace

// The attenuator on the status-thread device, then the channel swap on the devices wired with
// the swapped pairs; with several render engines the HAL keeps the last attenuator.
NTSTATUS CHal7J17::AddRenderProcessing() {
  PAGED_CODE();
  const BOOLEAN attenuates = m_VendorId == kVendorStatus && m_ProductId == kProductStatus;
  // No channel swap is added when either id matches the LED-record device's, or when 8-channel
  // output is disabled.
  const BOOLEAN swaps =
      !(m_VendorId == kVendorLedRecord || m_ProductId == kProductLedRecord || m_Switches.Disable8ChOutSupported);
  StreamEngineBaseInterface* engine = nullptr;
  // GetAt returns false past the last engine, which ends the walk. A null engine list means no
  // render processing.
  for (ULONG i = 0; StreamEngines != nullptr && StreamEngines->GetAt(LONG(i), &engine); ++i) {
    if (engine->GetType() != kEngineDirectionRender) {
      continue;
    }
    auto* stream = static_cast<CUSBStream*>(engine);
    if (attenuates) {
      CAttenuatorUnit* attenuator = nullptr;
      const NTSTATUS status = InsertProcessingUnit(stream, &attenuator);
      if (!NT_SUCCESS(status)) {
        return status;
      }
      // Each new attenuator starts with its mode cleared, before the status thread sets one.
      attenuator->ClearAttenuationMode();
      // With several render engines, the reference to the previous attenuator is released, so
      // m_Attenuator holds only the last one.
      if (m_Attenuator != nullptr) {
        m_Attenuator->Release();
      }
      m_Attenuator = attenuator;
    }
    if (swaps) {
      const NTSTATUS status = InsertProcessingUnit<CJQ7J17ChannelSwapUnit>(stream, nullptr);
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
  }
  return STATUS_SUCCESS;
}
