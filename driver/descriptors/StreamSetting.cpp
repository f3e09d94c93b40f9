// Streaming alternate-setting records. Filled and read at PASSIVE_LEVEL (parse, open, select).
#include "descriptors/StreamSetting.h"

#include "common/PoolHelpers.h"
#include "common/PoolTag.h"
#include "descriptors/Uac1Descriptors.h"

namespace {

constexpr ULONG kEndpointLength = 7;
constexpr ULONG kAudioEndpointLength = 9;  // the UAC1 form with bRefresh and bSynchAddress
constexpr UCHAR kTransferTypeMask = 0x03;
constexpr UCHAR kTransferIsochronous = 0x01;
constexpr USHORT kMaxPacketSizeMask = 0x07FF;
constexpr ULONG kExtraTransactionsShift = 11;
constexpr UCHAR kMostTransactions = 3;
constexpr UCHAR kEndpointDirectionIn = 0x80;
constexpr ULONG kClassEndpointLength = 7;  // EP_GENERAL: bmAttributes, bLockDelayUnits, wLockDelay
constexpr UCHAR kEndpointGeneral = 1;
constexpr UCHAR kSamplingFrequencyControl = 0x01;
constexpr ULONG kMicroframesPerFrame = 8;
constexpr UCHAR kLongestPacedInterval = 4;  // 2^(4-1) microframes: once a frame
constexpr ULONG kMaxChannels = 8;
constexpr ULONG kMaxSubslotBytes = 4;

UCHAR Usage(UCHAR attributes) { return UCHAR((attributes >> 4) & 0x03); }
constexpr UCHAR kUsageData = 0;
constexpr UCHAR kUsageFeedback = 1;
constexpr UCHAR kUsageImplicitFeedbackData = 2;  // carries audio, and the device paces by it

bool IsDataUsage(UCHAR attributes) {
  return Usage(attributes) == kUsageData || Usage(attributes) == kUsageImplicitFeedbackData;
}

bool IsIn(UCHAR address) { return (address & kEndpointDirectionIn) != 0; }

// Endpoint 0 is the control pipe whatever a descriptor says.
bool IsStreamingAddress(UCHAR address) { return (address & 0x0F) != 0; }

// The setting's first bNumEndpoints endpoint descriptors in order (a short one counts and is
// passed over), each with the class-specific general descriptor that follows it before the next
// endpoint; the walk stops at the next interface or a descriptor the walker refuses.
class DeclaredEndpointWalk {
 public:
  DeclaredEndpointWalk(const UCHAR* Following, ULONG Length, ULONG Declared)
      : m_Walker(Following, Length), m_Undeclared(Declared) {}

  bool Next(UsbDescriptorView* Endpoint, UsbDescriptorView* General) {
    while (m_Undeclared != 0 && NextEndpoint(Endpoint)) {
      --m_Undeclared;
      if (Endpoint->Length >= kEndpointLength) {
        *General = FollowingGeneral();
        return true;
      }
    }
    return false;
  }

 private:
  bool NextEndpoint(UsbDescriptorView* View) {
    while (NT_SUCCESS(m_Walker.Next(View)) && View->Type() != kUsbInterfaceDescriptor) {
      if (View->Type() == kUsbEndpointDescriptor) {
        return true;
      }
    }
    return false;
  }

  UsbDescriptorView FollowingGeneral() const {
    UsbDescriptorWalker ahead = m_Walker;
    UsbDescriptorView view;
    while (NT_SUCCESS(ahead.Next(&view)) && view.Type() != kUsbInterfaceDescriptor &&
           view.Type() != kUsbEndpointDescriptor) {
      if (view.Type() == kCsEndpoint && view.Length >= kClassEndpointLength && view.Subtype() == kEndpointGeneral) {
        return view;
      }
    }
    return UsbDescriptorView{nullptr, 0};
  }

