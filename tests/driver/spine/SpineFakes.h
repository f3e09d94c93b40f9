// Small stand-ins for the driver parts the spine talks to: units, stream engines, a chip HAL
// and a topology miniport. Each records what was asked of it in one shared event log.
#pragma once

#include <portcls.h>

#include <functional>
#include <string>
#include <vector>

#include "hal/AudioHal.h"
#include "interfaces/StreamEngineInterface.h"
#include "interfaces/SubdeviceInterface.h"
#include "interfaces/UnitInterface.h"

namespace spine_test {

// Every fake appends "<who>:<what>" here, in call order.
std::vector<std::string>& Events();
bool HasEvent(const std::string& event);
// Position of the first event equal to event, or -1.
int EventIndex(const std::string& event);

constexpr ULONG kFakeTag = 'ekaF';

struct FakeUnitConfig {
  ULONG id = 0;
  ULONG type = 0;
  std::vector<ULONG> sources = {};
  bool selectorInput = false;  // answers SelectorInputInterface
  NTSTATUS restoreStatus = STATUS_SUCCESS;
};

class CFakeUnit : public UnitInterface,
                  public SelectorInterface,
                  public SelectorInputInterface,
                  public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CFakeUnit(const FakeUnitConfig& config);
  static CFakeUnit* New(const FakeUnitConfig& config);  // one reference

  ULONG GetUnitId() override { return config_.id; }
  ULONG GetUnitType() override { return config_.type; }
  ULONG GetNumOfSourceId() override { return static_cast<ULONG>(config_.sources.size()); }
  NTSTATUS GetSourceId(ULONG* count, ULONG* ids) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override { return STATUS_SUCCESS; }
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS InitSourceIds(ULONG, const ULONG*) override { return STATUS_SUCCESS; }

  NTSTATUS GetSelectorValue(ULONG* input) override;
  NTSTATUS SetSelectorValue(ULONG input) override;
  NTSTATUS GetNumOfSelectorInput(ULONG* count) override;
  NTSTATUS AddSelectorListener(SelectorInputInterface* listener) override;

  NTSTATUS SelectorChanging(ULONG, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS SetSelectedInput(ULONG input) override;
  NTSTATUS SetInputNumber(ULONG input) override;

  ULONG selected = 2;
  ULONG inputNumber = 0;
  ULONG selectedInput = 0;

 private:
  std::string Name() const { return "unit" + std::to_string(config_.id); }
  FakeUnitConfig config_;
};

// A PCM format of that many channels of that container at 48 kHz, all its bits valid.
WAVEFORMATEXTENSIBLE FakePcm(USHORT channels, USHORT bits);

struct FakeEngineConfig {
  ULONG type = 0;  // 0 render, 1 capture
  ULONG terminalTypeIndex = 1;
  bool asio = false;
  NTSTATUS unregisterStatus = STATUS_SUCCESS;
  std::vector<WAVEFORMATEXTENSIBLE> formats = {};
};

class CFakeStreamEngine : public StreamEngineBaseInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CFakeStreamEngine(const FakeEngineConfig& config) : CUnknown(nullptr), config_(config) {}
  static CFakeStreamEngine* New(const FakeEngineConfig& config);

  ULONG GetType() override { return config_.type; }
  ULONG GetTerminalTypeIndex() override { return config_.terminalTypeIndex; }
  NTSTATUS SetName(const WCHAR* name) override;
  NTSTATUS GetName(WCHAR* name) override;
  ULONG GetNumOfSupportFormat() override { return ULONG(config_.formats.size()); }
  NTSTATUS GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) override;
  ULONG GetUnitCount() override { return 0; }
  NTSTATUS GetUnit(ULONG, UnitInterface**) override { return STATUS_INVALID_PARAMETER; }
  NTSTATUS SetMiniportCreate(PFN_CREATE_MINIPORT_WAVERT create, const GUID* classId) override;
  NTSTATUS AttachMiniport(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) override;
  NTSTATUS UpdateMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN adapter) override;
  NTSTATUS UnregisterMiniport(PDEVICE_OBJECT) override;
  NTSTATUS ValidateFormat(WAVEFORMATEXTENSIBLE*) override { return STATUS_NO_MATCH; }
  NTSTATUS RegisterEngineCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS UnregisterEngineCallback(PVOID) override { return STATUS_SUCCESS; }
  NTSTATUS Reserved16() override { return STATUS_SUCCESS; }
  ULONG GetDefaultUrbLength() override { return 10; }
  NTSTATUS ProcessLocked(void*, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessUnlocked(void*, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS RunDspUnits(void*, ULONG, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessAuxA(float**, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessAuxAInternal(ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessAuxB(float**, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ProcessAuxBInternal(ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS Init(ULONG, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS GetStreamingTerminal(ULONG*) override { return STATUS_NOT_FOUND; }

  const FakeEngineConfig& Config() const { return config_; }
  std::string name;
  bool miniportCreateGiven = false;
  bool topologyAttached = false;

 private:
  FakeEngineConfig config_;
};

// The chip HAL a test plugs in through the adapter object's HAL creator.
struct TestHalConfig {
  std::vector<FakeEngineConfig> engines;
  NTSTATUS probeStatus = STATUS_SUCCESS;
  NTSTATUS featureSwitchStatus = STATUS_SUCCESS;
};
TestHalConfig& HalConfig();
// Runs inside the test HAL's Stop, to look at the world at that moment.
std::function<void()>& OnHalStop();
// Runs inside the test HAL's SetFeatureSwitch, while a request is in the HAL.
std::function<void()>& OnHalFeatureSwitch();

class CTestHal : public CAudioHal {
 public:
  explicit CTestHal(PUNKNOWN outer) : CAudioHal(outer) {}
  ~CTestHal() override;  // logs "hal:destroyed"
  static NTSTATUS Create(PUNKNOWN* unknown, PUNKNOWN outer, USHORT vendorId, USHORT productId);

  NTSTATUS ProbHW() override;
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS SetFeatureSwitch(ULONG value) override;
  NTSTATUS GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) override;
  void PowerChangeState(POWER_STATE newState) override;
  ULONG CurrentPowerState() const { return PowerState; }
};

// A topology miniport that answers only what the adapter asks of it.
class CFakeTopologyMiniport : public IMiniportTopology, public SubdeviceInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CFakeTopologyMiniport() : CUnknown(nullptr) {}
  static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_TYPE poolType);

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;
  NTSTATUS ResolveConnection(ULONG* value) override;
  const WCHAR* GetSubdeviceName() override { return u"Topology"; }
};

}  // namespace spine_test
