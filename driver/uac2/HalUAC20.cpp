// Generic UAC2 HAL: probe, device information, status thread and renaming.
// PASSIVE_LEVEL except the status completion (DISPATCH_LEVEL).
#include "uac2/HalUAC20.h"

#include <ntstrsafe.h>

#include "hal/HalStatusRequest.h"
#include "interfaces/SettingsAccess.h"
#include "interfaces/StreamEngineInterface.h"
#include "common/HalTrace.h"
#include "uac2/Uac2Requests.h"

namespace {

constexpr KPRIORITY kStatusThreadPriority = 16;
constexpr ULONG kInterruptMessageBytes = 6;
constexpr ULONG kBulkBytes = 512;
constexpr ULONG kRenderDirection = 0;
constexpr UCHAR kAttributeCur = 1;
constexpr LONGLONG kHundredNsPerMs = 10000;
constexpr WCHAR kUpdateMiniportDelay[] = u"UpdateMiniportDelay";
// The delay only lets the audio stack let go of the old subdevice; beyond 10 s the status thread
// (or the caller who switched the type) would block for a time a user sees as a hang, so a larger
// stored value counts as unusable and the default, no delay, holds.
constexpr ULONG kMaxUpdateMiniportDelayMs = 10000;

constexpr USHORT kVendor0B05 = 0x0B05;
constexpr USHORT kAsioProduct = 0x192E;
constexpr USHORT kProduct180F = 0x180F;
constexpr ULONG kFlagsCapture = 0x12;
constexpr ULONG kFlagsCapture180F = 0x10;
constexpr ULONG kCaptureMask = 0x4020000;
constexpr ULONG kRenderMask = 0x23FE0FF;
constexpr ULONG kMicSwitch23Bit = 0x1000;
constexpr ULONG kMicSwitch24Bit = 0x200;

constexpr ULONG kBothDirections = 3;
constexpr ULONG kRenderOnly = 1;

// vendor, product, terminal type index, directions (bit 0 render, bit 1 capture), feature mask,
// flags. A device listed here gets the first row that fits, else an all-zero record.
struct TerminalInfoRow {
  USHORT VendorId;
  USHORT ProductId;
  ULONG Terminal;
  ULONG Directions;
  ULONG FeatureMask;
  ULONG Flags;
};
const TerminalInfoRow kTerminalInfoRows[] = {
    {0x0438, 0x0101, 1, kBothDirections, 0x3C008E, 0}, {0x0438, 0x0101, 2, kBothDirections, 0x3C00AE, 0},
    {0x0438, 0x0101, 7, kBothDirections, 0x28200, 0},  {0x0B05, 0x17B1, 2, kBothDirections, 0x603F, 3},
    {0x0B05, 0x17B1, 7, kBothDirections, 0x29000, 0},  {0x0B05, 0x189D, 1, kBothDirections, 0x3C0087, 2},
    {0x0B05, 0x189D, 2, kBothDirections, 0x3C0026, 2}, {0x0B05, 0x189D, 7, kBothDirections, 0x28000, 2},
    {0x0B05, 0x189D, 3, kBothDirections, 0, 2},        {0x0B05, 0x189D, 6, kBothDirections, 0, 2},
    {0x0B05, 0x189D, 20, kBothDirections, 0, 2},       {0x0B05, 0x192E, 1, kBothDirections, 0x3C0087, 2},
    {0x0B05, 0x192E, 2, kBothDirections, 0x3C0026, 2}, {0x0B05, 0x192E, 7, kBothDirections, 0x28000, 2},
    {0x0B05, 0x192E, 3, kBothDirections, 0, 2},        {0x0B05, 0x192E, 6, kBothDirections, 0, 2},
    {0x0B05, 0x192E, 20, kBothDirections, 0, 2},       {0x0D8C, 0x01E1, 2, kBothDirections, 0, 2},
    {0x0D8C, 0x01E1, 7, kBothDirections, 0, 2},        {0x0D8C, 0x01E1, 3, kRenderOnly, 0, 2},
};

// root, driver name of the user-mode ASIO driver one device registers
struct AsioRegistrationRow {
  PCWSTR Root;
  PCWSTR Name;
};
const AsioRegistrationRow kAsioRegistrations[] = {
    {u"\\Registry\\Machine\\SOFTWARE", u"Orlisk SoundCard(64)"},
    {u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node", u"Orlisk SoundCard"},
};
constexpr WCHAR kAsioClsid[] = u"{A1FE1944-3A40-4EEE-89C3-CF87E70F88E5}";
constexpr ULONG kAsioValueChars = 50;  // 100 bytes of text, zero-padded

BOOLEAN IsListedDevice(USHORT vendor, USHORT product) {
  for (const TerminalInfoRow& row : kTerminalInfoRows) {
    if (row.VendorId == vendor && row.ProductId == product) {
      return TRUE;
    }
  }
  return FALSE;
}

// The fields of a UAC2 interrupt data message.
struct InterruptMessage {
  UCHAR Info;
  UCHAR Attribute;
  UCHAR Channel;
  UCHAR Selector;
  UCHAR Interface;
  UCHAR Entity;

  explicit InterruptMessage(const UCHAR* data)
      : Info(data[0]), Attribute(data[1]), Channel(data[2]), Selector(data[3]), Interface(data[4]), Entity(data[5]) {}
};

}  // namespace

NTSTATUS CreateHalUAC20(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId) {
  return CreateClassHal<CHalUAC20>(Unknown, kTagUac2, OuterUnknown, VendorId, ProductId);
}

CHalUAC20::CHalUAC20(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CHalUAC10(OuterUnknown, VendorId, ProductId, kTagUac2) {}

CHalUAC20::~CHalUAC20() {
  HalTraceInfo("CHalUAC20::~CHalUAC20");
  StopStatusThread();
  m_BulkPipeIndex = 0xFF;
}

NTSTATUS CHalUAC20::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return QueryHalInterface(Iid, Object, static_cast<UsbHal20Interface*>(this));
}

NTSTATUS CHalUAC20::GetHalCallbackObject(PCALLBACK_OBJECT* CallbackObject) {
  return CHalUAC10::GetHalCallbackObject(CallbackObject);
}

NTSTATUS CHalUAC20::NeedReenumStreamEngineType() { return CHalUAC10::NeedReenumStreamEngineType(); }

NTSTATUS CHalUAC20::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObjectIn, PDEVICE_OBJECT LowerDeviceIn,
                         PDEVICE_OBJECT PhysicalDeviceIn) {
  PAGED_CODE();
  return CHalUAC10::Init(ResourceList, DeviceObjectIn, LowerDeviceIn, PhysicalDeviceIn);
}

