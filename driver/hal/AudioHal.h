// CAudioHal: base of every HAL (the adapter object and the chip HALs). Owns the units, the
// stream engines, the HAL callback object, the device-information record and the default jack
// descriptions; Init is the skeleton of the device start. Everything here runs at PASSIVE_LEVEL.
#pragma once

#include <portcls.h>

#include "interfaces/AudioHalInterface.h"
#include "common/ObjectList.h"
#include "interfaces/UnitInterface.h"

class CAudioHal : public AudioHalInterface, public IAdapterPowerManagement, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CAudioHal(PUNKNOWN outerUnknown);
  ~CAudioHal() override;

  // AudioHalInterface
  NTSTATUS GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) override;
  NTSTATUS GetComponentId(KSCOMPONENTID* componentId) override;
  ULONG GetStreamEngineCount() override;
  NTSTATUS GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine) override;
  ULONG GetUnitCount() override;
  NTSTATUS GetUnit(ULONG index, UnitInterface** unit) override;
  PDEVICE_OBJECT GetDeviceObject() override;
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
  NTSTATUS GetTerminalDeviceInfo(ULONG direction, ULONG terminalTypeIndex, HalDeviceInfo* info) override;
  NTSTATUS SetDefaultJackDescription(ULONG direction, ULONG terminalTypeIndex,
                                     const JackDescriptionRecord* record) override;
  NTSTATUS GetDefaultJackDescription(ULONG direction, ULONG terminalTypeIndex, JackDescriptionRecord* record) override;

  // IAdapterPowerManagement
  void PowerChangeState(POWER_STATE newState) override;
  NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) override;
  NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

  // The HAL's own unknown, handed to the adapter object that aggregates it.
  PUNKNOWN GetInnerUnknown() { return &InnerUnknown; }

  NTSTATUS InsertUnit(UnitInterface* unit);
  NTSTATUS InsertStreamEngine(StreamEngineBaseInterface* engine);
  // Drops an engine from the HAL's engines (nothing if absent). Its path stays until
  // DropLeftOutPaths, as an interface parsed later may share it.
  void RemoveStreamEngine(StreamEngineBaseInterface* engine);
  // Once every streaming interface is parsed: drops the units that only removed engines held,
  // so that no pin, node or jack shows a path nothing streams, then the removed engines.
  void DropLeftOutPaths();
  NTSTATUS GetUnitById(ULONG id, UnitInterface** unit);

 protected:
  void RestoreUnitValues();

  PDEVICE_OBJECT DeviceObject = nullptr;
  PDEVICE_OBJECT LowerDevice = nullptr;
  PDEVICE_OBJECT PhysicalDevice = nullptr;
  ULONG PowerState = 0;
  PCALLBACK_OBJECT HalCallbackObject = nullptr;
  CObjectList* Units = nullptr;
  CObjectList* StreamEngines = nullptr;
  CObjectList* LeftOutEngines = nullptr;  // made by the first RemoveStreamEngine
  HalDeviceInfo DeviceInfo = {};
  JackDescriptionRecord* DefaultJacks[kHalDirectionCount][kTerminalTypeIndexCount] = {};

 private:
  struct NonDelegatingFace final : IUnknown {
    explicit NonDelegatingFace(CAudioHal* hal) : owner(hal) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
      return owner->NonDelegatingQueryInterface(iid, object);
    }
    ULONG AddRef() override { return owner->NonDelegatingAddRef(); }
    ULONG Release() override { return owner->NonDelegatingRelease(); }
    CAudioHal* owner;
  };
  NonDelegatingFace InnerUnknown{this};

  NTSTATUS CreateLists();
  NTSTATUS CreateHalCallbackObject();
  void FreeDefaultJacks();
  void ReleaseLists();
  BOOLEAN AnEngineHolds(UnitInterface* unit) const;
  void DropUnit(UnitInterface* unit);
  void WireSelectorInputs();
  void WireSelectorChain(ULONG input, SelectorInterface* selector, ULONG sourceId);
};
