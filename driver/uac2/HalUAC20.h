// CHalUAC20: the HAL of USB Audio Class 2.0 devices and the base of the UAC2 chip HALs. It has
// the UAC1 HAL's shape (descriptor units, device information, renaming, power) and differs in
// its parsers (clock sources give the rates), its per-terminal device information, its status
// thread (UAC2 interrupt messages, a bulk IN pipe drained beside them) and the delay it may
// keep between unregistering and registering a renamed wave subdevice.
// Levels: the completions run at DISPATCH_LEVEL and only signal; the rest at PASSIVE_LEVEL.
#pragma once

#include "uac1/HalUAC10.h"
#include "hal/UsbHal20Interface.h"

struct StreamLayout20;
struct StreamSettingRecord;

// The channel count and mask of the format records one alternate setting publishes.
struct Uac2StreamChannels {
  UCHAR Channels;
  ULONG Mask;
};
constexpr ULONG kUac2MaxChannelLayouts = 2;

NTSTATUS CreateHalUAC20(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);

class CHalUAC20 : public UsbHal20Interface, public CHalUAC10 {
 public:
  DECLARE_STD_UNKNOWN();
  CHalUAC20(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);
  ~CHalUAC20() override;

  // UsbHalInterface, UAC2 form
  NTSTATUS NeedReenumStreamEngineType() override;
  NTSTATUS GetHalCallbackObject(PCALLBACK_OBJECT* CallbackObject) override;
  NTSTATUS UsbParseAudioStream20Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) override;
  NTSTATUS CreateUac2InputTerminal(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2OutputTerminal(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2MixerUnit(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2SelectorUnit(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2FeatureUnit(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2ClockSourceUnit(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2ExtensionUnit(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2ProcessingUnit(const UCHAR* Descriptor) override;

  // AudioHalInterface
  NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDevice,
                PDEVICE_OBJECT PhysicalDevice) override;
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS ProbHW() override;
  NTSTATUS GetTerminalDeviceInfo(ULONG Direction, ULONG TerminalTypeIndex, HalDeviceInfo* Info) override;

  NTSTATUS UsbParseAudioControl20Interface(const UCHAR* Interface, ULONG Length);
  // The template at each clock rate the stream's (adopted) setting carries in device frames of
  // DeviceFrameBytes; the rates published go to Setting's record.
  NTSTATUS InsertWaveFormatToStream20(CUSBStream* Stream, ULONG ClockUnitId, StreamSampleKind Kind, ULONG Formats,
                                      UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template,
                                      ULONG DeviceFrameBytes, StreamSettingRecord* Setting = nullptr);
  // A CUR interrupt of the Audio Control interface.
  NTSTATUS NotifyHalListeners20(ULONG EntityId, ULONG ControlSelector, ULONG Channel);

 protected:
  // The one place a UAC2 stream engine object is made: chip HALs choose their stream classes here.
  virtual CUSBStream* NewStreamEngine20(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId);
  // The record sets a setting publishes, each in place of the declared layout; LinkId is the
  // terminal node of the stream's terminal. The class publishes the declared one. Returns the
  // number of sets, 1 to kUac2MaxChannelLayouts.
  virtual ULONG StreamChannelLayouts(BOOLEAN Render, ULONG LinkId, const Uac2StreamChannels& Declared,
                                     Uac2StreamChannels* Layouts);
  // A stream's interface is parsed and its buffers stand; chips add their DSP units here.
  virtual NTSTATUS CompleteStream20(CUSBStream*) { return STATUS_SUCCESS; }
  // A kept UAC2 engine's path, its buffers, then what the chip adds.
  NTSTATUS CompleteStreamEngine(CUSBStream* Stream) override;
  // Parses the Audio Control, then the Audio Streaming interfaces: the probe's parsing steps.
  NTSTATUS ParseDescriptors20(UsbDeviceInterface* Usb);
  NTSTATUS RenameEngine(StreamEngineBaseInterface* Engine) override;
  ULONG NameNumber(StreamEngineBaseInterface* Engine, const WCHAR* Prefix, ULONG Counter) override;
  void RunStatusThread() override;
  NTSTATUS ValidateControlDescriptor(const UsbDescriptorView& View) const override;
  const UnitGraphLayouts& GraphLayouts() const override;

 private:
  template <typename Unit, typename... Extra>
  NTSTATUS CreateDescriptorUnit(const UCHAR* Descriptor, Extra... More);
  NTSTATUS CreateClockEntityUnit(const UCHAR* Descriptor);
  NTSTATUS ParseControlDescriptor(const UsbDescriptorView& View);
  // As CHalUAC10::ParseStreamingInterface does for UAC1.
  NTSTATUS ParseStreaming20Interface(const UCHAR* Interface, ULONG Length, ULONG* Consumed, CUSBStream** Stream);
  NTSTATUS CreateStream20(UCHAR InterfaceNumber, const StreamSettingRecord* Setting, ULONG TerminalLink,
                          CUSBStream** Stream, ULONG* ClockUnitId, ULONG* LinkId);
  NTSTATUS ResolveClockUnit(ULONG ClockId, ULONG* ClockUnitId);
  BOOLEAN IsClockEntity(ULONG Id);
  NTSTATUS UpstreamClockEntity(CUSBUnit* Entity, ULONG* Id);
  NTSTATUS PublishAlternateSetting(CUSBStream* Stream, ULONG ClockUnitId, ULONG LinkId, const StreamLayout20& Layout);
  NTSTATUS CompleteStream20Path(CUSBStream* Stream);
  void MarkMicrophoneSwitches();
  void RegisterAsioDriver();
  void SelectStatusPipes();
  // True when a stop ended the wait.
  BOOLEAN DelayUpdateMiniport();
  UCHAR m_BulkPipeIndex = 0xFF;
};