  UsbDescriptorWalker m_Walker;
  ULONG m_Undeclared;
};

bool IsIsochronous(const UsbDescriptorView& endpoint) {
  return (endpoint.U8(3) & kTransferTypeMask) == kTransferIsochronous && IsStreamingAddress(endpoint.U8(2));
}

// The endpoint a UAC1 data endpoint names as the one that carries its synchronisation; 0 for none.
UCHAR SynchAddress(const UsbDescriptorView& endpoint) {
  return endpoint.Length >= kAudioEndpointLength ? endpoint.U8(8) : 0;
}

// The endpoints of one setting the pipes are chosen from.
struct SettingEndpoints {
  UsbDescriptorView FirstOutData{nullptr, 0};
  UsbDescriptorView FirstOutGeneral{nullptr, 0};
  UsbDescriptorView FirstInData{nullptr, 0};
  UsbDescriptorView FirstInGeneral{nullptr, 0};
  ULONG NamedSynch = 0;       // StreamEndpointBit of every address an isochronous endpoint names as its synch one
  ULONG In = 0;               // every IN isochronous endpoint
  USHORT FirstMaxPacket = 0;  // of the first declared endpoint of any kind
  UCHAR FeedbackByUsage = 0;
  UCHAR InByDirection = 0;  // UAC1 endpoints carry no usage bits: an IN one beside OUT data paces it
};

ULONG NamedSynchEndpoints(const UCHAR* Following, ULONG Length, ULONG Declared) {
  DeclaredEndpointWalk walk(Following, Length, Declared);
  UsbDescriptorView endpoint;
  UsbDescriptorView general;
  ULONG named = 0;
  while (walk.Next(&endpoint, &general)) {
    const UCHAR synch = SynchAddress(endpoint);
    const bool other = IsStreamingAddress(synch) && synch != endpoint.U8(2);
    named |= IsIsochronous(endpoint) && other ? StreamEndpointBit(synch) : 0;
  }
  return named;
}

// Sorts the declared isochronous endpoints. An endpoint another one names as its synch endpoint
// carries no audio, whatever its usage bits say (UAC1 synch endpoints have none).
SettingEndpoints SortEndpoints(const UCHAR* Following, ULONG Length, ULONG Declared) {
  SettingEndpoints sorted;
  sorted.NamedSynch = NamedSynchEndpoints(Following, Length, Declared);
  DeclaredEndpointWalk walk(Following, Length, Declared);
  UsbDescriptorView endpoint;
  UsbDescriptorView general;
  for (bool first = true; walk.Next(&endpoint, &general); first = false) {
    sorted.FirstMaxPacket = first ? USHORT(endpoint.U16(4) & kMaxPacketSizeMask) : sorted.FirstMaxPacket;
    if (!IsIsochronous(endpoint)) {
      continue;
    }
    const UCHAR address = endpoint.U8(2);
    const UCHAR attributes = endpoint.U8(3);
    const bool in = IsIn(address);
    sorted.In |= in ? StreamEndpointBit(address) : 0;
    if (in && Usage(attributes) == kUsageFeedback && sorted.FeedbackByUsage == 0) {
      sorted.FeedbackByUsage = address;
    }
    if (in && Usage(attributes) == kUsageData && sorted.InByDirection == 0) {
      sorted.InByDirection = address;
    }
    UsbDescriptorView* data = in ? &sorted.FirstInData : &sorted.FirstOutData;
    if (IsDataUsage(attributes) && (sorted.NamedSynch & StreamEndpointBit(address)) == 0 && data->Length == 0) {
      *data = endpoint;
      (in ? sorted.FirstInGeneral : sorted.FirstOutGeneral) = general;
    }
  }
  return sorted;
}

void ReadDataEndpoint(const UsbDescriptorView& endpoint, const UsbDescriptorView& general,
                      StreamSettingRecord* record) {
  record->HasDataEndpoint = TRUE;
  record->DataEndpoint = endpoint.U8(2);
  record->DataMaxPacket = USHORT(endpoint.U16(4) & kMaxPacketSizeMask);
  record->DataInterval = endpoint.U8(6);
  const UCHAR transactions = UCHAR(((endpoint.U16(4) >> kExtraTransactionsShift) & 0x03) + 1);
  record->DataTransactions = transactions <= kMostTransactions ? transactions : 1;
  record->SyncType = UCHAR((endpoint.U8(3) >> 2) & 0x03);
  record->SampleRateControl = general.Length != 0 && (general.U8(3) & kSamplingFrequencyControl) != 0;
}

// The IN endpoint of the setting that paces its OUT data endpoint: of feedback usage, else the
// one the data endpoint names, else an IN one of data usage beside it; 0 when the setting has none.
UCHAR ChooseFeedback(const SettingEndpoints& sorted) {
  const UCHAR named = SynchAddress(sorted.FirstOutData);
  const bool namedIsListed = IsStreamingAddress(named) && (sorted.In & StreamEndpointBit(named)) != 0;
  const UCHAR inOrder[] = {sorted.FeedbackByUsage, namedIsListed ? named : UCHAR(0), sorted.InByDirection};
  for (const UCHAR address : inOrder) {
    if (address != 0) {
      return address;
    }
  }
  return 0;
}

}  // namespace

