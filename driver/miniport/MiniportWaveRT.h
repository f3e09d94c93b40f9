// CMiniportWaveRT: the miniport of one WaveRT filter, one per stream engine. It describes a
// streaming pin, a bridge pin and a converter node, offers data ranges built from the engine's
// formats, picks one of the engine's formats in DataRangeIntersection and creates at most one
// CMiniWaveRTStream at a time. PortCls calls it at PASSIVE_LEVEL; the stream count and the
// no-stream event are the only state it shares with its stream.
#pragma once

#include "miniport/MiniportInterfaces.h"
#include "miniport/MiniportIds.h"

constexpr ULONG kWavePinStreaming = 0;
constexpr ULONG kWavePinBridge = 1;

class CMiniportWaveRT : public IMiniportWaveRT,
                        public IMiniportAudioSignalProcessing,
                        public SubdeviceInterface,
                        public IPowerNotify,
                        public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CMiniportWaveRT(PUNKNOWN outerUnknown, ULONG engineIndex);
  ~CMiniportWaveRT() override;

  // IMiniport / IMiniportWaveRT
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ownRange, ULONG outputLength,
                        PVOID resultantFormat, PULONG resultantFormatLength) override;
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVERT port) override;
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
            PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION description) override;

  // IMiniportAudioSignalProcessing
  STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* modes, ULONG* count) override;

  // SubdeviceInterface
  STDMETHODIMP_(NTSTATUS) ResolveConnection(PULONG value) override;
  const WCHAR* GetSubdeviceName() override;

  // IPowerNotify
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE newState) override;

  // Called by the stream.
  void StreamCounterEnter();
  void StreamCounterLeave();
  void SetStreamExists(bool exists) { m_StreamExists = exists ? 1 : 0; }

  static NTSTATUS DeviceInfoHandler(PPCPROPERTY_REQUEST request);

 private:
  NTSTATUS BuildWaveDataRanges();
  NTSTATUS BuildWaveDescription();
  NTSTATUS BuildName();
  void HoldAdapterDevice();
  void ReleaseAdapterDevice();
  bool IsCapture() const;
  bool HasEngineSubFormat(const GUID& subFormat) const;
  NTSTATUS FindEngineFormat(WAVEFORMATEXTENSIBLE* format) const;
  void FreeDescription();

  PPCFILTER_DESCRIPTOR m_FilterDescription = nullptr;
  PPCPIN_DESCRIPTOR m_Pins = nullptr;
  PPCNODE_DESCRIPTOR m_Node = nullptr;
  PPCCONNECTION_DESCRIPTOR m_Connections = nullptr;
  PPORTWAVERT m_Port = nullptr;
  PWSTR m_SubdeviceName = nullptr;
  AudioHalInterface* m_Hal = nullptr;
  PDEVICE_OBJECT m_AdapterDevice = nullptr;  // the HAL's device object, referenced
  StreamEngineBaseInterface* m_Engine = nullptr;
  ULONG m_EngineIndex = 0;
  volatile ULONG m_StreamExists = 0;
  ULONG m_DevicePowerState = 1;
  KEVENT m_NoStreamEvent;
  volatile LONG m_StreamCount = 0;
  PKSDATARANGE_AUDIO m_DataRanges = nullptr;
  PKSDATARANGE* m_DataRangePointers = nullptr;
  ULONG m_DataRangePointerCount = 0;
};

NTSTATUS CreateMiniportWaveRT(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                              ULONG engineIndex);

// The WAVEFORMATEX inside a stream's data format, checked against the caller's FormatSize and
// the engine's formats. On success 'validated' holds the format as the engine accepted it.
NTSTATUS ValidateStreamFormat(PKSDATAFORMAT dataFormat, StreamEngineBaseInterface* engine,
                              WAVEFORMATEXTENSIBLE* validated);

// The signal-processing mode named by an attribute list of a data format.
NTSTATUS GetSignalProcessingMode(const KSMULTIPLE_ITEM* attributes, GUID* mode);
