// Port class driver: adapter registration, ports and miniports, descriptors and automation
// tables, power management, registry keys.
#pragma once

#include "drmk.h"
#include "ks.h"
#include "ksmedia.h"
#include "punknown.h"
#include "stdunk.h"
#include "wdm.h"

// This is 64 pointer-sized slots, which comes to 512 bytes with the 8-byte ULONG_PTR asserted in
// ntdef.h.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
// Like RTL_NUMBER_OF, this is only valid on a real array. The automation table macros below use it
// to fill in their counts, so passing them a pointer would produce a wrong count.
#define SIZEOF_ARRAY(a) (sizeof(a) / sizeof((a)[0]))
// PCFILTER_NODE is just another name for KSFILTER_NODE, so descriptors may use either one for the
// same value.
#define PCFILTER_NODE KSFILTER_NODE

// Port and miniport classes, and the layer's interface identifiers.
DEFINE_GUID(CLSID_PortWaveCyclic, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x00, 0x01);
// Identifiers are matched by a full 16-byte comparison, so entries that differ in a single byte,
// as these do, name different classes or interfaces. Changing one byte makes an identifier a new
// one.
DEFINE_GUID(CLSID_PortTopology, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x00, 0x02);
DEFINE_GUID(CLSID_PortWaveRT, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x00, 0x03);
DEFINE_GUID(IID_IPort, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x01);
DEFINE_GUID(IID_IPortTopology, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x02);
DEFINE_GUID(IID_IPortWaveRT, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x03);
DEFINE_GUID(IID_IPortWaveCyclic, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x04);
DEFINE_GUID(IID_IPortWaveRTStream, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x05);
DEFINE_GUID(IID_IPortClsVersion, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x06);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x07);
DEFINE_GUID(IID_IUnregisterPhysicalConnection, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01,
            0x08);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x09);
DEFINE_GUID(IID_IRegistryKey, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x0a);
DEFINE_GUID(IID_IResourceList, 0x4b0c6a10, 0x2f31, 0x4c8e, 0x9a, 0x01, 0x5d, 0x6e, 0x11, 0x30, 0x01, 0x0b);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWaveRT, 0x0F9FC4D6, 0x6061, 0x4F3C, 0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A);
DEFINE_GUID(IID_IMiniportWaveRTStream, 0x000AC9AB, 0xFAAB, 0x4F3D, 0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0);
DEFINE_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128, 0x96F1, 0x423B, 0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C,
            0xA1);
DEFINE_GUID(IID_IMiniportWaveRTInputStream, 0xCD8E756A, 0x5FC7, 0x4624, 0x98, 0x4B, 0x2A, 0xF0, 0x29, 0x25, 0xB9, 0x1F);
DEFINE_GUID(IID_IMiniportWaveRTOutputStream, 0x831FC7BC, 0x6347, 0x44BC, 0xB4, 0x7B, 0xC0, 0xC6, 0x57, 0xB5, 0xBF,
            0x73);
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49,
            0x89);
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);

// ---------------------------------------------------------------------------------------------
// Descriptors and automation tables
struct PCPROPERTY_REQUEST;
struct PCMETHOD_REQUEST;
struct PCEVENT_REQUEST;
typedef PCPROPERTY_REQUEST* PPCPROPERTY_REQUEST;
typedef PCMETHOD_REQUEST* PPCMETHOD_REQUEST;
typedef PCEVENT_REQUEST* PPCEVENT_REQUEST;
// Each handler takes one request structure that carries the target, the node and the table item
// that matched, and returns an NTSTATUS.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST propertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST methodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST eventRequest);

// A property is identified by its Set GUID and Id together, and Flags says which verbs the Handler
// serves. On x64 the item is 24 bytes: a pointer, two ULONGs and a function pointer.
typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
// The item flags are the KS property type bits themselves, so an item's Flags can be masked
// directly with KSPROPERTY_TYPE_GET and the related constants.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;
// Event item flags likewise reuse the KS event type bits.
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

// The two buffers come paired with their byte counts: Instance with InstanceSize and Value with
// ValueSize. A handler must stay within the size given for each buffer.
struct PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;
  PVOID MinorTarget;
  ULONG Node;
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};

struct PCMETHOD_REQUEST {
  PUNKNOWN MajorTarget;
  PVOID MinorTarget;
  ULONG Node;
  const PCMETHOD_ITEM* MethodItem;
  ULONG Verb;
};

