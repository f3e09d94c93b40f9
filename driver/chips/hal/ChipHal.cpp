// Chip HALs over the family table; paged, PASSIVE_LEVEL.
#include "chips/hal/ChipHal.h"

#include "common/HalTrace.h"
#include "uac1/USBStream10.h"

namespace {

// Product ids match inclusively. Example: a row for 16 to 31 matches both 16 and 31.
BOOLEAN DeviceMatches(const ChipDeviceInfoRow& Row, USHORT VendorId, USHORT ProductId) {
  return Row.VendorId == VendorId && ProductId >= Row.ProductFirst && ProductId <= Row.ProductLast;
}

// kChipAnyTerminal and kChipAnyMode act as wildcards for their field. The direction must always
// match exactly.
BOOLEAN TerminalMatches(const ChipTerminalAnswer& Row, ULONG Direction, ULONG TerminalTypeIndex, ULONG Mode) {
  return Row.Direction == Direction &&
         (Row.TerminalTypeIndex == kChipAnyTerminal || Row.TerminalTypeIndex == TerminalTypeIndex) &&
         (Row.Mode == kChipAnyMode || Row.Mode == Mode);
}

}  // namespace

NTSTATUS CreateChipHal(const ChipHalRow& Row, PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId,
                       USHORT ProductId, UCHAR Mode) {
  PAGED_CODE();
  // *Unknown is cleared only after this check, so a null Unknown is not written.
  if (Unknown == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Unknown = nullptr;
  // Rows that do not take the mode byte always get mode 0. GetTerminalDeviceInfo later compares
  // rows against that 0.
  const UCHAR mode = Row.TakesModeByte ? Mode : 0;
  const PFN_CREATE_CHIP_HAL buildFamily = ChipBuildFamilyHal(Row.Kind);
  // A family builder found by Kind takes precedence over the row's own creator. Only when both are
  // null is the HAL built from the row's UAC version.
  const PFN_CREATE_CHIP_HAL family = buildFamily != nullptr ? buildFamily : Row.CreateFamilyHal;
  if (family != nullptr) {
    return family(Row, Unknown, OuterUnknown, VendorId, ProductId, mode);
  }
  return Row.Uac == ChipUacVersion::Uac1
             ? CreateChipHalOf<CChipHal10>(Row, Unknown, OuterUnknown, VendorId, ProductId, mode)
             : CreateChipHalOf<CChipHal20>(Row, Unknown, OuterUnknown, VendorId, ProductId, mode);
}

// m_RenderChannelCount starts from the row. A matching terminal answer in GetTerminalDeviceInfo
// may replace it.
template <class Base>
CChipHal<Base>::CChipHal(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : Base(OuterUnknown, VendorId, ProductId),
      m_Row(Row),
      m_Registers(static_cast<AudioHalInterface*>(this)),
      m_RenderChannelCount(Row.RenderChannelCount),
      m_ModeByte(Mode) {}

template <class Base>
CChipHal<Base>::~CChipHal() {
  HalTraceInfo("%s::~%s", ClassName(), ClassName());
}

template <class Base>
const char* CChipHal<Base>::ClassName() const {
  return UsbHalKindName(m_Row.Kind);
}

// Rows with Full answers expose every interface of the UAC base. Any other row exposes only
// CAudioHal's.
template <class Base>
NTSTATUS CChipHal<Base>::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return m_Row.Answers == ChipAnswers::Full ? Base::NonDelegatingQueryInterface(Iid, Object)
                                            : CAudioHal::NonDelegatingQueryInterface(Iid, Object);
}

template <class Base>
void CChipHal<Base>::FillDeviceInfo() {
  PAGED_CODE();
  const ChipDeviceInfo& info = *m_Row.Info;
  // The defaults hold when no row matches the vendor and product.
  ULONG mask = info.DefaultMask;
  ULONG flags = info.DefaultFlags;
  for (ULONG i = 0; i < info.Count; ++i) {
    const ChipDeviceInfoRow& row = info.Rows[i];
    if (!DeviceMatches(row, this->m_VendorId, this->m_ProductId)) {
      continue;
    }
    // The first matching row wins, and only that row's register updates are applied.
    mask = row.FeatureMask;
    flags = row.Flags;
    // The chip only needs these bits set; a refusal leaves it as it was, so it is not fatal.
    for (ULONG u = 0; u < row.UpdateCount; ++u) {
      const ChipRegisterUpdate& update = row.Updates[u];
      m_Registers.UpdateRegisterBit(update.Value, update.Bit, update.Register);
    }
    break;
  }
  // MaskOr is added whether or not a row matched. Flags and FeatureValue are written only when the
  // table says so.
  this->DeviceInfo.FeatureMask = mask | info.MaskOr;
  if (info.SetsFlags) {
    this->DeviceInfo.Flags = flags;
  }
  if (info.SetsValue) {
    this->DeviceInfo.FeatureValue = info.FeatureValue;
  }
}

template <class Base>
NTSTATUS CChipHal<Base>::ProbHW() {
  PAGED_CODE();
  // BaseProbe rows use the base probe entirely and skip the steps below.
  if (m_Row.Steps == ChipProbeSteps::BaseProbe) {
    return Base::ProbHW();
  }
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  if (m_Row.Info != nullptr) {
    FillDeviceInfo();
  }
  // Device info is filled before the descriptors are parsed. The chip step runs only after a
  // successful parse.
  NTSTATUS status = ParseChipDescriptors(usb);
  if (NT_SUCCESS(status)) {
    switch (m_Row.Steps) {
      case ChipProbeSteps::InfoParseChip:
      case ChipProbeSteps::ParseChip:
        // InitChipRegisters only traces and returns success.
        status = InitChipRegisters(0);
        break;
      case ChipProbeSteps::Uac2InfoParseChip:
        HalTraceInfo("%s::ProbHW chip step", ClassName());
        break;
      default:
        break;
    }
  }
  // Released on every path that got the interface, whatever the status.
  usb->Release();
  HalTraceInfo("%s::ProbHW 0x%08X", ClassName(), status);
  return status;
}

template <class Base>
NTSTATUS CChipHal<Base>::ParsersNotBuilt(const char* Parser) const {
  HalTraceError("%s::%s the chip family's descriptor parsers are not built", ClassName(), Parser);
  return STATUS_NOT_SUPPORTED;
}

template <class Base>
NTSTATUS CChipHal<Base>::InitChipRegisters(ULONG) {
  PAGED_CODE();
  HalTraceInfo("%s::InitChipRegisters 0x%08X", ClassName(), STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

template <class Base>
NTSTATUS CChipHal<Base>::GetTerminalDeviceInfo(ULONG Direction, ULONG TerminalTypeIndex, HalDeviceInfo* Info) {
  PAGED_CODE();
  // Rows without a terminal table use the base answer.
  if (m_Row.Terminals == nullptr) {
    return Base::GetTerminalDeviceInfo(Direction, TerminalTypeIndex, Info);
  }
  if (Info == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // Zeroed first, so a call that finds no matching row returns STATUS_UNSUCCESSFUL with a zero
  // FeatureMask.
  RtlZeroMemory(Info, sizeof(*Info));
  for (ULONG i = 0; i < m_Row.Terminals->Count; ++i) {
    const ChipTerminalAnswer& row = m_Row.Terminals->Rows[i];
    if (!TerminalMatches(row, Direction, TerminalTypeIndex, m_ModeByte)) {
      continue;
    }
    Info->FeatureMask = row.FeatureMask;
    // The first match wins. Besides answering, it can change the HAL's render channel count unless
    // the row holds kChipChannelsUnchanged.
    if (row.RenderChannelCount != kChipChannelsUnchanged) {
      m_RenderChannelCount = row.RenderChannelCount;
    }
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

template <class Base>
NTSTATUS CChipHal<Base>::SetFeatureSwitch(ULONG Value) {
  if (!m_Row.FeatureSwitch) {
    return Base::SetFeatureSwitch(Value);
  }
  // With FeatureSwitch set, the value is only kept in the HAL. GetFeatureSwitch returns it, and
  // nothing is sent to the base.
  m_FeatureSwitch = Value;
  return STATUS_SUCCESS;
}

template <class Base>
ULONG CChipHal<Base>::GetFeatureSwitch() {
  return m_Row.FeatureSwitch ? m_FeatureSwitch : Base::GetFeatureSwitch();
}

template <class Base>
CUSBStream* CChipHal<Base>::NewChipStream(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId) {
  // Uses the row's pool tag.
  return NewChipStream(Render, InterfaceNumber, ClockUnitId, m_Row.Tag);
}

template <class Base>
CUSBStream* CChipHal<Base>::NewChipStream(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId, ULONG Tag) {
  PAGED_CODE();
  // Render streams come from NewRender and capture streams from NewCapture of the row's stream
  // table.
  const PFN_NEW_CHIP_STREAM create = Render ? m_Row.Streams->NewRender : m_Row.Streams->NewCapture;
  return create(InterfaceNumber, ClockUnitId, Tag);
}

// The template's members are defined in this file, so both UAC bases are instantiated here.
template class CChipHal<CHalUAC10>;
template class CChipHal<CHalUAC20>;

void CChipHal10::SetRenderSide(const Uac1ParserClasses* Stereo, const Uac1ParserClasses* SevenOne, ULONG StreamTag) {
  m_StereoClasses = Stereo;
  m_SevenOneClasses = SevenOne;
  m_RenderSideTag = StreamTag;
  // The stereo classes are the parser classes until a stream interface is parsed.
  m_ParserClasses = Stereo;
}

NTSTATUS CChipHal10::UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  if (m_StereoClasses != nullptr) {
    // Chosen again at each stream interface parse, but only when a render side has been set.
    m_ParserClasses = SevenOneRender() ? m_SevenOneClasses : m_StereoClasses;
  }
  return CHalUAC10::UsbParseAudioStream10Interface(Configuration, Interface, Length);
}

// Without a render side, every stream comes from the row's table. With one, a stereo render is a
// plain UAC1 render, and other streams come from the table, each under the render side's tag.
CUSBStream* CChipHal10::NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) {
  PAGED_CODE();
  if (m_StereoClasses == nullptr) {
    return NewChipStream(Render, InterfaceNumber, 0);
  }
  if (Render && !SevenOneRender()) {
    return new (NonPagedPoolNx, m_RenderSideTag) CUSBStream10Render(nullptr, InterfaceNumber);
  }
  return NewChipStream(Render, InterfaceNumber, 0, m_RenderSideTag);
}