// ---------------------------------------------------------------------------------------------
// Probe and device information

NTSTATUS CHalUAC20::ParseDescriptors20(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  return ParseAudioInterfaces(
      Usb, [this](const UCHAR* control, ULONG length) { return UsbParseAudioControl20Interface(control, length); },
      [this](const UCHAR* configuration, const UCHAR* streaming, ULONG length) {
        return UsbParseAudioStream20Interface(configuration, streaming, length);
      });
}

NTSTATUS CHalUAC20::ProbHW() {
  PAGED_CODE();
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status = ParseDescriptors20(usb);
  usb->Release();
  MarkMicrophoneSwitches();
  if (m_VendorId == kVendor0B05 && m_ProductId == kAsioProduct) {
    RegisterAsioDriver();
  }
  HalTraceInfo("CHalUAC20::ProbHW 0x%08X", status);
  return status;
}

// A microphone path with the device's switches of types 23 and 24 tells its input terminal.
void CHalUAC20::MarkMicrophoneSwitches() {
  PAGED_CODE();
  StreamEngineBaseInterface* engine = nullptr;
  BOOLEAN found = FALSE;
  for (ULONG i = 0; StreamEngines != nullptr && StreamEngines->GetAt(LONG(i), &engine); ++i) {
    if (engine->GetTerminalTypeIndex() == kTerminalMicrophone) {
      found = TRUE;
      break;
    }
  }
  if (!found) {
    return;
  }
  BOOLEAN has23 = FALSE;
  BOOLEAN has24 = FALSE;
  UnitInterface* terminal = nullptr;
  const ULONG count = engine->GetUnitCount();
  for (ULONG u = 0; u < count; ++u) {
    UnitInterface* unit = nullptr;
    if (!NT_SUCCESS(engine->GetUnit(u, &unit)) || unit == nullptr) {
      break;
    }
    const ULONG type = unit->GetUnitType();
    has23 = has23 || type == kUnitSwitch23;
    has24 = has24 || type == kUnitSwitch24;
    terminal = type == kUnitInputTerminal ? unit : terminal;
  }
  if (terminal == nullptr || !(has23 || has24)) {
    return;
  }
  PVOID object = nullptr;
  if (!NT_SUCCESS(terminal->QueryInterface(IID_TerminalInterface, &object))) {
    return;
  }
  auto* terminalInterface = static_cast<TerminalInterface*>(object);
  HalDeviceInfo info = {};
  if (NT_SUCCESS(terminalInterface->GetTerminalInfo(&info))) {
    info.FeatureMask |= (has23 ? kMicSwitch23Bit : 0) | (has24 ? kMicSwitch24Bit : 0);
    terminalInterface->SetTerminalInfo(&info);
  }
  terminalInterface->Release();
}

