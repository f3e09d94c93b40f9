// CHalUAC10: the HAL of USB Audio Class 1 devices and the base of the UAC1 chip HALs. Its
// probe fills the device-information record from the chip identification string and lets the
// UAC1 parsers build the units and stream engines; while started, a status thread reads the
// Audio Control interface's interrupt endpoint and refreshes the units it names.
// Levels: the interrupt completion runs at DISPATCH_LEVEL and only signals; everything else,
// the status thread included, runs at PASSIVE_LEVEL.
#pragma once

#include <usbdlib.h>
#include <usbioctl.h>

#include "hal/AudioHal.h"
#include "uac1/Uac1ParserClasses.h"
#include "descriptors/StreamSetting.h"
#include "descriptors/UsbDescriptorWalker.h"
#include "hal/UsbHalInterface.h"
#include "units/UsbUnit.h"

// The USB device interface behind a HAL (with a reference), or null.
UsbDeviceInterface* HalQueryUsb(IUnknown* Unknown);
// The walked length of the configuration descriptor the USB device holds; 0 without one.
ULONG HalConfigurationLength(UsbDeviceInterface* Usb, const UCHAR** Configuration);

NTSTATUS CreateHalUAC10(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);

// A new HAL of class Hal from Tag's pool, handed out as its non-delegating identity with one
// reference.
template <class Hal>
NTSTATUS CreateClassHal(PUNKNOWN* Unknown, ULONG Tag, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId) {
  PAGED_CODE();
  if (Unknown == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Unknown = nullptr;
  auto* hal = new (NonPagedPoolNx, Tag) Hal(OuterUnknown, VendorId, ProductId);
  if (hal == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *Unknown = hal->NonDelegatingIdentity();
  hal->NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

// Where a class's Audio Control descriptor of one subtype keeps what the graph check reads: the
// entity's kind, its source ids (none when SourcesAt is 0; CountAt 0: one id), the fewest
// sources its kind may have and its clock links (Clocks ids from ClocksAt). The id is always at
// byte 3. A clock entity's sources are the clock entities it takes its clock from.
enum : ULONG { kUnitGraphAudioEntity, kUnitGraphOutputTerminal, kUnitGraphClockEntity };
struct UnitGraphLayout {
  UCHAR Subtype;
  ULONG Kind;
  UCHAR SourcesAt;
  UCHAR CountAt;
  ULONG MinSources;
  UCHAR ClocksAt = 0;
  UCHAR Clocks = 0;
};
struct UnitGraphLayouts {
  const UnitGraphLayout* Rows;
  ULONG Count;
};

class CHalUAC10 : public UsbHalInterface, public CAudioHal {
 public:
  DECLARE_STD_UNKNOWN();
  CHalUAC10(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);
  ~CHalUAC10() override;

  // UsbHalInterface
  NTSTATUS NeedReenumStreamEngineType() override;
  NTSTATUS GetHalCallbackObject(PCALLBACK_OBJECT* CallbackObject) override;
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;
  NTSTATUS UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) override;
  NTSTATUS BuildUnitGraph(CUSBStream* Stream, ULONG TerminalId, ULONG LinkId) override;
  NTSTATUS InsertWaveFormatToStream(CUSBStream* Stream, const UCHAR* FormatType, USHORT FormatTag,
                                    UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template) override;
  NTSTATUS InitChipRegisters(ULONG Value) override;
  NTSTATUS CreateTopologyUnits(CUSBStream* Stream) override;

  // AudioHalInterface
  NTSTATUS GetDeviceInfo(ULONG EngineIndex, HalDeviceInfo* Info) override;
  NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice,
                PDEVICE_OBJECT PhysicalDevice) override;
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS ProbHW() override;
  NTSTATUS InitDefaultJackDescriptions() override;
  NTSTATUS GetTerminalDeviceInfo(ULONG Direction, ULONG TerminalTypeIndex, HalDeviceInfo* Info) override;

  // IAdapterPowerManagement
  void PowerChangeState(POWER_STATE NewState) override;

  // The descriptor units the parsers create.
  NTSTATUS InsertUsbUnit(CUSBUnit* Unit);
  NTSTATUS GetUsbUnitById(ULONG Id, CUSBUnit** Unit);
  // A status change of descriptor unit UnitId: refresh its topology units and tell listeners.
  NTSTATUS NotifyHalListeners(ULONG UnitId);

  // The HAL's own identity as an IUnknown, for the aggregating adapter object to keep.
  PUNKNOWN NonDelegatingIdentity() { return &m_Identity; }

  USHORT GetVendorId() const { return m_VendorId; }
  USHORT GetProductId() const { return m_ProductId; }

 protected:
  // The UAC2 HAL: its own unit tag.
  CHalUAC10(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, ULONG UnitTag);
  // IID_UsbHalInterface answered with UsbHal (the class's own view of it), else the base's answer.
  NTSTATUS QueryHalInterface(REFIID Iid, PVOID* Object, PVOID UsbHal);

  NTSTATUS ProbeChipString(UsbDeviceInterface* Usb);
  NTSTATUS ParseDescriptors(UsbDeviceInterface* Usb);
  // The probe's parsing: the Audio Control interface, then the Audio Streaming interfaces
  // from the first one on; a failing control interface ends it.
  template <class ControlParser, class StreamParser>
  NTSTATUS ParseAudioInterfaces(UsbDeviceInterface* Usb, ControlParser ParseControl, StreamParser ParseStreams) {
    const UCHAR* configuration = nullptr;
    const ULONG length = HalConfigurationLength(Usb, &configuration);
    if (configuration == nullptr || length == 0) {
      return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* control = UsbFindAudioInterface(configuration, length, kAudioSubclassControl);
    if (control != nullptr) {
      m_ControlInterfaceNumber = control[2];
      const NTSTATUS status = ParseControl(control, ULONG(configuration + length - control));
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
    const UCHAR* streaming = UsbFindAudioInterface(configuration, length, kAudioSubclassStreaming);
    if (streaming == nullptr) {
      return STATUS_SUCCESS;
    }
    return ParseStreams(configuration, streaming, ULONG(configuration + length - streaming));
  }
  NTSTATUS SelectStatusPipe(UsbDeviceInterface* Usb);
  // Selects alternate setting 0 of the Audio Control interface and keeps its pipes in
  // StatusInterface; nothing when it has no endpoints.
  NTSTATUS SelectControlInterface(UsbDeviceInterface* Usb);
  NTSTATUS CreateStatusThread(KPRIORITY Priority);
  void ReleaseStatusInterface();
  void StopStatusThread();
  void RenameChangedEngines();
  virtual NTSTATUS RenameEngine(StreamEngineBaseInterface* Engine);
  // Tells who needs to know that a renamed engine's type changed: its miniport.
  virtual NTSTATUS AnnounceRenamedEngine(StreamEngineBaseInterface* Engine);
  // Whether the output pin type on the engine's path changed since last asked; the change is
  // acknowledged.
  BOOLEAN AcknowledgeTypeChange(StreamEngineBaseInterface* Engine);
  virtual ULONG NameNumber(StreamEngineBaseInterface* Engine, const WCHAR* Prefix, ULONG Counter);
  // Whether an engine other than Engine, of its direction, carries the name Number gives.
  BOOLEAN NameTaken(StreamEngineBaseInterface* Engine, const WCHAR* Prefix, ULONG Number);
  // The smallest two-digit number that no such engine carries (99 when all are taken).
  ULONG SmallestFreeNumber(StreamEngineBaseInterface* Engine, const WCHAR* Prefix);
  NTSTATUS CompleteStreamPath(CUSBStream* Stream);
  // Makes each stereo mix (of a mixer, processing or extension unit) on the stream's path an
  // input terminal of the path.
  void ShowStereoMixesAsInputTerminals(CUSBStream* Stream);
  BOOLEAN HasUnitOfType(CUSBStream* Stream, ULONG Type);
  // The id of the first of the stream's first two units of either type; STATUS_NOT_FOUND
  // without one.
  NTSTATUS FirstUnitOfTwo(CUSBStream* Stream, ULONG Type, ULONG OtherType, ULONG* Id);
  // A bare path's software mute from SourceId (and before Vista a capture selector after it).
  NTSTATUS CreateSoftwareUnits(CUSBStream* Stream, ULONG SourceId);
  NTSTATUS CreateSoftMuteUnit(ULONG Id, ULONG SourceId, ULONG Channels, CUSBStream* Stream);
  NTSTATUS CreateSelectorUnit(ULONG Id, ULONG Count, const ULONG* Sources, CUSBStream* Stream);
  NTSTATUS WireOutputTerminal(CUSBStream* Stream, ULONG NewSourceId);
  NTSTATUS BindStreamToTerminals(CUSBStream* Stream, ULONG LinkId);
  // The one judgment of a streaming interface's terminal link, both classes': its first AS general
  // must name the USB streaming terminal of its setting's data endpoint's direction (an input
  // terminal for an OUT endpoint, an output terminal for an IN one; without a data endpoint, of
  // either). *Terminal is that terminal, *Render its direction and *LinkId its topology unit. Any
  // other link (a missing ID, a unit, a clock, another terminal type, the other direction) is
  // traced and leaves *Terminal null: the interface is left out and the others start.
  NTSTATUS FindStreamTerminal(UCHAR InterfaceNumber, const StreamSettingRecord* Setting, ULONG TerminalLink,
                              CUSBUnit** Terminal, BOOLEAN* Render, ULONG* LinkId);
  // Whether a later setting's AS general links the terminal its interface's first one did
  // (InterfaceLink): a setting that names another offers nothing (traced).
  BOOLEAN SettingKeepsLink(const StreamSettingRecord* Setting, ULONG TerminalLink, ULONG InterfaceLink);
  // Initialises a stream NewStreamEngine made, keeps it among the engines and binds it to the
  // terminals that reach LinkId. *Stream holds it, with its reference, whatever the outcome.
  NTSTATUS AdoptStream(CUSBStream* NewStream, BOOLEAN Render, ULONG LinkId, CUSBStream** Stream);
  // The one judgment of an Audio Control interface's graph, both classes', before any unit is
  // built: two entities of one id, a source naming no unit or terminal (or an output terminal, or
  // a unit downstream of it: a loop), a mixer or selector without inputs, or a descriptor too
  // short for its counts is malformed: STATUS_INVALID_PARAMETER (the class validator's status for
  // the last).
  NTSTATUS RefuseMalformedUnitGraph(const UCHAR* Interface, ULONG Length);
  // The class's length check of one Audio Control descriptor.
  virtual NTSTATUS ValidateControlDescriptor(const UsbDescriptorView& View) const;
  // The class's entity layouts; a subtype without a row (the header, kinds the class has not)
  // declares no entity.
  virtual const UnitGraphLayouts& GraphLayouts() const;
  NTSTATUS WireUnitSources();
  NTSTATUS ResolveTopologySources(ULONG SourceId, ULONG* Ids, ULONG* Count);
  void ConnectOutputPinTypeListeners();
  // Creates, initialises and keeps the descriptor unit of one Audio Control descriptor.
  virtual NTSTATUS CreateControlUnit(const UCHAR* Descriptor);
  // The Audio Control walk; the parser record says whether the class parser's device quirks apply.
  NTSTATUS ParseControlDescriptors(const UCHAR* Interface, ULONG Length);
  // One class-specific descriptor of that walk, the walk Offset bytes in.
  NTSTATUS ParseClassControlDescriptor(const UsbDescriptorView& View, ULONG Offset);
  // Initialises a new descriptor unit and keeps it (it holds what it created even when its
  // Init fails, so the HAL frees that too).
  template <class Unit, class Initialise>
  NTSTATUS AddControlUnit(Unit* NewUnit, Initialise Init) {
    if (NewUnit == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    NewUnit->AddRef();
    const NTSTATUS status = Init(NewUnit);
    const NTSTATUS inserted = InsertUsbUnit(NewUnit);
    NewUnit->Release();
    return NT_SUCCESS(status) ? inserted : status;
  }
  // Parses one streaming interface into *Stream (with its reference; null for an interface
  // without an engine), which holds the interface's setting records whatever the outcome.
  NTSTATUS ParseStreamingInterface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length, ULONG* Consumed,
                                   CUSBStream** Stream);
  // Walks the streaming interfaces from Interface as UsbForEachStreamingInterface does, ParseOne
  // parsing each into its engine as ParseStreamingInterface does; TakeParsedInterface decides on
  // each, and a device left with no engine at all is refused.
  template <class Parse>
  NTSTATUS ParseStreamingInterfaces(const UCHAR* Interface, ULONG Length, Parse ParseOne) {
    BOOLEAN leftOut = FALSE;
    m_KeptEndpoints = 0;
    const NTSTATUS status =
        UsbForEachStreamingInterface(Interface, Length, [&](const UCHAR* Current, ULONG Remaining, ULONG* Consumed) {
          CUSBStream* stream = nullptr;
          const NTSTATUS parsed = ParseOne(Current, Remaining, Consumed, &stream);
          return TakeParsedInterface(parsed, stream, Current[2], &leftOut);
        });
    if (NT_SUCCESS(status) && leftOut && GetStreamEngineCount() == 0) {
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return status;
  }
  // The one place an interface is left out: one that made no engine (no AS general naming its
  // streaming terminal), or whose engine offers no format the driver can stream (removed), sets
  // *LeftOut and the others stay; a kept one is completed. Releases Stream; Parsed, or the
  // completion's status, is the result.
  NTSTATUS TakeParsedInterface(NTSTATUS Parsed, CUSBStream* Stream, UCHAR InterfaceNumber, BOOLEAN* LeftOut);
  // The one judgment of a setting both classes make before its formats are published: it is no
  // setting 0 (the zero-bandwidth one) and has a data endpoint of the stream's direction that no
  // interface kept before streams on (each rate is then judged by the stream,
  // CUSBStream10Base::CarriesRate, each format by StreamFormatIsCarried). A setting refused here
  // offers nothing; its interface stays.
  BOOLEAN StreamMayOfferSetting(CUSBStream* Stream, const StreamSettingRecord* Setting);
  // Whether the engine's path holds its streaming terminal and reaches the terminal at its
  // other end; an engine without one is left out.
  BOOLEAN HoldsWholePath(CUSBStream* Stream);
  // Finishes a kept engine: its path's software units and its buffers.
  virtual NTSTATUS CompleteStreamEngine(CUSBStream* Stream);
  NTSTATUS CreateStream(UCHAR InterfaceNumber, const StreamSettingRecord* Setting, ULONG TerminalLink,
                        CUSBStream** Stream);
  // The one place a stream engine object is made: chip HALs choose their stream classes here.
  virtual CUSBStream* NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber);
  // Initialises a stream NewStreamEngine made; chip streams that reach back into their HAL
  // take it here.
  virtual NTSTATUS InitStreamEngine(CUSBStream* Stream, ULONG Direction);
  NTSTATUS PublishFormatType(CUSBStream* Stream, const UsbDescriptorView& FormatType, USHORT FormatTag,
                             UCHAR AlternateSetting);
  NTSTATUS ReachesLink(ULONG TerminalId, ULONG LinkId, BOOLEAN* Reached);

  static void StatusThreadRoutine(PVOID Context);
  static NTSTATUS StatusCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
  virtual void RunStatusThread();

  // Answers with the non-delegating operations: what the outer object holds the HAL by.
  struct Identity final : IUnknown {
    explicit Identity(CHalUAC10* Hal) : m_Owner(Hal) {}
    NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override {
      return m_Owner->NonDelegatingQueryInterface(Iid, Object);
    }
    ULONG AddRef() override { return m_Owner->NonDelegatingAddRef(); }
    ULONG Release() override { return m_Owner->NonDelegatingRelease(); }
    CHalUAC10* m_Owner;
  };

  Identity m_Identity{this};
  USHORT m_VendorId;
  USHORT m_ProductId;
  ULONG m_UnitTag;  // the HAL's own allocations and what its parsers create
  const Uac1ParserClasses* m_ParserClasses = &kUac1GenericParserClasses;
  // The endpoints the streaming interfaces kept so far in this parse open pipes on (StreamEndpointBit).
  ULONG m_KeptEndpoints = 0;
  CObjectList* m_UsbUnits = nullptr;
  UCHAR m_ControlInterfaceNumber = 0;
  PUSBD_INTERFACE_INFORMATION m_StatusInterface = nullptr;
  UCHAR m_StatusPipeIndex = 0xFF;
  PKTHREAD m_StatusThread = nullptr;
  KEVENT m_StopEvent;
  KEVENT m_ThreadDoneEvent;
};
