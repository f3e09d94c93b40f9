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

void ReadDataEndpoint(const UsbDescriptorView& endpoint, StreamSettingRecord* record, UCHAR* synchAddress) {
  const UCHAR attributes = endpoint.U8(3);
  record->HasDataEndpoint = TRUE;
  record->DataEndpoint = endpoint.U8(2);
  record->DataMaxPacket = USHORT(endpoint.U16(4) & kMaxPacketSizeMask);
  record->DataInterval = endpoint.U8(6);
  const UCHAR transactions = UCHAR(((endpoint.U16(4) >> kExtraTransactionsShift) & 0x03) + 1);
  record->DataTransactions = transactions <= kMostTransactions ? transactions : 1;
  record->SyncType = UCHAR((attributes >> 2) & 0x03);
  *synchAddress = endpoint.Length >= kAudioEndpointLength ? endpoint.U8(8) : 0;
}

bool IsIn(UCHAR address) { return (address & kEndpointDirectionIn) != 0; }

// The endpoints that may pace an OUT data endpoint, in the order they are believed.
struct FeedbackCandidates {
  UCHAR ByUsage = 0;
  UCHAR BySynchAddress = 0;
  UCHAR ByDirection = 0;
};

// The first candidate of the direction feedback travels in, beside an OUT data endpoint only.
UCHAR ChooseFeedback(const StreamSettingRecord& record, const FeedbackCandidates& candidates) {
  if (!record.HasDataEndpoint || IsIn(record.DataEndpoint)) {
    return 0;
  }
  const UCHAR inOrder[] = {candidates.ByUsage, candidates.BySynchAddress, candidates.ByDirection};
  for (const UCHAR address : inOrder) {
    if (address != 0 && IsIn(address)) {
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
  UsbDescriptorWalker walker(Following, FollowingLength);
  UsbDescriptorView view;
  BOOLEAN firstSeen = FALSE;
  BOOLEAN afterData = FALSE;
  FeedbackCandidates feedback;
  ULONG undeclared = Record->EndpointCount;  // endpoints past the declared count belong to no setting
  while (NT_SUCCESS(walker.Next(&view)) && view.Type() != kUsbInterfaceDescriptor) {
    if (afterData && view.Type() == kCsEndpoint && view.Length >= kClassEndpointLength &&
        view.Subtype() == kEndpointGeneral) {
      Record->SampleRateControl = (view.U8(3) & kSamplingFrequencyControl) != 0;
      afterData = FALSE;
      continue;
    }
    if (view.Type() != kUsbEndpointDescriptor) {
      continue;
    }
    afterData = FALSE;
    if (undeclared == 0) {
      break;
    }
    --undeclared;
    if (view.Length < kEndpointLength) {
      continue;
    }
    if (!firstSeen) {
      Record->FirstEndpointMaxPacket = USHORT(view.U16(4) & kMaxPacketSizeMask);
      firstSeen = TRUE;
    }
    const UCHAR attributes = view.U8(3);
    if ((attributes & kTransferTypeMask) != kTransferIsochronous) {
      continue;
    }
    const UCHAR address = view.U8(2);
    if (IsDataUsage(attributes) && !Record->HasDataEndpoint) {
      ReadDataEndpoint(view, Record, &feedback.BySynchAddress);
      afterData = TRUE;
    } else if (Usage(attributes) == kUsageFeedback && IsIn(address) && feedback.ByUsage == 0) {
      feedback.ByUsage = address;
    } else if (Usage(attributes) == kUsageData && IsIn(address) && feedback.ByDirection == 0) {
      feedback.ByDirection = address;
    }
  }
  Record->FeedbackEndpoint = ChooseFeedback(*Record, feedback);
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

ULONG StreamSettingList::DataEndpointMask() const {
  ULONG mask = 0;
  for (const LIST_ENTRY* entry = m_Head.Flink; entry != &m_Head; entry = entry->Flink) {
    const StreamSettingRecord* record = CONTAINING_RECORD(entry, StreamSettingRecord, Links);
    mask |= record->HasDataEndpoint ? StreamEndpointBit(record->DataEndpoint) : 0;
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