// ADD, REMOVE and SUPPORT are the distinct bits 1, 2 and 4, so a verb can be tested with a mask,
// and NONE is zero.
#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4
struct PCEVENT_REQUEST {
  PUNKNOWN MajorTarget;
  PVOID MinorTarget;
  ULONG Node;
  const PCEVENT_ITEM* EventItem;
  PKSEVENT_ENTRY EventEntry;
  ULONG Verb;
  PIRP Irp;
};

// Each list carries its element size as well as its count, so a reader can step through the items
// in strides of that size rather than sizeof the item type. The macros below give an unused list a
// count of zero and a null pointer.
typedef struct {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// Three PCPROPERTY_ITEM entries, for example, yield PropertyItemSize 24 and PropertyCount 3, with
// the method and event lists zeroed. Because the count comes from SIZEOF_ARRAY, properties must be
// an array, not a pointer.
#define DEFINE_PCAUTOMATION_TABLE_PROP(table, properties)                 \
  const PCAUTOMATION_TABLE table = {sizeof((properties)[0]),              \
                                    (ULONG)SIZEOF_ARRAY(properties),      \
                                    (const PCPROPERTY_ITEM*)(properties), \
                                    0,                                    \
                                    0,                                    \
                                    nullptr,                              \
                                    0,                                    \
                                    0,                                    \
                                    nullptr,                              \
                                    0}
// This fills the property and event lists the same way and leaves the method list empty. Both
// arguments must be arrays.
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(table, properties, events)                                              \
  const PCAUTOMATION_TABLE table = {                                                                                 \
      sizeof((properties)[0]), (ULONG)SIZEOF_ARRAY(properties), (const PCPROPERTY_ITEM*)(properties), 0, 0, nullptr, \
      sizeof((events)[0]),     (ULONG)SIZEOF_ARRAY(events),     (const PCEVENT_ITEM*)(events),        0}

// This wraps a whole KSPIN_DESCRIPTOR together with three instance-count fields and a pointer to
// an automation table.
typedef struct {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// Pins and Nodes carry element sizes just as the automation table does. Connections and Categories
// carry only counts, so they are read as plain arrays of ConnectionCount and CategoryCount items.
typedef struct {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// The values after Internal count up from 0, so MaximumInterfaceType is 18, one past ACPIBus, and
// works as an exclusive bound. InterfaceTypeUndefined, at -1, lies outside that range.
typedef enum _INTERFACE_TYPE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa,
  Eisa,
  MicroChannel,
  TurboChannel,
  PCIBus,
  VMEBus,
  NuBus,
  PCMCIABus,
  CBus,
  MPIBus,
  MPSABus,
  ProcessorInternal,
  InternalPowerBus,
  PNPISABus,
  PNPBus,
  Vmcs,
  ACPIBus,
  MaximumInterfaceType
} INTERFACE_TYPE;
// Both enums end in a Maximum value one past the last real entry, 5 in each case.
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;
#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2
// The eight BOOLEAN flags take one byte each right after Version, so BusNumber starts at offset
// 12.
typedef struct _DEVICE_DESCRIPTION {
  ULONG Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  ULONG BusNumber;
  ULONG DmaChannel;
  INTERFACE_TYPE InterfaceType;
  DMA_WIDTH DmaWidth;
  DMA_SPEED DmaSpeed;
  ULONG MaximumLength;
  ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

// ---------------------------------------------------------------------------------------------
// Interfaces
struct IResourceList : public IUnknown {
  virtual ULONG NumberOfEntries() = 0;
};
typedef IResourceList* PRESOURCELIST;

// These values go into the ULONG registryKeyType parameter of NewRegistryKey and PcNewRegistryKey,
// and they run from 0 for GeneralRegistryKey to 4.
typedef enum {
  GeneralRegistryKey,
  DeviceRegistryKey,
  DriverRegistryKey,
  HwProfileRegistryKey,
  DeviceInterfaceRegistryKey
} PORTCLASS_REGISTRY_KEY_TYPE;

// QueryValueKey writes into the caller's buffer of length bytes and reports the size through
// resultLength. NewSubKey returns a further IRegistryKey through its first argument.
struct IRegistryKey : public IUnknown {
  virtual NTSTATUS QueryValueKey(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                                 PVOID information, ULONG length, PULONG resultLength) = 0;
  virtual NTSTATUS SetValueKey(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) = 0;
  virtual NTSTATUS NewSubKey(IRegistryKey** subKey, PUNKNOWN outerUnknown, ACCESS_MASK desiredAccess,
                             PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition) = 0;
  virtual NTSTATUS DeleteKey() = 0;
};
typedef IRegistryKey* PREGISTRYKEY;

// Init receives the miniport and the adapter only as PUNKNOWN, so the port has to query them for
// the specific interfaces it needs.
struct IPort : public IUnknown {
  virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                        PRESOURCELIST resourceList) = 0;
  virtual NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                                     PULONG resultLength) = 0;
  virtual NTSTATUS NewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                                  ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions,
                                  PULONG disposition) = 0;
};
typedef IPort* PPORT;