ULONG StreamSettingPacketBytes(const StreamSettingRecord& Setting, BOOLEAN HighSpeed) {
  if (!Setting.HasDataEndpoint) {
    return 0;
  }
  return HighSpeed ? ULONG(Setting.DataMaxPacket) * Setting.DataTransactions : Setting.DataMaxPacket;
}

BOOLEAN StreamSettingHasDataEndpoint(const StreamSettingRecord* Setting, BOOLEAN Capture) {
  return Setting != nullptr && Setting->HasDataEndpoint && IsIn(Setting->DataEndpoint) == (Capture != FALSE);
}

ULONG StreamSettingPacketsPerFrame(const StreamSettingRecord& Setting, BOOLEAN HighSpeed) {
  if (!HighSpeed) {
    return 1;
  }
  if (Setting.DataInterval < 1 || Setting.DataInterval > kLongestPacedInterval) {
    return 0;
  }
  return kMicroframesPerFrame >> (Setting.DataInterval - 1);
}

BOOLEAN StreamFormatIsCarried(UCHAR FormatType, StreamSampleKind Kind, ULONG Channels, ULONG SubslotBytes,
                              ULONG BitResolution) {
  const bool typeI =
      FormatType == kUac1FormatTypeI &&
      (Kind == StreamSampleKind::Pcm || Kind == StreamSampleKind::IeeeFloat || Kind == StreamSampleKind::DeviceFormat);
  const bool typeIII = FormatType == kUac1FormatTypeIII && Kind == StreamSampleKind::Iec61937;
  return (typeI || typeIII) && Channels >= 1 && Channels <= kMaxChannels && SubslotBytes >= 1 &&
         SubslotBytes <= kMaxSubslotBytes && BitResolution >= 1 && BitResolution <= SubslotBytes * 8;
}

ULONG StreamFormatBitsOfTag(UCHAR FormatType, USHORT FormatTag) {
  constexpr USHORT kTagPcm = 0x0001;
  constexpr USHORT kTagIeeeFloat = 0x0003;
  constexpr USHORT kTagIec61937Ac3 = 0x2001;
  if (FormatType == kUac1FormatTypeI && FormatTag >= kTagPcm && FormatTag <= kTagIeeeFloat) {
    return 1u << (FormatTag - kTagPcm);  // the bits follow the tags' order
  }
  return FormatType == kUac1FormatTypeIII && FormatTag == kTagIec61937Ac3 ? kStreamFormatIec61937Ac3 : 0;
}

StreamSampleKind StreamSampleKindOf(UCHAR FormatType, ULONG Formats, ULONG SubslotBytes, ULONG BitResolution) {
  constexpr ULONG kFloatBytes = 4;
  constexpr ULONG kFloatBits = 32;
  if (FormatType == kUac1FormatTypeIII) {
    return (Formats & (kStreamFormatIec61937Ac3 | kStreamFormatIec61937Wma)) != 0 ? StreamSampleKind::Iec61937
                                                                                  : StreamSampleKind::None;
  }
  if (FormatType != kUac1FormatTypeI) {
    return StreamSampleKind::None;
  }
  if ((Formats & kStreamFormatPcm) != 0 || ((Formats & kStreamFormatPcm8) != 0 && SubslotBytes == 1)) {
    return StreamSampleKind::Pcm;
  }
  if ((Formats & kStreamFormatIeeeFloat) != 0 && SubslotBytes == kFloatBytes && BitResolution == kFloatBits) {
    return StreamSampleKind::IeeeFloat;
  }
  return (Formats & (kStreamFormatRaw | kStreamFormatDevice)) != 0 ? StreamSampleKind::DeviceFormat
                                                                   : StreamSampleKind::None;
}

