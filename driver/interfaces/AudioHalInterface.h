// AudioHalInterface: the private interface of the adapter object and of every HAL, and the
// records that travel through it (device information, default jack descriptions, change
// notifications).
#pragma once

#include <portcls.h>
#include <ksmedia.h>

#include "interfaces/UnitTypes.h"

struct StreamEngineBaseInterface;
struct UnitInterface;

// 32 bytes: FeatureMask (word 0), FeatureValue (word 4), Flags (word 6); the rest stays 0.
struct HalDeviceInfo {
  ULONG FeatureMask;
  ULONG Reserved1[3];
  ULONG FeatureValue;
  ULONG Reserved5;
  ULONG Flags;
  ULONG Reserved7;
};
static_assert(sizeof(HalDeviceInfo) == 32);

constexpr ULONG kHalFlagAsioInterface = 0x2;  // the device offers the private ASIO interface

// One jack: the published jack description fields, then the presence and connection words.
struct JackDescriptionRecord {
  ULONG ChannelMapping;
  ULONG Color;
  ULONG ConnectionType;
  ULONG GeoLocation;
  ULONG GenLocation;
  ULONG PortConnection;
  ULONG NoPresenceDetect;
  ULONG IsConnected;
  ULONG NotConnected;
};
static_assert(sizeof(JackDescriptionRecord) == 36);

// Sent through the HAL callback object when a unit's value changed: Kind 1, Code 1.
struct HalNotifyMessage {
  ULONG Kind;
  ULONG Code;
  ULONG UnitId;
  ULONG Reserved;
  ULONGLONG Zero;
};
static_assert(sizeof(HalNotifyMessage) == 24);

// {7284B608-74F9-4B95-A5BB-EC6DDD0B6F58}
inline constexpr GUID IID_AudioHalInterface = {
    0x7284B608, 0x74F9, 0x4B95, {0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58}};

struct AudioHalInterface : public IUnknown {
  virtual NTSTATUS GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) = 0;
  virtual NTSTATUS GetComponentId(KSCOMPONENTID* componentId) = 0;
  virtual ULONG GetStreamEngineCount() = 0;
  virtual NTSTATUS GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine) = 0;
  virtual ULONG GetUnitCount() = 0;
  virtual NTSTATUS GetUnit(ULONG index, UnitInterface** unit) = 0;
  virtual PDEVICE_OBJECT GetDeviceObject() = 0;
  virtual NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT lowerDevice,
                        PDEVICE_OBJECT physicalDevice) = 0;
  virtual NTSTATUS Start() = 0;
  virtual NTSTATUS Stop() = 0;
  virtual NTSTATUS RegisterHalCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) = 0;
  virtual NTSTATUS UnregisterHalCallback(PVOID registration) = 0;
  virtual NTSTATUS WaitDeviceReady() = 0;
  virtual NTSTATUS SetFeatureSwitch(ULONG value) = 0;
  virtual ULONG GetFeatureSwitch() = 0;
  virtual NTSTATUS ProbHW() = 0;
  virtual NTSTATUS InitStreamEngines() = 0;
  virtual NTSTATUS InitDefaultJackDescriptions() = 0;
  virtual NTSTATUS GetTerminalDeviceInfo(ULONG direction, ULONG terminalTypeIndex, HalDeviceInfo* info) = 0;
  virtual NTSTATUS SetDefaultJackDescription(ULONG direction, ULONG terminalTypeIndex,
                                             const JackDescriptionRecord* record) = 0;
  virtual NTSTATUS GetDefaultJackDescription(ULONG direction, ULONG terminalTypeIndex,
                                             JackDescriptionRecord* record) = 0;
};

// The unit with that id among the HAL's units, the last one when several carry it; no reference.
UnitInterface* FindHalUnit(AudioHalInterface* hal, ULONG id);
