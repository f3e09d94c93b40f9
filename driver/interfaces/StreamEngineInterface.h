// The private interfaces of a stream engine (StreamEngineBaseInterface: type, name, formats,
// units, wave subdevice) and of a USB stream (StreamEngineInterface: clients and transfers),
// and the records they exchange with their clients.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

#include "interfaces/SubdeviceInterface.h"

struct UnitInterface;
struct UrbContext;

// A client format's fixed WAVEFORMATEX bytes, and the most extension bytes (cbSize) it may carry.
constexpr ULONG kFormatHeaderBytes = 18;
constexpr USHORT kMaxFormatExtraBytes = 22;

constexpr ULONG kClientTypeWaveRT = 3;
constexpr ULONG kClientTypeAsio = 5;

// One client of a stream engine; its Registration is the client's id in every later call.
struct StreamClientRecord {
  ULONG ClientType;
  PVOID Registration;
  ULONG UrbLengthMs;
  ULONG UrbCount;
  WAVEFORMATEXTENSIBLE Format;
  ULONG Direction;
  UCHAR Started;
};

enum StreamNotifyType : ULONG {
  kStreamNotifyBytesDone = 1,
  kStreamNotifyTransferParameters = 2,
  kStreamNotifyRenderPull = 3,
  kStreamNotifyCapturePush = 4,
};

// Passed through a USB stream's callback object: the client concerned, the type, a payload by type.
struct StreamNotifyMessage {
  StreamClientRecord* Client;
  ULONG Type;
  ULONG Reserved;
  union {
    UCHAR Raw[16];
    struct {
      ULONG Bytes;
    } BytesDone;
    struct {
      ULONG UrbLengthMs;  // bit 31: the transfer (re)starts for this client
      ULONG UrbCount;
    } TransferParameters;
    struct {
      PVOID Buffer;
      ULONG Bytes;
      ULONG Zero;
    } Data;  // render pull and capture push
  } Payload;
};
static_assert(sizeof(StreamNotifyMessage) == 32);

// {3D64C291-9F42-43E5-A468-2C5DC9BB2353}
inline constexpr GUID IID_StreamEngineBaseInterface = {
    0x3D64C291, 0x9F42, 0x43E5, {0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23, 0x53}};

struct StreamEngineBaseInterface : public IUnknown {
  virtual ULONG GetType() = 0;
  virtual ULONG GetTerminalTypeIndex() = 0;
  virtual NTSTATUS SetName(const WCHAR* name) = 0;
  virtual NTSTATUS GetName(WCHAR* name) = 0;
  virtual ULONG GetNumOfSupportFormat() = 0;
  virtual NTSTATUS GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) = 0;
  virtual ULONG GetUnitCount() = 0;
  virtual NTSTATUS GetUnit(ULONG index, UnitInterface** unit) = 0;
  virtual NTSTATUS SetMiniportCreate(PFN_CREATE_MINIPORT_WAVERT create, const GUID* classId) = 0;
  virtual NTSTATUS AttachMiniport(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) = 0;
  virtual NTSTATUS UpdateMiniport(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) = 0;
  virtual NTSTATUS UnregisterMiniport(PDEVICE_OBJECT deviceObject) = 0;
  virtual NTSTATUS ValidateFormat(WAVEFORMATEXTENSIBLE* format) = 0;
  virtual NTSTATUS RegisterEngineCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) = 0;
  virtual NTSTATUS UnregisterEngineCallback(PVOID registration) = 0;
  virtual NTSTATUS Reserved16() = 0;
  virtual ULONG GetDefaultUrbLength() = 0;
  virtual NTSTATUS ProcessLocked(void* data, ULONG bytes) = 0;
  virtual NTSTATUS ProcessUnlocked(void* data, ULONG bytes) = 0;
  virtual NTSTATUS RunDspUnits(void* channels, ULONG frames, ULONG mode) = 0;
  virtual NTSTATUS ProcessAuxA(float** channels, ULONG bytes) = 0;
  virtual NTSTATUS ProcessAuxAInternal(ULONG frames) = 0;
  virtual NTSTATUS ProcessAuxB(float** channels, ULONG bytes) = 0;
  virtual NTSTATUS ProcessAuxBInternal(ULONG frames) = 0;
  virtual NTSTATUS Init(ULONG direction, ULONG defaultUrbLength) = 0;
  // The unit id of the terminal the engine's streaming interface links to, which its wave filter
  // connects to; STATUS_NOT_FOUND when its path does not hold it.
  virtual NTSTATUS GetStreamingTerminal(ULONG* unitId) = 0;
};

// {7C4D1930-875A-418C-A0A4-3A30456A8996}
inline constexpr GUID IID_StreamEngineInterface = {
    0x7C4D1930, 0x875A, 0x418C, {0xA0, 0xA4, 0x3A, 0x30, 0x45, 0x6A, 0x89, 0x96}};

struct StreamEngineInterface : public IUnknown {
  virtual NTSTATUS AcquireStream(ULONG clientType, const WAVEFORMATEXTENSIBLE* format, ULONG urbLengthMs,
                                 ULONG urbCount, PCALLBACK_FUNCTION callback, PVOID context,
                                 StreamClientRecord** record) = 0;
  virtual NTSTATUS ReleaseStream(PVOID id) = 0;
  virtual NTSTATUS StartStream(PVOID id, ULONG startFrame, ULONG* urbLengthMs, PVOID processingObject) = 0;
  virtual NTSTATUS PauseStream(PVOID id, PVOID processingObject) = 0;
  virtual NTSTATUS PrepareStream(PVOID id, ULONG* urbLengthMs, ULONG* currentFrame) = 0;
  virtual NTSTATUS UnprepareStream(PVOID id) = 0;
  virtual NTSTATUS SelectAlternateSetting(ULONG alternateSetting, const StreamClientRecord* client) = 0;
  virtual NTSTATUS FreeUrbSlots() = 0;
  virtual NTSTATUS AbortPipe() = 0;
  virtual NTSTATUS RecoverStream() = 0;
  virtual NTSTATUS SelectZeroBandwidth() = 0;
  virtual NTSTATUS StartStreaming() = 0;
  virtual NTSTATUS SendStreamUrb() = 0;
  virtual NTSTATUS SendStartUrb() = 0;
  virtual NTSTATUS UrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, UrbContext* context) = 0;
  virtual NTSTATUS CyclicControlLoop() = 0;
  virtual NTSTATUS OpenStream(StreamClientRecord* client, ULONG* currentFrame) = 0;
  virtual NTSTATUS CloseStream() = 0;
  virtual NTSTATUS StartTransfer(ULONG startFrame, ULONG explicitStartFrames) = 0;
  virtual NTSTATUS StopTransfer() = 0;
  virtual BOOLEAN IsValidAlternateSetting(ULONG alternateSetting) = 0;
  // The device stops: whatever transfer runs ends and the stream opens for no client again;
  // the clients' own later calls only take their records back.
  virtual NTSTATUS EndStreaming() = 0;
};
