/*
 * Provides the fakes the spine tests plug into the driver: configurable units, stream engines, a
 * chip HAL and a topology miniport. Each fake pushes "<who>:<what>" strings into a single
 * process-wide event list, and tests read call order back with EventIndex. The HAL settings and
 * the two hooks are function-local statics, so they outlive a single test; SpineTest::SetUp resets
 * them. CTestHal::ProbHW builds one fake engine per configured entry and hands each to the HAL
 * base class, and the HAL's Stop and SetFeatureSwitch run the hooks so a test can act while a
 * request is inside the HAL.
 */
#include "SpineFakes.h"

#include <algorithm>

namespace spine_test {

std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

bool HasEvent(const std::string& event) { return EventIndex(event) >= 0; }

// Returns only the first match, so a repeated event reports its earliest position; tests comparing
// D0 and D3 rely on each state appearing once after Events() is cleared.
int EventIndex(const std::string& event) {
  const auto& events = Events();
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}

TestHalConfig& HalConfig() {
  static TestHalConfig config;
  return config;
}

std::function<void()>& OnHalStop() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& OnHalFeatureSwitch() {
  static std::function<void()> hook;
  return hook;
}

namespace {

// Hands out the given interface pointer and adds a reference, so every successful query leaves the
// caller owning one reference it must release.
NTSTATUS Answer(PVOID face, PVOID* object) {
  *object = face;
  static_cast<PUNKNOWN>(face)->AddRef();
  return STATUS_SUCCESS;
}

// Keeps only the low byte of each WCHAR; a null pointer or empty text gives an empty string.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
CFakeUnit::CFakeUnit(const FakeUnitConfig& config) : CUnknown(nullptr), config_(config) {}

// NonDelegatingAddRef gives the caller the one reference the header promises.
CFakeUnit* CFakeUnit::New(const FakeUnitConfig& config) {
  auto* unit = new (NonPagedPoolNx, kFakeTag) CFakeUnit(config);
  unit->NonDelegatingAddRef();
  return unit;
}

// The selector interfaces are answered only when the config enables them, so a test can make a
// unit look like a selector, a selector input, or neither; any other IID fails with
// STATUS_INVALID_PARAMETER and a null object.
NTSTATUS CFakeUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_UnitInterface)) {
    return Answer(static_cast<UnitInterface*>(this), object);
  }
  if (IsEqualGUID(iid, IID_SelectorInterface) && config_.type == kUnitTypeSelector) {
    return Answer(static_cast<SelectorInterface*>(this), object);
  }
  if (IsEqualGUID(iid, IID_SelectorInputInterface) && config_.selectorInput) {
    return Answer(static_cast<SelectorInputInterface*>(this), object);
  }
  return STATUS_INVALID_PARAMETER;
}

