// CStreamEngine: one audio path of the device (one Audio Streaming interface, one direction):
// its formats, units and DSP units, its name, its WaveRT subdevice and the records of its
// clients; and the block processing between the client's PCM and the DSP units' planar float.
//
// IRQL: the format, unit, name and miniport operations, Init and the destructor run at
// PASSIVE_LEVEL (paged); the client-list helpers take EngineLock and may run at DISPATCH_LEVEL;
// ProcessLocked runs at DISPATCH_LEVEL under EngineLock; the conversions take no lock.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "interfaces/AudioHalInterface.h"
#include "interfaces/DspUnitInterface.h"
#include "common/KernelMutex.h"
#include "common/ObjectList.h"
#include "common/PoolHelpers.h"
#include "common/PoolTag.h"
#include "interfaces/StreamEngineInterface.h"
#include "interfaces/SubdeviceInterface.h"
#include "interfaces/UnitInterfaces.h"

constexpr ULONG kEngineMaxChannels = 8;
constexpr ULONG kEngineBlockFrames = 512;
constexpr ULONG kEngineScratchBytes = kEngineMaxChannels * kEngineBlockFrames * sizeof(float);
constexpr ULONG kEngineChannelBytes = kEngineBlockFrames * sizeof(float);
constexpr ULONG kEngineNameChars = 50;

// The optional per-client processing objects of the process lists: the DSP unit table with
// the sixth operation taking the same arguments as Process.
struct StreamProcessorInterface : public IUnknown {
  virtual NTSTATUS Reserved1() = 0;
  virtual NTSTATUS Reserved2() = 0;
  virtual NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) = 0;
  virtual NTSTATUS StopDSP() = 0;
  virtual NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) = 0;
  virtual NTSTATUS ProcessAlternate(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) = 0;
};

// Creates (or opens) the permanent callback object named by nameFormat and the owner's address.
NTSTATUS CreateOwnerCallback(const WCHAR* nameFormat, const void* owner, PCALLBACK_OBJECT* object);

// The sample type a format carries: wFormatTag, or the SubFormat's first 16 bits when extensible.
USHORT EffectiveFormatTag(const WAVEFORMATEXTENSIBLE& format);

// Copies a caller's format into a zeroed record: 18 + cbSize bytes for an extensible format
// (STATUS_NO_MATCH when cbSize exceeds 22), the 18 header bytes otherwise.
NTSTATUS CopyClientFormat(const WAVEFORMATEXTENSIBLE* format, WAVEFORMATEXTENSIBLE* out);

