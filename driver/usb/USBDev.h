// CUSBDev: the adapter's one object per device. Owns the USB connection (configuration,
// synchronous URBs, port reset and cycle, bus interface, selective suspend), creates and
// aggregates the chip HAL and stands in for it towards the adapter.
// Levels: IdleDpc and the idle-request completion run at DISPATCH_LEVEL; everything else at
// PASSIVE_LEVEL.
#pragma once

#include <usbioctl.h>

#include "asio/AsioDeviceInterface.h"
#include "asio/AsioFormats.h"
#include "hal/AudioHal.h"
#include "common/KernelMutex.h"
#include "interfaces/UsbDeviceInterface.h"
#include "usb/UsbHalCreator.h"

class CUSBDev : public UsbDeviceInterface, public AsioDeviceInterface, public CAudioHal {
 public:
  static NTSTATUS Create(PUNKNOWN* unknown);
  // The HAL comes from the HAL factory's decision (UsbHalFactoryCreate) unless a test sets
  // another creator here; with none, no HAL serves the device.
  // className names a test creator's HAL; the factory names its choice itself.
  static void SetHalCreator(PFN_CREATE_HAL creator, const char* className);
  // The HAL class chosen for this device (null before the choice, or when none was made).
  const char* GetHalClassName() const { return HalClassName; }
  void SetHalClassName(const char* className) { HalClassName = className; }

  DECLARE_STD_UNKNOWN();
  explicit CUSBDev(PUNKNOWN outerUnknown);
  ~CUSBDev() override;

  // UsbDeviceInterface
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override;
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override;
  UCHAR GetControlInterfaceNumber() override;
  NTSTATUS SetDevicePresent(UCHAR present) override;
  NTSTATUS SubmitIrp(PIRP irp) override;
  NTSTATUS SubmitUrbSync(PURB urb) override;
  NTSTATUS GetCurrentFrameNumber(PULONG frameNumber) override;
  PIRP AllocateIrp() override;
  NTSTATUS FreeIrp(PIRP irp) override;
  BOOLEAN IsHighSpeed() override;
  BOOLEAN ResetPortIfNeeded() override;
  BOOLEAN CyclePort() override;
  PDEVICE_OBJECT GetLowerDevice() override;
  LONG AddPendingIo() override;
  LONG ReleasePendingIo() override;
  NTSTATUS UsbCreateUSBHal() override;