// count is in and out: it is clamped to the number of sources before copying, so a count of 5 with
// 3 sources copies 3 ids and writes back 3.
NTSTATUS CFakeUnit::GetSourceId(ULONG* count, ULONG* ids) {
  if (count == nullptr || ids == nullptr) return STATUS_INVALID_PARAMETER;
  *count = std::min<ULONG>(*count, static_cast<ULONG>(config_.sources.size()));
  std::copy_n(config_.sources.begin(), *count, ids);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUnit::RestoreValues() {
  // Returns the configured status, so a test can make restoring fail for one unit.
  Events().push_back(Name() + ":restore");
  return config_.restoreStatus;
}

NTSTATUS CFakeUnit::Start() {
  Events().push_back(Name() + ":start");
  return STATUS_UNSUCCESSFUL;  // results of unit starts are ignored
}

NTSTATUS CFakeUnit::Stop() {
  Events().push_back(Name() + ":stop");
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CFakeUnit::GetSelectorValue(ULONG* input) {
  *input = selected;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUnit::SetSelectorValue(ULONG input) {
  selected = input;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUnit::GetNumOfSelectorInput(ULONG* count) {
  *count = static_cast<ULONG>(config_.sources.size());
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUnit::AddSelectorListener(SelectorInputInterface* listener) {
  // Logs the listener's unit id by casting it back to CFakeUnit, so the listener passed in must be
  // a CFakeUnit.
  Events().push_back(Name() + ":listener:unit" + std::to_string(static_cast<CFakeUnit*>(listener)->config_.id));
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUnit::SetSelectedInput(ULONG input) {
  selectedInput = input;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeUnit::SetInputNumber(ULONG input) {
  inputNumber = input;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
WAVEFORMATEXTENSIBLE FakePcm(USHORT channels, USHORT bits) {
  // For 2 channels of 16 bits, nBlockAlign is 4 and nAvgBytesPerSec is 192000; cbSize is the 22
  // extra bytes of the extensible part.
  WAVEFORMATEXTENSIBLE f = {};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = 48000;
  f.Format.nBlockAlign = USHORT(channels * bits / 8);
  f.Format.nAvgBytesPerSec = 48000 * f.Format.nBlockAlign;
  f.Format.wBitsPerSample = bits;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = bits;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

NTSTATUS CFakeStreamEngine::GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) {
  // Indexes past the configured formats fail, so GetNumOfSupportFormat bounds the valid range.
  if (format == nullptr || index >= config_.formats.size()) return STATUS_INVALID_PARAMETER;
  *format = config_.formats[index];
  return STATUS_SUCCESS;
}

CFakeStreamEngine* CFakeStreamEngine::New(const FakeEngineConfig& config) {
  auto* engine = new (NonPagedPoolNx, kFakeTag) CFakeStreamEngine(config);
  if (engine != nullptr) engine->NonDelegatingAddRef();
  return engine;
}

NTSTATUS CFakeStreamEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_StreamEngineBaseInterface)) {
    return Answer(static_cast<StreamEngineBaseInterface*>(this), object);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CFakeStreamEngine::SetName(const WCHAR* text) {
  name = Narrow(text);
  Events().push_back("engine:name:" + name);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeStreamEngine::GetName(WCHAR* out) {
  // Writes the name and a terminating zero with no length check, so the caller's buffer must fit
  // the name plus one.
  for (char c : name) *out++ = static_cast<WCHAR>(c);
  *out = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CFakeStreamEngine::SetMiniportCreate(PFN_CREATE_MINIPORT_WAVERT create, const GUID* classId) {
  // Records whether a usable creator for the WaveRT port class was given, separately from the
  // status, which only tests that create is non-null.
  miniportCreateGiven = create != nullptr && classId != nullptr && IsEqualGUID(*classId, CLSID_PortWaveRT);
  return create != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS CFakeStreamEngine::AttachMiniport(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) {
  topologyAttached = topologyPort != nullptr && topologyMiniport != nullptr;
  return topologyAttached ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS CFakeStreamEngine::UpdateMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN adapter) {
  Events().push_back("engine:update:" + name);
  return adapter != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CFakeStreamEngine::UnregisterMiniport(PDEVICE_OBJECT) {
  // The configured status lets a test make unregistering one engine fail.
  Events().push_back("engine:unregister:" + name);
  return config_.unregisterStatus;
}

// ---------------------------------------------------------------------------------------------
NTSTATUS CTestHal::Create(PUNKNOWN* unknown, PUNKNOWN outer, USHORT, USHORT) {
  // outer is handed to the base so the HAL can be aggregated; the caller receives the inner
  // unknown with one added reference.
  auto* hal = new (NonPagedPoolNx, kFakeTag) CTestHal(outer);
  if (hal == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = hal->GetInnerUnknown();
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS CTestHal::ProbHW() {
  Events().push_back("hal:probe");
  // A failing configured probe status stops the probe before any engine is made.
  if (!NT_SUCCESS(HalConfig().probeStatus)) return HalConfig().probeStatus;
  for (const auto& config : HalConfig().engines) {
    CFakeStreamEngine* engine = CFakeStreamEngine::New(config);
    if (engine == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = InsertStreamEngine(engine);
    // Drops the reference New gave, whatever InsertStreamEngine returned; the first engine that
    // fails to insert ends the loop and leaves the earlier ones inserted.
    engine->Release();
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTestHal::Start() {
  Events().push_back("hal:start");
  return CAudioHal::Start();
}

NTSTATUS CTestHal::Stop() {
  Events().push_back("hal:stop");
  // The hook runs before the base Stop, so it sees the HAL still running.
  if (OnHalStop()) OnHalStop()();
  return CAudioHal::Stop();
}

CTestHal::~CTestHal() { Events().push_back("hal:destroyed"); }

NTSTATUS CTestHal::SetFeatureSwitch(ULONG value) {
  Events().push_back("hal:feature:" + std::to_string(value));
  // The hook runs after the event is logged and before the configured status is returned; the
  // routing test stops the device from here to catch a request inside the HAL.
  if (OnHalFeatureSwitch()) OnHalFeatureSwitch()();
  return HalConfig().featureSwitchStatus;
}

NTSTATUS CTestHal::GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  *info = {};
  const auto& engines = HalConfig().engines;
  // An index outside the configured engines gets zeroed info and still succeeds.
  if (engineIndex < engines.size() && engines[engineIndex].asio) info->Flags = kHalFlagAsioInterface;
  return STATUS_SUCCESS;
}

void CTestHal::PowerChangeState(POWER_STATE newState) {
  // DEVICE_POWER_STATE counts PowerDeviceD0 as 1, so subtracting one yields the D number:
  // PowerDeviceD3, value 4, logs "hal:power:D3".
  Events().push_back("hal:power:D" + std::to_string(newState.DeviceState - 1));
  CAudioHal::PowerChangeState(newState);
}

// ---------------------------------------------------------------------------------------------
NTSTATUS CFakeTopologyMiniport::Create(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE poolType) {
  // The class id and outer unknown are ignored; the object goes into whatever pool the caller asks
  // for.
  auto* miniport = new (poolType, kFakeTag) CFakeTopologyMiniport();
  if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<IMiniportTopology*>(miniport);
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS CFakeTopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
    return Answer(static_cast<IMiniportTopology*>(this), object);
  }
  if (IsEqualGUID(iid, IID_SubdeviceInterface)) return Answer(static_cast<SubdeviceInterface*>(this), object);
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CFakeTopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  // A zeroed static descriptor describes a filter with no pins or nodes, and stays valid after the
  // call returns.
  static const PCFILTER_DESCRIPTOR kEmpty = {};
  *description = const_cast<PPCFILTER_DESCRIPTOR>(&kEmpty);
  return STATUS_SUCCESS;
}

NTSTATUS CFakeTopologyMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) {
  // Logged before the check, so a failing Init still shows in the events.
  Events().push_back("topology:init");
  return unknownAdapter != nullptr && port != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CFakeTopologyMiniport::ResolveConnection(ULONG* value) {
  // A null pointer is accepted and left alone.
  if (value != nullptr) *value = 0;
  return STATUS_SUCCESS;
}

}  // namespace spine_test
