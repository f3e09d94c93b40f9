// One record per streaming alternate setting, filled once while the descriptors are parsed
// (UAC1, UAC2 and the chip parsers alike); streams open, pace and select from these records
// and never walk the configuration descriptor again.
#pragma once

#include <wdm.h>

#include "descriptors/UsbDescriptorWalker.h"

constexpr ULONG kMaxSettingRates = 255;  // a discrete rate count is one byte

struct StreamSettingRecord {
  LIST_ENTRY Links;
  // bInterfaceNumber and bAlternateSetting of the standard interface descriptor: what a
  // select-interface request names.
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  // bNumEndpoints as the interface declares it: the select request is sized for this many
  // pipes and the pipes the bus reports are cut to it.
  UCHAR EndpointCount;
  // wFormatTag of the class-specific general descriptor and bFormatType of the setting's first
  // format type descriptor; both 0 for a setting without them (the zero-bandwidth one).
  USHORT FormatTag;
  UCHAR FormatType;
  // bNrChannels, bSubframeSize and bBitResolution of that format type descriptor, as the
  // device declares them (the published format records are the ones a client may use).
  UCHAR Channels;
  UCHAR SubframeBytes;
  UCHAR BitResolution;
  // The setting declares the PCM8 format (UAC1 wFormatTag 2, UAC2 bmFormats bit 1 alone): its
  // one-byte samples are unsigned on the wire, offset by 0x80. Every other one-byte Type I PCM
  // sample is signed.
  BOOLEAN UnsignedBytes;
  // The sample rates that descriptor declares, in publication order (a continuous range as the
  // standard rates inside it); RateCount 0 when it declares none the driver can use.
  ULONG RateCount;
  ULONG Rates[kMaxSettingRates];
  // The data endpoint, chosen by direction among the isochronous endpoints of data or
  // implicit-feedback-data usage that no other endpoint names as its synch endpoint and whose
  // number is not 0: the first OUT one (a render setting), else the first IN one (a capture
  // setting). HasDataEndpoint is FALSE when the setting has none; then the other data fields are 0.
  BOOLEAN HasDataEndpoint;
  UCHAR DataEndpoint;
  // The data endpoint's wMaxPacketSize (its size bits, 0 to 2047) and bInterval as declared;
  // bInterval paces a high-speed stream, 1 to 4 being the ones it can pace.
  USHORT DataMaxPacket;
  UCHAR DataInterval;
  // The transactions a high-speed data endpoint makes each microframe it is served: wMaxPacketSize
  // bits 11-12 and one (1 to 3; the reserved value counts as 1).
  UCHAR DataTransactions;
  // The data endpoint's synchronization type, bmAttributes bits 2-3: 0 none, 1 asynchronous,
  // 2 adaptive, 3 synchronous.
  UCHAR SyncType;
  // The explicit feedback endpoint of an OUT data endpoint, one of the setting's IN isochronous
  // endpoints: the one whose usage bits say feedback, else the one the data endpoint's bSynchAddress
  // names (the UAC1 form), else the first of data usage (UAC1 endpoints carry no usage bits); 0 when
  // there is none: its setting streams unpaced.
  UCHAR FeedbackEndpoint;
  // The UAC1 class-specific data endpoint declares the sampling-frequency control: only then
  // is the endpoint told the rate (a fixed-rate device stalls the request).
  BOOLEAN SampleRateControl;
  // wMaxPacketSize (size bits) of the setting's first endpoint of any kind, 0 when it declares
  // none: a UAC1 capture stream sizes its packets by it.
  USHORT FirstEndpointMaxPacket;
};

// The most bytes the setting's data endpoint carries in one service interval: its size bits, at
// high speed times its transactions; 0 without a data endpoint.
ULONG StreamSettingPacketBytes(const StreamSettingRecord& Setting, BOOLEAN HighSpeed);

// Whether the setting (null for none) has a data endpoint of the stream's direction: IN for a
// capture stream, OUT for a render one.
BOOLEAN StreamSettingHasDataEndpoint(const StreamSettingRecord* Setting, BOOLEAN Capture);

// Whether the setting carries one-byte PCM samples signed on the wire, where a client's 8-bit PCM
// is unsigned (offset by 0x80); false for null.
BOOLEAN StreamSettingHasSignedBytes(const StreamSettingRecord* Setting);