void CHalUAC20::RegisterAsioDriver() {
  PAGED_CODE();
  WCHAR key[160];
  for (const AsioRegistrationRow& row : kAsioRegistrations) {
    if (NT_SUCCESS(RtlStringCchPrintfW(key, ARRAYSIZE(key), u"%s\\ASIO", row.Root))) {
      AccessRegistryPath(key, nullptr, 0, nullptr, kSettingsWrite, REG_SZ);
    }
    if (!NT_SUCCESS(RtlStringCchPrintfW(key, ARRAYSIZE(key), u"%s\\ASIO\\%s", row.Root, row.Name))) {
      continue;
    }
    AccessRegistryPath(key, nullptr, 0, nullptr, kSettingsWrite, REG_SZ);
    WCHAR value[kAsioValueChars + 1] = {};
    RtlStringCchCopyW(value, ARRAYSIZE(value), kAsioClsid);
    AccessRegistryPath(key, u"CLSID", kAsioValueChars * sizeof(WCHAR), value, kSettingsWrite, REG_SZ);
    RtlZeroMemory(value, sizeof(value));
    RtlStringCchCopyW(value, ARRAYSIZE(value), row.Name);
    AccessRegistryPath(key, u"Description", kAsioValueChars * sizeof(WCHAR), value, kSettingsWrite, REG_SZ);
  }
}