class CStreamEngine : public StreamEngineBaseInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CStreamEngine(PUNKNOWN outer, ULONG engineId);
  ~CStreamEngine() override;

  // StreamEngineBaseInterface
  ULONG GetType() override;
  ULONG GetTerminalTypeIndex() override;
  NTSTATUS SetName(const WCHAR* name) override;
  NTSTATUS GetName(WCHAR* name) override;
  ULONG GetNumOfSupportFormat() override;
  NTSTATUS GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) override;
  ULONG GetUnitCount() override;
  NTSTATUS GetUnit(ULONG index, UnitInterface** unit) override;
  NTSTATUS GetStreamingTerminal(ULONG* unitId) override;
  // The terminal the engine's streaming interface links to, as its HAL's parser found it.
  void SetStreamingTerminal(ULONG unitId) { m_StreamingTerminal = unitId; }
  NTSTATUS SetMiniportCreate(PFN_CREATE_MINIPORT_WAVERT create, const GUID* classId) override;
  NTSTATUS AttachMiniport(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) override;
  NTSTATUS UpdateMiniport(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) override;
  NTSTATUS UnregisterMiniport(PDEVICE_OBJECT deviceObject) override;
  NTSTATUS ValidateFormat(WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS RegisterEngineCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) override;
  NTSTATUS UnregisterEngineCallback(PVOID registration) override;
  NTSTATUS Reserved16() override;
  ULONG GetDefaultUrbLength() override;
  NTSTATUS ProcessLocked(void* data, ULONG bytes) override;
  NTSTATUS ProcessUnlocked(void* data, ULONG bytes) override;
  NTSTATUS RunDspUnits(void* channels, ULONG frames, ULONG mode) override;
  NTSTATUS ProcessAuxA(float** channels, ULONG bytes) override;
  NTSTATUS ProcessAuxAInternal(ULONG frames) override;
  NTSTATUS ProcessAuxB(float** channels, ULONG bytes) override;
  NTSTATUS ProcessAuxBInternal(ULONG frames) override;
  NTSTATUS Init(ULONG direction, ULONG defaultUrbLength) override;

  // Class operations used by the parsers and the USB stream.
  NTSTATUS InsertUnit(UnitInterface* unit);
  NTSTATUS InsertDspUnit(DspUnitInterface* dspUnit);
  NTSTATUS InsertFormat(const WAVEFORMATEXTENSIBLE* format);
  // Takes every matching format out of Formats and StereoFormats and frees it; EngineMutex held.
  void RemoveFormats(bool (*matches)(const WAVEFORMATEXTENSIBLE& format));
  NTSTATUS InitBuffers();
  BOOLEAN JackPluged();

  // Conversions between interleaved PCM and planar float; also called by chip render streams.
  static NTSTATUS PcmToPlanarFloat(const void* pcm, float* channels[], float* scratch, ULONG frames,
                                   const WAVEFORMATEXTENSIBLE& format);
  static NTSTATUS PlanarFloatToPcm(void* pcm, float* channels[], float* scratch, ULONG frames,
                                   const WAVEFORMATEXTENSIBLE& format);

  // Client lists, each under EngineLock; an id is a record's Registration.
  NTSTATUS AddRegisteredStream(StreamClientRecord* record);
  StreamClientRecord* FindRegisteredStream(PVOID id);
  StreamClientRecord* FindAcquiredStream(PVOID id);
  StreamClientRecord* FindRunningStream(PVOID id);
  StreamClientRecord* RemoveRegisteredStream(PVOID id);
  StreamClientRecord* RemoveAcquiredStream(PVOID id);
  StreamClientRecord* RemoveRunningStream(PVOID id);
  NTSTATUS InsertAcquiredStream(StreamClientRecord* record);
  NTSTATUS InsertRunningStream(StreamClientRecord* record);
  StreamClientRecord* GetHeadOfAcquiredStream();
  StreamClientRecord* GetHeadOfRunningStream();
  NTSTATUS AddProcessObject(BOOLEAN listB, StreamProcessorInterface* object);
  NTSTATUS RemoveProcessObject(BOOLEAN listB, StreamProcessorInterface* object);

 protected:
  NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);
  NTSTATUS UnregisterWaveSubdevice(PDEVICE_OBJECT deviceObject);
  NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject);
  CObjectList* ChooseFormatList(bool* noFormats);
  BOOLEAN TerminalPlugged(TerminalInterface* terminal);
  NTSTATUS RunProcessList(CObjectList* list, BOOLEAN alternate, float** channels, ULONG frames);
  NTSTATUS ProcessBlocks(UCHAR* data, ULONG frames, bool dspUnitsOnly);

  ULONG m_EngineId;
  ULONG m_Direction = kEngineDirectionRender;
  ULONG m_DefaultUrbLength = 0;
  WCHAR* m_Name = nullptr;
  PUNKNOWN m_WavePort = nullptr;
  GUID m_MiniportClassId = {};
  PFN_CREATE_MINIPORT_WAVERT m_MiniportCreate = nullptr;
  PUNKNOWN m_TopologyPort = nullptr;
  SubdeviceInterface* m_TopologySubdevice = nullptr;
  ULONG m_TopologyPin = 0;
  CObjectList* m_DspUnits = nullptr;
  CObjectList* m_Units = nullptr;
  ULONG m_StreamingTerminal = MAXULONG;  // none yet
  CObjectList* m_Formats = nullptr;
  CObjectList* m_RegisteredClients = nullptr;
  CObjectList* m_AcquiredStreams = nullptr;
  CObjectList* m_RunningStreams = nullptr;
  CObjectList* m_ProcessListA = nullptr;
  CObjectList* m_ProcessListB = nullptr;
  CObjectList* m_StereoFormats = nullptr;
  float* m_FloatScratch = nullptr;
  float** m_ChannelBuffers = nullptr;
  CKernelMutex m_EngineMutex;
  KSPIN_LOCK m_EngineLock = 0;
  PCALLBACK_OBJECT m_EngineCallbackObject = nullptr;
  WAVEFORMATEXTENSIBLE m_CurrentFormat = {};
};