// The packets of one 1 ms frame a stream moves on the setting's data endpoint: 1 at full speed, where
// the endpoint is served every frame; at high speed 8, 4, 2 or 1 for bInterval 1 to 4, and 0 for any
// other: an endpoint served less often than once a frame (or never, bInterval 0) is not paced, and a
// setting of it offers no format.
ULONG StreamSettingPacketsPerFrame(const StreamSettingRecord& Setting, BOOLEAN HighSpeed);

// The sample kinds the two classes' format descriptions (a UAC1 wFormatTag, UAC2 bmFormats) name.
enum class StreamSampleKind : UCHAR { None, Pcm, IeeeFloat, Iec61937, DeviceFormat };

// The bmFormats bits a setting declares its samples with; a UAC1 wFormatTag stands for one of them.
// Type I: PCM, PCM8, IEEE float, the device's own data (raw, or the vendor bit 15). Type III: the
// IEC 61937 encodings a client may send, AC-3 (the PCM bit) and WMA.
constexpr ULONG kStreamFormatPcm = 1u << 0;
constexpr ULONG kStreamFormatPcm8 = 1u << 1;
constexpr ULONG kStreamFormatIeeeFloat = 1u << 2;
constexpr ULONG kStreamFormatDevice = 1u << 15;
constexpr ULONG kStreamFormatRaw = 1u << 31;
constexpr ULONG kStreamFormatIec61937Ac3 = 1u << 0;
constexpr ULONG kStreamFormatIec61937Wma = 1u << 12;

// The bit a UAC1 wFormatTag stands for: type I tags 1 to 3 (PCM, PCM8, IEEE float), type III tag
// 0x2001 (IEC 61937 AC-3); 0 for any other tag, undefined ones included.
ULONG StreamFormatBitsOfTag(UCHAR FormatType, USHORT FormatTag);

// The one sample kind of both classes, from what a setting declares: PCM (any subslot), PCM8 in
// its one-byte subslot, IEEE float in a 4-byte subslot of 32 bits, the device's own data, or
// IEC 61937 frames of an encoding a client may send; None for anything else. PCM wins over the
// rest a setting also lists: one setting carries one kind of sample.
StreamSampleKind StreamSampleKindOf(UCHAR FormatType, ULONG Formats, ULONG SubslotBytes, ULONG BitResolution);

// The one format check of both classes, before any record is published: a type I format of PCM,
// IEEE float or the device's own data, or a type III one of IEC 61937 frames; 1 to 8 channels; a
// subslot of 1 to 4 bytes; a resolution of 1 to 8 x subslot bits.
BOOLEAN StreamFormatIsCarried(UCHAR FormatType, StreamSampleKind Kind, ULONG Channels, ULONG SubslotBytes,
                              ULONG BitResolution);

// Reads a setting's standard part: the interface descriptor's numbers and the first bNumEndpoints
// endpoints that follow it, up to the next interface descriptor (or a descriptor the walker refuses). Interface
// is a validated view of at least 9 bytes; Following holds the bytes after it.
void UsbReadStreamSetting(const UsbDescriptorView& Interface, const UCHAR* Following, ULONG FollowingLength,
                          StreamSettingRecord* Record);

// One bit of a 32-bit set for each endpoint address an interface can hold: number and direction.
ULONG StreamEndpointBit(UCHAR Address);

// The endpoints the setting opens pipes on, its data and feedback ones, as StreamEndpointBit sets them.
ULONG StreamSettingEndpointMask(const StreamSettingRecord& Setting);

class StreamSettingList;

// A record for a streaming alternate setting a parse walk has just passed (Walker stands after
// its interface descriptor); *Current is the setting the descriptors that follow belong to, null
// for an interface of another class.
NTSTATUS UsbAddStreamSetting(const UsbDescriptorView& Interface, const UsbDescriptorWalker& Walker,
                             StreamSettingList* Settings, StreamSettingRecord** Current);

// The settings of one streaming interface in descriptor order. Records are paged pool.
class StreamSettingList {
 public:
  StreamSettingList() { InitializeListHead(&m_Head); }
  ~StreamSettingList() { Free(); }
  StreamSettingList(const StreamSettingList&) = delete;
  StreamSettingList& operator=(const StreamSettingList&) = delete;

  // A zeroed record at the tail; null without memory.
  StreamSettingRecord* Append();
  // The first record of that alternate setting; null when the interface does not declare it.
  const StreamSettingRecord* Find(ULONG AlternateSetting) const;
  // The endpoints the records open pipes on (StreamSettingEndpointMask).
  ULONG EndpointMask() const;
  // Moves every record of Other to the tail of this list.
  void TakeFrom(StreamSettingList* Other);
  void Free();

 private:
  LIST_ENTRY m_Head;
};