  // AudioHalInterface: most operations go to the chip HAL.
  NTSTATUS GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) override;
  NTSTATUS GetComponentId(KSCOMPONENTID* componentId) override;
  ULONG GetStreamEngineCount() override;
  NTSTATUS GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine) override;
  ULONG GetUnitCount() override;
  NTSTATUS GetUnit(ULONG index, UnitInterface** unit) override;
  NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT lowerDevice,
                PDEVICE_OBJECT physicalDevice) override;
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS RegisterHalCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) override;
  NTSTATUS UnregisterHalCallback(PVOID registration) override;
  NTSTATUS WaitDeviceReady() override;
  NTSTATUS SetFeatureSwitch(ULONG value) override;
  ULONG GetFeatureSwitch() override;
  NTSTATUS ProbHW() override;
  NTSTATUS InitStreamEngines() override;
  NTSTATUS InitDefaultJackDescriptions() override;

  // IAdapterPowerManagement
  void PowerChangeState(POWER_STATE newState) override;

  // AsioDeviceInterface (USBDevAsio.cpp)
  NTSTATUS Open(PFILE_OBJECT file) override;
  NTSTATUS Reserved(PFILE_OBJECT file) override;
  NTSTATUS Close(PFILE_OBJECT file) override;
  NTSTATUS GetDriverName(PFILE_OBJECT file, PVOID buffer, ULONG* length) override;
  NTSTATUS GetChannels(PFILE_OBJECT file, PVOID buffer, ULONG length) override;
  NTSTATUS GetChannelInfo(PFILE_OBJECT file, PVOID buffer, ULONG length) override;
  NTSTATUS SetNotifyEvent(PFILE_OBJECT file, PHANDLE event) override;
  NTSTATUS ClearNotifyEvent(PFILE_OBJECT file) override;
  NTSTATUS GetOwnerFlag(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS GetSampleTypes(PFILE_OBJECT file, PVOID buffer, ULONG* length) override;
  NTSTATUS GetLatencyTable(PFILE_OBJECT file, PVOID buffer, ULONG* length) override;
  NTSTATUS SetSampleType(PFILE_OBJECT file, ULONG sampleType) override;
  NTSTATUS SetLatency(PFILE_OBJECT file, ULONG latencyIndex) override;
  NTSTATUS GetBufferFrames(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS GetSampleRate(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS CanSampleRate(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS SetSampleRate(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS GetBufferSize(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS CreateBuffers(PFILE_OBJECT file, PVOID input, ULONG inputLength, PVOID output, ULONG* outputLength) override;
  NTSTATUS DisposeBuffers(PFILE_OBJECT file) override;
  NTSTATUS Start(PFILE_OBJECT file, PHANDLE bufferSwitchEvent) override;
  NTSTATUS Stop(PFILE_OBJECT file, PIRP irp) override;
  NTSTATUS CheckMode(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS SetMode(PFILE_OBJECT file, PVOID buffer) override;
  NTSTATUS GetMode(PFILE_OBJECT file, PVOID buffer) override;

  // Used by the HAL factory and the chip HALs.
  NTSTATUS ReadData(PVOID buffer, PULONG length, UCHAR request, USHORT value);
  NTSTATUS WriteData(PVOID buffer, PULONG length, UCHAR request, USHORT value, USHORT index);
  USHORT GetVendorId() const { return VendorId; }
  USHORT GetProductId() const { return ProductId; }
  UCHAR GetProductIndex() const { return ProductIndex; }
  void DisallowSelectiveSuspend() { SelectiveSuspendAllowed = 0; }

 private:
  // Device start
  NTSTATUS ReadDescriptors();
  NTSTATUS ReadDescriptor(UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG* length);
  NTSTATUS SelectConfiguration();
  NTSTATUS QueryBusInterface();
  void PublishDeviceNames();
  NTSTATUS ReadAsioSettings();
  NTSTATUS VendorRequest(UCHAR request, USHORT value, USHORT index, BOOLEAN read, PVOID buffer, PULONG length);
  NTSTATUS SendInternalRequest(ULONG ioControlCode, PVOID argument1, BOOLEAN* sent = nullptr);
  void FreeConfiguration();

  // Device stop
  void EndStreams();

  // Selective suspend
  static KDEFERRED_ROUTINE IdleDpcRoutine;
  static IO_WORKITEM_ROUTINE IdleWorkRoutine;
  static void IdleCallback(PVOID context);
  static NTSTATUS IdleRequestCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  static REQUEST_POWER_COMPLETE PowerUpCompletion;
  bool DeviceIdle() const;
  NTSTATUS SendIdleRequest();
  void CancelIdleRequest(bool always);
  void StopSelectiveSuspend();
  void StartIdleTimer();
  void RequestTimerResolution();
  void ReleaseTimerResolution();

  // ASIO clients, settings and queries (USBDevAsio.cpp)
  CAsioClient* FindAsioClient(PFILE_OBJECT file);
  bool IsAsioStream(ULONG index);
  // Whether an engine the HAL flags for ASIO plays channels of a sample type ASIO has: without
  // one the device offers no ASIO at all, in either class.
  bool AsioHasOutput();
  ULONG AsioStreamCount();
  // Visit(engine) for each ASIO stream engine until it returns false; the engines visited.
  template <class Visit>
  ULONG VisitAsioStreams(Visit visit);
  template <class Supports>
  NTSTATUS EveryAsioStream(Supports supports);
  void SignalAsioClients();
  void StoreAsioValue(PCWSTR name, ULONG value);
  NTSTATUS ReadProductName(PCHAR name, ULONG* characters);
  void FreeAsioClients();

  // ASIO buffers and streaming (USBDevAsioStreams.cpp)
  NTSTATUS AllocateAsioRings(CAsioClient* owner);
  void ActivateAsioRings(const AsioBufferEntry* entries, ULONG count);
  void ChooseAsioSignalRing();
  NTSTATUS RegisterAsioStreams(CAsioClient* owner);
  NTSTATUS BuildAsioWaveFormat(ULONG index, WAVEFORMATEXTENSIBLE* format);
  NTSTATUS StartAsioStreams();
  NTSTATUS StopAsioStreams();
  void UnprepareAsioStreams(ULONG count);
  void ReleaseAsioStreams();
  void FreeAsioRings();
  void ResetAsioRings(PKEVENT bufferSwitchEvent);
  PKEVENT TakeAsioBufferSwitchEvent();
  void StopOwnerStreams(CAsioClient* owner);
  void DisposeOwnerBuffers(CAsioClient* owner);
  void SendAsioVendorRequest(USHORT value);
  static void PublishAsioHeader(AsioStreamSlot& slot);
  StreamEngineInterface* QueryAsioEngine(ULONG index);
  static void AsioStreamCallback(PVOID context, PVOID message, PVOID unused);
  void DispatchAsioNotify(const StreamNotifyMessage* message);
  static void CopyAsioRingToUrb(AsioStreamSlot& slot, PUCHAR buffer, ULONG length);
  static void CopyUrbToAsioRing(AsioStreamSlot& slot, const UCHAR* buffer, ULONG length);
  void CountAsioBufferSwitch(AsioStreamSlot& slot);
  void SuspendAsio();
  void ResumeAsio();
  // The held stop request: kept cancel-safe, taken back by whoever completes it.
  NTSTATUS HoldStopRequest(PIRP irp);
  PIRP TakeHeldStopRequest(PFILE_OBJECT file = nullptr);  // null: whichever file it came from
  void CompleteHeldStopRequest(NTSTATUS status);
  static DRIVER_CANCEL CancelHeldStop;

  PUCHAR ConfigDescriptor = nullptr;
  USBD_CONFIGURATION_HANDLE ConfigHandle = nullptr;
  PUSBD_INTERFACE_INFORMATION* InterfaceInfos = nullptr;
  ULONG InterfaceCount = 0;
  PUNKNOWN HalUnknown = nullptr;
  const char* HalClassName = nullptr;
  AudioHalInterface* HalAudio = nullptr;
  IAdapterPowerManagement* HalPower = nullptr;
  UsbHalInterface* HalUsb = nullptr;
  USHORT VendorId = 0;
  USHORT ProductId = 0;
  UCHAR ManufacturerIndex = 0;
  UCHAR ProductIndex = 0;
  volatile UCHAR DevicePresent = 0;
  UCHAR ControlInterfaceNumber = 0;
  UCHAR HighSpeed = 0;
  USB_BUS_INTERFACE_USBDI_V1 BusInterface = {};
  CCHAR IrpStackSize = 1;
  CObjectList* ObjectList = nullptr;
  CKernelMutex AsioLock;
  KSPIN_LOCK AsioChannelLock = 0;  // the ring lock: headers, data and the owner's buffer-switch event
  LIST_ENTRY AsioClients = {};
  CAsioClient* AsioOwner = nullptr;
  ULONG AsioOwnerFlag = 0;
  PEPROCESS AsioOwnerProcess = nullptr;  // where the rings are mapped
  ULONG AsioSampleTypeInEffect = 0;
  ULONG AsioChosenSampleType = 0;
  ULONG AsioLatencyIndex = 0;
  ULONG AsioSampleRate = 0;
  ULONG AsioSlotCount = 0;
  AsioStreamSlot* AsioSlots = nullptr;
  ULONG AsioBufferLength = 0;
  ULONG AsioSampleBytes = 0;  // bytes per sample of the running streams
  AsioUrbGeometry AsioGeometry = {};
  UCHAR AsioRunning = 0;
  UCHAR AsioResumePending = 0;
  volatile LONG PortCycled = 0;
  CKernelMutex PortLock;
  PIRP HeldStopIrp = nullptr;
  KSPIN_LOCK HeldStopLock = 0;
  PUSB_IDLE_CALLBACK_INFO IdleCallbackInfo = nullptr;
  PIRP IdleIrp = nullptr;
  volatile LONG IdleOutstanding = 0;
  volatile LONG IdleIrpRefs = 0;
  KSPIN_LOCK IdleLock = 0;
  KEVENT IdleIrpDone;
  KEVENT PowerUpDone;
  KEVENT IdleWorkDone;
  KTIMER IdleTimer;
  KDPC IdleDpc;
  volatile LONG BusyCount = 1;
  volatile LONG PendingIoCount = 0;
  ULONG SelectiveSuspendEnabled = 0;
  ULONG SelectiveSuspendAllowed = 1;
  volatile LONG SuspendStopping = 0;
  BOOLEAN IdleTimerArmed = FALSE;
  BOOLEAN TimerResolutionHeld = FALSE;
};

// The HAL class chosen for the device of an adapter object (the HAL pointer the adapter
// extension holds, or the outer unknown a HAL creator is given); null when none was chosen.
const char* AdapterHalClassName(PUNKNOWN adapter);