// These three interfaces add no methods, so everything reachable through them is IPort's; only
// their types tell the port kinds apart.
struct IPortTopology : public IPort {};
typedef IPortTopology* PPORTTOPOLOGY;
struct IPortWaveCyclic : public IPort {};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;
struct IPortWaveRT : public IPort {};
typedef IPortWaveRT* PPORTWAVERT;

// The allocation calls return an MDL that MapAllocatedPages and FreePagesFromMdl then take.
// UnmapAllocatedPages takes both the mapped base address and that same MDL. The index given to
// GetPhysicalPageAddress selects one page of that MDL, from 0 up to GetPhysicalPagesCount minus
// one.
struct IPortWaveRTStream : public IUnknown {
  virtual PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) = 0;
  virtual PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                             SIZE_T totalBytes) = 0;
  virtual PVOID MapAllocatedPages(PMDL memoryDescriptorList, MEMORY_CACHING_TYPE cacheType) = 0;
  virtual void UnmapAllocatedPages(PVOID baseAddress, PMDL memoryDescriptorList) = 0;
  virtual void FreePagesFromMdl(PMDL memoryDescriptorList) = 0;
  virtual ULONG GetPhysicalPagesCount(PMDL memoryDescriptorList) = 0;
  virtual PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL memoryDescriptorList, ULONG index) = 0;
};
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;

struct IPortEvents : public IUnknown {
  virtual void AddEventToEventList(PKSEVENT_ENTRY eventEntry) = 0;
  virtual void GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                                 ULONG nodeId) = 0;
};
typedef IPortEvents* PPORTEVENTS;

struct IPortClsVersion : public IUnknown {
  virtual DWORD GetVersion() = 0;
};
typedef IPortClsVersion* PPORTCLSVERSION;
// kVersionInvalid is -1, and the rest count up from 0 in the order listed, so later entries
// compare greater. GetVersion returns these through a DWORD.
enum {
  kVersionInvalid = -1,
  kVersionWin98,
  kVersionWin98SE,
  kVersionWin2K,
  kVersionWin98SE_QFE2,
  kVersionWin2K_SP2,
  kVersionWinME,
  kVersionWin98SE_QFE3,
  kVersionWinME_QFE1,
  kVersionWinXP,
  kVersionWinXPSP1,
  kVersionWinServer2003,
  kVersionWin2K_UAAQFE,
  kVersionWinXP_UAAQFE,
  kVersionWinServer2003_UAAQFE
};

struct IUnregisterSubdevice : public IUnknown {
  virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) = 0;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

struct IUnregisterPhysicalConnection : public IUnknown {
  virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                                PUNKNOWN toUnknown, ULONG toPin) = 0;
};
typedef IUnregisterPhysicalConnection* PUNREGISTERPHYSICALCONNECTION;

// DataRangeIntersection writes a resulting format into resultantFormat, which holds
// outputBufferLength bytes, and reports the size it used through resultantFormatLength.
struct IMiniport : public IUnknown {
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                         ULONG outputBufferLength, PVOID resultantFormat,
                                         PULONG resultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

// The port's Init is given the miniport, and the miniport's Init is given the port typed as
// PPORTTOPOLOGY, so each side receives a pointer to the other.
struct IMiniportTopology : public IMiniport {
  virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) = 0;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

// SetFormat and SetState configure the stream. AllocateAudioBuffer reports the MDL, the actual
// size, the offset into the first page and the caching type, and FreeAudioBuffer later takes back
// that MDL and a size.
struct IMiniportWaveRTStream : public IUnknown {
  virtual NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) = 0;
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  virtual NTSTATUS GetPosition(PKSAUDIO_POSITION position) = 0;
  virtual NTSTATUS AllocateAudioBuffer(ULONG requestedSize, PMDL* audioBufferMdl, ULONG* actualSize,
                                       ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) = 0;
  virtual void FreeAudioBuffer(PMDL audioBufferMdl, ULONG bufferSize) = 0;
  virtual void GetHWLatency(PKSRTAUDIO_HWLATENCY hwLatency) = 0;
  virtual NTSTATUS GetPositionRegister(PKSRTAUDIO_HWREGISTER positionRegister) = 0;
  virtual NTSTATUS GetClockRegister(PKSRTAUDIO_HWREGISTER clockRegister) = 0;
};
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;