BOOLEAN StreamSettingHasSignedBytes(const StreamSettingRecord* Setting) {
  // Format type I is the one of PCM samples in both classes.
  return Setting != nullptr && Setting->FormatType == kUac1FormatTypeI && Setting->SubframeBytes == 1 &&
         !Setting->UnsignedBytes;
}

void UsbReadStreamSetting(const UsbDescriptorView& Interface, const UCHAR* Following, ULONG FollowingLength,
                          StreamSettingRecord* Record) {
  Record->InterfaceNumber = Interface.U8(2);
  Record->AlternateSetting = Interface.U8(3);
  Record->EndpointCount = Interface.U8(4);
  // Pipes go by direction: a setting with OUT data renders, its IN endpoint pacing it; a capture
  // setting carries its audio on its IN one.
  const SettingEndpoints sorted = SortEndpoints(Following, FollowingLength, Record->EndpointCount);
  Record->FirstEndpointMaxPacket = sorted.FirstMaxPacket;
  if (sorted.FirstOutData.Length != 0) {
    ReadDataEndpoint(sorted.FirstOutData, sorted.FirstOutGeneral, Record);
    Record->FeedbackEndpoint = ChooseFeedback(sorted);
  } else if (sorted.FirstInData.Length != 0) {
    ReadDataEndpoint(sorted.FirstInData, sorted.FirstInGeneral, Record);
  }
}

StreamSettingRecord* StreamSettingList::Append() {
  auto* record =
      static_cast<StreamSettingRecord*>(AllocateZeroedPool(sizeof(StreamSettingRecord), PagedPool, kTagUsbs));
  if (record != nullptr) {
    InsertTailList(&m_Head, &record->Links);
  }
  return record;
}

const StreamSettingRecord* StreamSettingList::Find(ULONG AlternateSetting) const {
  for (const LIST_ENTRY* entry = m_Head.Flink; entry != &m_Head; entry = entry->Flink) {
    const StreamSettingRecord* record = CONTAINING_RECORD(entry, StreamSettingRecord, Links);
    if (record->AlternateSetting == AlternateSetting) {
      return record;
    }
  }
  return nullptr;
}

ULONG StreamEndpointBit(UCHAR Address) {
  constexpr UCHAR kEndpointNumberMask = 0x0F;
  constexpr ULONG kInEndpointsShift = 16;
  return 1u << ((Address & kEndpointNumberMask) + (IsIn(Address) ? kInEndpointsShift : 0));
}

ULONG StreamSettingEndpointMask(const StreamSettingRecord& Setting) {
  const ULONG data = Setting.HasDataEndpoint ? StreamEndpointBit(Setting.DataEndpoint) : 0;
  return data | (Setting.FeedbackEndpoint != 0 ? StreamEndpointBit(Setting.FeedbackEndpoint) : 0);
}

ULONG StreamSettingList::EndpointMask() const {
  ULONG mask = 0;
  for (const LIST_ENTRY* entry = m_Head.Flink; entry != &m_Head; entry = entry->Flink) {
    mask |= StreamSettingEndpointMask(*CONTAINING_RECORD(entry, StreamSettingRecord, Links));
  }
  return mask;
}

void StreamSettingList::TakeFrom(StreamSettingList* Other) {
  while (!IsListEmpty(&Other->m_Head)) {
    InsertTailList(&m_Head, RemoveHeadList(&Other->m_Head));
  }
}

void StreamSettingList::Free() {
  while (!IsListEmpty(&m_Head)) {
    FreeTaggedPool(CONTAINING_RECORD(RemoveHeadList(&m_Head), StreamSettingRecord, Links));
  }
}

NTSTATUS UsbAddStreamSetting(const UsbDescriptorView& Interface, const UsbDescriptorWalker& Walker,
                             StreamSettingList* Settings, StreamSettingRecord** Current) {
  *Current = nullptr;
  if (!UsbIsAudioInterface(Interface, kAudioSubclassStreaming)) {
    return STATUS_SUCCESS;
  }
  StreamSettingRecord* record = Settings->Append();
  if (record == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbReadStreamSetting(Interface, Interface.Bytes + Interface.Length, Walker.Remaining(), record);
  *Current = record;
  return STATUS_SUCCESS;
}