NTSTATUS CHalUAC20::GetTerminalDeviceInfo(ULONG Direction, ULONG TerminalTypeIndex, HalDeviceInfo* Info) {
  if (Info == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  HalDeviceInfo record = {};
  const BOOLEAN capture = Direction != kRenderDirection;
  const ULONG t = TerminalTypeIndex;
  if (IsListedDevice(m_VendorId, m_ProductId)) {
    const ULONG direction = capture ? 2 : 1;
    for (const TerminalInfoRow& row : kTerminalInfoRows) {
      if (row.VendorId == m_VendorId && row.ProductId == m_ProductId && row.Terminal == t &&
          (row.Directions & direction) != 0) {
        record.FeatureMask = row.FeatureMask;
        record.Flags = row.Flags;
        break;
      }
    }
  } else if (capture) {
    if (t != kTerminalSpdif) {
      const BOOLEAN microphone = t == kTerminalMicrophone || t == kTerminalFrontMicrophone || t == 20;
      record.FeatureMask = microphone ? DeviceInfo.FeatureMask & kCaptureMask : 0;
      record.Flags = m_VendorId == kVendor0B05 && m_ProductId == kProduct180F ? kFlagsCapture180F : kFlagsCapture;
    }
  } else if (t == kTerminalSpdif) {
    record.Flags = GetStreamEngineCount() == 1 ? DeviceInfo.Flags : 0;
  } else {
    record.FeatureMask = DeviceInfo.FeatureMask & kRenderMask;
    record.Flags = DeviceInfo.Flags;
  }
  *Info = record;
  HalTraceInfo("CHalUAC20::GetTerminalDeviceInfo %s terminal %u: mask 0x%X flags 0x%X", capture ? "capture" : "render",
               t, record.FeatureMask, record.Flags);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Start, stop and the status thread

NTSTATUS CHalUAC20::Start() {
  PAGED_CODE();
  if (m_StatusThread != nullptr) {
    return STATUS_SUCCESS;
  }
  KeClearEvent(&m_StopEvent);
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = SelectControlInterface(usb);
  usb->Release();
  if (!NT_SUCCESS(status) || m_StatusInterface == nullptr) {
    return status;
  }
  SelectStatusPipes();
  if (m_StatusPipeIndex == 0xFF) {
    ReleaseStatusInterface();
    m_BulkPipeIndex = 0xFF;
    return STATUS_SUCCESS;
  }
  status = CreateStatusThread(kStatusThreadPriority);
  if (!NT_SUCCESS(status)) {
    m_BulkPipeIndex = 0xFF;
  }
  return status;
}

// The first IN interrupt pipe of six-byte packets carries the interrupt messages; the first
// IN bulk pipe is drained beside it. A second candidate of a kind ends the walk.
void CHalUAC20::SelectStatusPipes() {
  PAGED_CODE();
  m_StatusPipeIndex = 0xFF;
  m_BulkPipeIndex = 0xFF;
  for (ULONG i = 0; i < m_StatusInterface->NumberOfPipes && i < 0xFF; ++i) {
    const USBD_PIPE_INFORMATION& pipe = m_StatusInterface->Pipes[i];
    if (!USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)) {
      continue;
    }
    if (pipe.PipeType == UsbdPipeTypeInterrupt && pipe.MaximumPacketSize == kInterruptMessageBytes) {
      if (m_StatusPipeIndex != 0xFF) {
        return;
      }
      m_StatusPipeIndex = UCHAR(i);
    } else if (pipe.PipeType == UsbdPipeTypeBulk) {
      if (m_BulkPipeIndex != 0xFF) {
        return;
      }
      m_BulkPipeIndex = UCHAR(i);
    }
  }
}

NTSTATUS CHalUAC20::Stop() {
  PAGED_CODE();
  StopStatusThread();
  m_BulkPipeIndex = 0xFF;
  return STATUS_SUCCESS;
}

void CHalUAC20::RunStatusThread() {
  PAGED_CODE();
  {
    HalStatusRequest interrupt;
    HalStatusRequest bulk;
    const BOOLEAN ready =
        interrupt.Allocate(static_cast<AudioHalInterface*>(this),
                           m_StatusInterface->Pipes[m_StatusPipeIndex].PipeHandle, kInterruptMessageBytes, kTagUac2);
    const BOOLEAN hasBulk = ready && m_BulkPipeIndex != 0xFF &&
                            bulk.Allocate(static_cast<AudioHalInterface*>(this),
                                          m_StatusInterface->Pipes[m_BulkPipeIndex].PipeHandle, kBulkBytes, kTagUac2);
    if (ready) {
      if (hasBulk) {
        bulk.Submit(StatusCompletion);
      }
      interrupt.Submit(StatusCompletion);
      PVOID objects[3] = {interrupt.Done, &m_StopEvent, bulk.Done};
      for (;;) {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(hasBulk ? 3 : 2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wait == STATUS_WAIT_1) {
          break;
        }
        HalStatusRequest& request = wait == STATUS_WAIT_0 ? interrupt : bulk;
        request.Pending = FALSE;
        if (request.Failed()) {
          HalTraceError("CHalUAC20::RunStatusThread %s request failed 0x%08X",
                        wait == STATUS_WAIT_0 ? "interrupt" : "bulk", request.Irp->IoStatus.Status);
          break;
        }
        if (wait == STATUS_WAIT_0 && request.Transferred() >= kInterruptMessageBytes) {
          const InterruptMessage message(request.Data);
          if ((message.Info & 3) == 0 && message.Attribute == kAttributeCur &&
              message.Interface == m_ControlInterfaceNumber) {
            NotifyHalListeners20(message.Entity, message.Selector, message.Channel);
            RenameChangedEngines();
          }
        }
        request.Resubmit(StatusCompletion);
      }
      // Whichever way the loop ended, nothing may stay below when the buffers go.
      interrupt.CancelAndWait();
      bulk.CancelAndWait();
    }
  }
  KeSetEvent(&m_ThreadDoneEvent, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Renaming after a terminal type change

// The smallest number that no other engine of the direction and type carries: below the
// counter as every renamed engine gets, and past it rather than hand out the counter twice when
// two engines change to a type that was named fewer times at start.
ULONG CHalUAC20::NameNumber(StreamEngineBaseInterface* Engine, const WCHAR* Prefix, ULONG) {
  PAGED_CODE();
  return SmallestFreeNumber(Engine, Prefix);
}

// The wave subdevice is registered again only after the configured delay, also when its
// unregistration failed; a stop that ends the delay leaves the engine unregistered.
NTSTATUS CHalUAC20::RenameEngine(StreamEngineBaseInterface* Engine) {
  PAGED_CODE();
  const NTSTATUS status = CHalUAC10::RenameEngine(Engine);
  if (DelayUpdateMiniport() && NT_SUCCESS(status)) {
    HalTraceInfo("CHalUAC20::RenameEngine the HAL stopped during the delay: not registered again");
    return STATUS_DEVICE_NOT_READY;
  }
  return status;
}

// The wait ends early when the HAL stops, so a stop or a removal never waits it out, whichever
// thread renames.
BOOLEAN CHalUAC20::DelayUpdateMiniport() {
  PAGED_CODE();
  ULONG milliseconds = 0;
  if (!NT_SUCCESS(AccessSettingsValue(DeviceObject, kSettingsRead, &milliseconds, sizeof(milliseconds),
                                      kUpdateMiniportDelay)) ||
      milliseconds == 0) {
    return FALSE;
  }
  if (milliseconds > kMaxUpdateMiniportDelayMs) {
    HalTraceError("CHalUAC20::DelayUpdateMiniport stored delay %u ms above %u: no delay", milliseconds,
                  kMaxUpdateMiniportDelayMs);
    return FALSE;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -LONGLONG(milliseconds) * kHundredNsPerMs;
  return KeWaitForSingleObject(&m_StopEvent, Executive, KernelMode, FALSE, &interval) == STATUS_SUCCESS;
}