// This inherits every stream method and adds a second allocation pair that takes a notification
// count, plus a register/unregister pair that takes the same KEVENT pointer.
struct IMiniportWaveRTStreamNotification : public IMiniportWaveRTStream {
  virtual NTSTATUS AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* audioBufferMdl,
                                                  ULONG* actualSize, ULONG* offsetFromFirstPage,
                                                  MEMORY_CACHING_TYPE* cacheType) = 0;
  virtual void FreeBufferWithNotification(PMDL audioBufferMdl, ULONG bufferSize) = 0;
  virtual NTSTATUS RegisterNotificationEvent(PKEVENT notificationEvent) = 0;
  virtual NTSTATUS UnregisterNotificationEvent(PKEVENT notificationEvent) = 0;
};
typedef IMiniportWaveRTStreamNotification* PMINIPORTWAVERTSTREAMNOTIFICATION;

// The input and output packet interfaces derive from IUnknown directly rather than from the stream
// interface, so they are reached by querying a stream object, not through inheritance.
struct IMiniportWaveRTInputStream : public IUnknown {
  virtual NTSTATUS GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounterValue,
                                 BOOL* moreData) = 0;
};
typedef IMiniportWaveRTInputStream* PMINIPORTWAVERTINPUTSTREAM;

struct IMiniportWaveRTOutputStream : public IUnknown {
  virtual NTSTATUS SetWritePacket(ULONG packetNumber, DWORD flags, ULONG eosPacketLength) = 0;
  virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* presentationPosition) = 0;
  virtual NTSTATUS GetPacketCount(ULONG* packetCount) = 0;
};
typedef IMiniportWaveRTOutputStream* PMINIPORTWAVERTOUTPUTSTREAM;

// NewStream returns the stream through its first argument and receives the port-side
// IPortWaveRTStream, whose page and MDL calls are available for the stream's buffer. The capture
// flag separates input streams from output streams.
struct IMiniportWaveRT : public IMiniport {
  virtual NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVERT port) = 0;
  virtual NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                             PKSDATAFORMAT dataFormat) = 0;
  virtual NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION deviceDescription) = 0;
};
typedef IMiniportWaveRT* PMINIPORTWAVERT;

struct IMiniportAudioSignalProcessing : public IUnknown {
  virtual NTSTATUS GetModes(ULONG pin, GUID* signalProcessingMode, ULONG* numSignalProcessingModes) = 0;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

struct IDrmAudioStream : public IUnknown {
  virtual NTSTATUS SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) = 0;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

// The adapter-level power calls take a POWER_STATE and either return nothing or return an NTSTATUS
// for the query forms.
struct IAdapterPowerManagement : public IUnknown {
  virtual void PowerChangeState(POWER_STATE newState) = 0;
  virtual NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) = 0;
  virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES powerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

struct IPowerNotify : public IUnknown {
  virtual void PowerChangeNotify(POWER_STATE powerState) = 0;
};
typedef IPowerNotify* PPOWERNOTIFY;

// ---------------------------------------------------------------------------------------------
// Functions
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// The driver hands its AddDevice routine to PcInitializeAdapterDriver. PcAddAdapterDevice then
// takes the start callback, of type PCPFNSTARTDEVICE, along with an object limit and an extension
// size.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
// classId selects the port kind, for example one of the CLSID_Port values defined above, and the
// new port comes back through outPort.
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT deviceObject);
// Both calls take the device object and the IRP. PcCompleteIrp also takes the NTSTATUS to complete
// the IRP with.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS status);
NTSTATUS PcGetDeviceProperty(PVOID deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength);
NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT* physicalDeviceObject);
ULONGLONG PcGetTimeInterval(ULONGLONG since);
// This takes the same key type, access, attributes and disposition parameters as
// IPort::NewRegistryKey, plus the device object and subdevice passed as untyped pointers.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                          ACCESS_MASK desiredAccess, PVOID deviceObject, PVOID subDevice,
                          POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition);
NTSTATUS PcForwardContentToDeviceObject(ULONG contentId, PVOID reserved, PCDRMFORWARD drmForward);
NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT deviceObject, DEVICE_POWER_STATE requestedNewState);
