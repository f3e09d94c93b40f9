// The port class driver as an adapter driver sees it: registration, start through the PDO's
// stack, ports that initialise miniports, subdevices, connections, power, removal.
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include <portcls.h>
#include <testing/io.h>
#include <testing/ks_port.h>
#include <testing/platform.h>
#include <testing/portcls.h>
#include <testing/registry.h>

namespace {

constexpr ULONG kTag = 'tseT';

// Serves as every dispatch routine of the bus driver and completes each IRP at once. PnP IRPs are
// forced to success so that start and remove, passed down from the FDO, succeed. Other IRPs keep
// the status they arrived with, and that status is also the return value.
NTSTATUS BusCompletes(PDEVICE_OBJECT, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_PNP) irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Topology miniport that also takes power notifications. It records what Init received and the
// last device state it was told of. Its description and Init result are public fields that tests
// set beforehand and read afterwards.
class CTestMiniport : public IMiniportTopology, public IPowerNotify, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CTestMiniport);
  // The description is handed out even when null. A null description answers
  // STATUS_NOT_IMPLEMENTED, so only fixtures that set one, such as KsFilterFile, give the port a
  // filter to serve.
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* out) override {
    *out = description;
    return description != nullptr ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Stores the adapter and port without taking references and returns initResult, which a test can
  // set to an error to make the port's Init fail.
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override {
    initAdapter = adapter;
    initPort = port;
    return initResult;
  }
  void PowerChangeNotify(POWER_STATE state) override { lastNotified = state.DeviceState; }

  PPCFILTER_DESCRIPTOR description = nullptr;
  PUNKNOWN initAdapter = nullptr;
  PPORTTOPOLOGY initPort = nullptr;
  NTSTATUS initResult = STATUS_SUCCESS;
  DEVICE_POWER_STATE lastNotified = PowerDeviceUnspecified;
};

// IUnknown, IMiniport and IMiniportTopology all resolve to the same IMiniportTopology-cast
// pointer, so the unknown the tests compare against is
// PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(this)). The IPowerNotify answer is what the power test
// relies on to see lastNotified change. Any other interface leaves *object null and fails with
// STATUS_INVALID_PARAMETER.
NTSTATUS CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology))
    *object = PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(this));
  else if (IsEqualGUID(iid, IID_IPowerNotify))
    *object = static_cast<PPOWERNOTIFY>(this);
  if (!*object) return STATUS_INVALID_PARAMETER;
  // The caller receives an owned reference, so the returned interface is AddRef'd before success.
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// Adapter power management that appends every PowerChangeState to changes in arrival order and
// accepts every query, so the power test can check the exact sequence of states.
class CTestAdapter : public IAdapterPowerManagement, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CTestAdapter);
  void PowerChangeState(POWER_STATE state) override { changes.push_back(state.DeviceState); }
  NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
  std::vector<DEVICE_POWER_STATE> changes;
};

// Only IUnknown and IAdapterPowerManagement are answered; every other interface fails with a null
// pointer.
NTSTATUS CTestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement))
    *object = PUNKNOWN(static_cast<PADAPTERPOWERMANAGEMENT>(this));
  if (!*object) return STATUS_INVALID_PARAMETER;
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// A miniport that holds its port, and the port's event list, from Init until it goes, as the
// driver's miniports do.
class CHoldingMiniport : public IMiniportTopology, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  // Counts live instances in *alive, which tests read to see when a port and its miniport have
  // both been freed.
  explicit CHoldingMiniport(int* alive) : CUnknown(nullptr), alive_(alive) { ++*alive_; }
  // Releases only what Init managed to take, events before port, then drops the live count.
  ~CHoldingMiniport() override {
    if (events_) events_->Release();
    if (port_) port_->Release();
    --*alive_;
  }
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Taking a reference on the port closes a cycle: the port holds this miniport and this miniport
  // holds the port. The IPortEvents query takes a further reference on the port, and its status
  // becomes Init's result.
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) override {
    port_ = port;
    port_->AddRef();
    return port_->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events_));
  }

 private:
  int* alive_;
  PPORTTOPOLOGY port_ = nullptr;
  PPORTEVENTS events_ = nullptr;
};

NTSTATUS CHoldingMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology))
    *object = PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(this));
  if (!*object) return STATUS_INVALID_PARAMETER;
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// What the adapter's start routine does; the fixture inspects it afterwards.
struct StartPlan {
  CTestAdapter* adapter = nullptr;
  CTestMiniport* miniport = nullptr;
  // Set by the start routine and released by TearDown, so a start that fails after PcNewPort still
  // has its port released.
  PPORT port = nullptr;
  // Atomic because the start routine runs on whichever thread carries the start IRP.
  std::atomic<int> starts{0};
};
// The start routine has no context argument, so it reaches the fixture's plan through this global,
// which SetUp assigns before any start.
StartPlan* gPlan = nullptr;

// Creates a topology port and binds the fixture's miniport and adapter to it with the start IRP
// and resources. It then registers the port as the "Topology" subdevice and the adapter for power
// management. Each step returns at once on failure, so later steps only run on a port that is
// fully set up.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
  StartPlan& plan = *gPlan;
  plan.starts++;
  NTSTATUS status = PcNewPort(&plan.port, CLSID_PortTopology);
  if (!NT_SUCCESS(status)) return status;
  status = plan.port->Init(fdo, irp, PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(plan.miniport)),
                           PUNKNOWN(static_cast<PADAPTERPOWERMANAGEMENT>(plan.adapter)), resources);
  if (!NT_SUCCESS(status)) return status;
  status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Topology"), plan.port);
  if (!NT_SUCCESS(status)) return status;
  return PcRegisterAdapterPowerManagement(PUNKNOWN(static_cast<PADAPTERPOWERMANAGEMENT>(plan.adapter)), fdo);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // The arguments after the start routine are the maximum number of subdevice objects (20) and the
  // device-extension size (704). The first test checks the FDO's Size against that extension size.
  return PcAddAdapterDevice(driver, pdo, StartDevice, 20, 704);
}

class AdapterDevice : public testing::Test {
 protected:
  // The fixture keeps one reference on the adapter and one on the miniport for the whole test. A
  // bus driver owns the PDO; the adapter driver is registered with port class, and its AddDevice
  // is called directly as the PnP manager would, which attaches the FDO on top of the PDO.
  void SetUp() override {
    gPlan = &plan_;
    plan_.adapter = new (NonPagedPoolNx, kTag) CTestAdapter(nullptr);
    plan_.adapter->AddRef();
    plan_.miniport = new (NonPagedPoolNx, kTag) CTestMiniport(nullptr);
    plan_.miniport->AddRef();
    bus_ = platform::CreateDriverObject(u"bus");
    // Every major function, not only PnP, so any IRP the adapter's stack forwards down is
    // completed.
    for (auto& entry : bus_->MajorFunction) entry = BusCompletes;
    ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_USB, 0, FALSE, &pdo_), STATUS_SUCCESS);
    driver_ = platform::CreateDriverObject(u"adapter");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\adapter");
    ASSERT_EQ(PcInitializeAdapterDriver(driver_, &path, AddDevice), STATUS_SUCCESS);
    ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo_), STATUS_SUCCESS);
    // The FDO can be found only now, once PcAddAdapterDevice has attached it above the PDO.
    fdo_ = pdo_->AttachedDevice;
  }

  // Removal runs only if the device is still live, since one test removes it itself. It comes
  // before the fixture drops its references so that port class releases what it held first. The
  // PDO is deleted only after the FDO has gone from above it.
  void TearDown() override {
    if (platform::IsLiveDevice(fdo_)) {
      EXPECT_EQ(platform::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    }
    if (plan_.port) plan_.port->Release();
    plan_.miniport->Release();
    plan_.adapter->Release();
    IoDeleteDevice(pdo_);
    platform::DeleteDriverObject(driver_);
    platform::DeleteDriverObject(bus_);
  }

  StartPlan plan_;
  PDRIVER_OBJECT bus_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};

TEST_F(AdapterDevice, AddDeviceAttachesAnFdoWithTheRequestedExtension) {
  ASSERT_NE(fdo_, nullptr);
  EXPECT_EQ(fdo_->DriverObject, driver_);
  // Attaching above the PDO makes the FDO's stack one location deeper.
  EXPECT_EQ(fdo_->StackSize, pdo_->StackSize + 1);
  EXPECT_EQ(fdo_->Size, sizeof(DEVICE_OBJECT) + 704);
  PDEVICE_OBJECT pdo = nullptr;
  EXPECT_EQ(PcGetPhysicalDeviceObject(fdo_, &pdo), STATUS_SUCCESS);
  EXPECT_EQ(pdo, pdo_);
}

TEST_F(AdapterDevice, StartRunsTheStartRoutineAndThePortInitialisesItsMiniport) {
  // The start IRP goes to the top of the PDO's stack, where port class handles it and calls
  // StartDevice exactly once.
  EXPECT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(plan_.starts, 1);
  ASSERT_NE(plan_.miniport->initPort, nullptr);
  EXPECT_EQ(plan_.miniport->initAdapter, PUNKNOWN(static_cast<PADAPTERPOWERMANAGEMENT>(plan_.adapter)));
  auto subdevices = platform::Subdevices(fdo_);
  ASSERT_EQ(subdevices.size(), 1u);
  EXPECT_EQ(subdevices[0].name, u"Topology");
  EXPECT_TRUE(IsEqualGUID(subdevices[0].portClass, CLSID_PortTopology));
  EXPECT_EQ(subdevices[0].miniport, PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(plan_.miniport)));
  // "TOPOLOGY" collides with the already registered "Topology", so subdevice names compare without
  // regard to case.
  EXPECT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"TOPOLOGY"), plan_.port), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(AdapterDevice, PhysicalConnectionsNeedRegisteredPortsAndUnregisterOnce) {
  ASSERT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  PPORT other;
  ASSERT_EQ(PcNewPort(&other, CLSID_PortWaveRT), STATUS_SUCCESS);
  // A physical connection is refused while one end is a port not yet registered as a subdevice.
  EXPECT_EQ(PcRegisterPhysicalConnection(fdo_, other, 1, plan_.port, 0), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"Wave"), other), STATUS_SUCCESS);
  EXPECT_EQ(PcRegisterPhysicalConnection(fdo_, other, 1, plan_.port, 0), STATUS_SUCCESS);
  PUNREGISTERPHYSICALCONNECTION unregister;
  ASSERT_EQ(other->QueryInterface(IID_IUnregisterPhysicalConnection, reinterpret_cast<PVOID*>(&unregister)), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterPhysicalConnection(fdo_, other, 1, plan_.port, 0), STATUS_SUCCESS);
  // The second unregistration finds no connection left to remove.
  EXPECT_EQ(unregister->UnregisterPhysicalConnection(fdo_, other, 1, plan_.port, 0), STATUS_NOT_FOUND);
  unregister->Release();
  PUNREGISTERSUBDEVICE unregisterSubdevice;
  ASSERT_EQ(other->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregisterSubdevice)), STATUS_SUCCESS);
  EXPECT_EQ(unregisterSubdevice->UnregisterSubdevice(fdo_, other), STATUS_SUCCESS);
  unregisterSubdevice->Release();
  // Only the start routine's "Topology" subdevice remains once "Wave" is unregistered.
  EXPECT_EQ(platform::Subdevices(fdo_).size(), 1u);
  other->Release();
}

TEST_F(AdapterDevice, PowerRequestsReachTheAdapterAndEveryMiniport) {
  ASSERT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  // D3 arrives first through a direct device power IRP; D0 then comes through a power IRP
  // requested from the power manager.
  EXPECT_EQ(platform::SendDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  std::atomic<bool> completed{false};
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  // The completion routine must convert to a plain function pointer, so it cannot capture; it
  // reaches the flag through this static, which is reassigned on every run.
  static std::atomic<bool>* done;
  done = &completed;
  EXPECT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d0,
                              [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK status) {
                                if (NT_SUCCESS(status->Status)) *done = true;
                              },
                              nullptr, nullptr),
            STATUS_PENDING);
  // The requested IRP pends, and waiting for idle lets it finish and run its completion routine
  // before the checks.
  platform::WaitUntilIdle();
  EXPECT_TRUE(completed);
  EXPECT_EQ(plan_.adapter->changes, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
  EXPECT_EQ(plan_.miniport->lastNotified, PowerDeviceD0);
  EXPECT_EQ(platform::AdapterPowerState(fdo_), PowerDeviceD0);
}

TEST_F(AdapterDevice, RemovalDetachesAndDeletesTheFdoAndReleasesWhatPortClsHeld) {
  ASSERT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(platform::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(platform::IsLiveDevice(fdo_));
  EXPECT_EQ(pdo_->AttachedDevice, nullptr);
  // A count of 1 is the fixture's own reference, so port class dropped every reference it took on
  // the adapter during start.
  EXPECT_EQ(plan_.adapter->GetReferenceCount(), 1);
}

TEST_F(AdapterDevice, VersionQueryAnswersTheEmulatedVersion) {
  // Sets the number IPortClsVersion reports, which the port then answers with 10.
  platform::SetPortClsVersion(10);
  PPORT port;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
  PPORTCLSVERSION version;
  ASSERT_EQ(port->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&version)), STATUS_SUCCESS);
  EXPECT_EQ(version->GetVersion(), 10u);
  version->Release();
  port->Release();
  // A class GUID that matches no port kind, so PcNewPort refuses it.
  GUID unknownClass{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(PcNewPort(&port, unknownClass), STATUS_NOT_SUPPORTED);
}

TEST_F(AdapterDevice, DriverKeySubkeysPersistThroughTheRegistryKeyInterface) {
  PREGISTRYKEY driverKey, settings;
  ASSERT_EQ(PcNewRegistryKey(&driverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, fdo_, nullptr, nullptr, 0, nullptr),
            STATUS_SUCCESS);
  UNICODE_STRING name, value;
  RtlInitUnicodeString(&name, u"Settings");
  ASSERT_EQ(driverKey->NewSubKey(&settings, nullptr, KEY_ALL_ACCESS, &name, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
  RtlInitUnicodeString(&value, u"Level");
  ULONG level = 7;
  EXPECT_EQ(settings->SetValueKey(&value, REG_DWORD, &level, sizeof(level)), STATUS_SUCCESS);
  settings->Release();
  driverKey->Release();
  // The subkey and value are read back in a different case ("settings", "LEVEL") than they were
  // written, so registry names are looked up without regard to case. A REG_DWORD of 7 is stored as
  // four little-endian bytes, 07 00 00 00.
  auto stored = platform::GetRegistryValue(platform::DeviceKeyPath(pdo_, PLUGPLAY_REGKEY_DRIVER) + u"\\settings", u"LEVEL");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{7, 0, 0, 0}));
}

// A topology port bound to a miniport that holds it, registered under the name when one is
// given; the port's unknown stays valid while the two hold each other.
PUNKNOWN HeldPort(PDEVICE_OBJECT fdo, int* alive, const char16_t* name) {
  // The miniport starts with one reference, which is the caller's.
  auto* miniport = new (NonPagedPoolNx, kTag) CHoldingMiniport(alive);
  miniport->AddRef();
  PPORT port = nullptr;
  EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
  EXPECT_EQ(port->Init(fdo, nullptr, PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(miniport)), nullptr, nullptr),
            STATUS_SUCCESS);
  // From here only the port's reference keeps the miniport alive.
  miniport->Release();
  if (name) {
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(name), port), STATUS_SUCCESS);
  }
  // From here the port lives only by the miniport's reference and, when named, by its
  // registration. The returned pointer is borrowed: callers never release it.
  port->Release();
  return port;
}

// Port and miniport hold each other; the port lets go when its subdevice is unregistered, or
// when the device it was initialised for goes, registered or not, and then both are freed.
TEST_F(AdapterDevice, APortDropsItsMiniportWhenItsSubdeviceGoes) {
  ASSERT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  int alive = 0;
  // "Unregistered" is registered here and unregistered later, to show that unregistration breaks
  // the cycle.
  PUNKNOWN unregistered = HeldPort(fdo_, &alive, u"Unregistered");
  HeldPort(fdo_, &alive, u"Registered");
  HeldPort(fdo_, &alive, nullptr);  // as a start that failed before registering leaves it
  EXPECT_EQ(alive, 3) << "each pair keeps itself";
  PUNREGISTERSUBDEVICE unregister;
  ASSERT_EQ(plan_.port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)),
            STATUS_SUCCESS);
  // Any port's IUnregisterSubdevice can unregister another port of the same device, given that
  // port's unknown.
  EXPECT_EQ(unregister->UnregisterSubdevice(fdo_, unregistered), STATUS_SUCCESS);
  unregister->Release();
  EXPECT_EQ(alive, 2);
  // "Topology" and "Registered" remain; the unnamed pair was never a subdevice.
  EXPECT_EQ(platform::Subdevices(fdo_).size(), 2u);
  EXPECT_EQ(platform::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  // Removal frees both the registered pair and the pair that never registered.
  EXPECT_EQ(alive, 0);
}

// A KS client that reached a miniport through its port, or a subdevice record, keeps it while
// the driver unregisters the subdevice under it.
TEST_F(AdapterDevice, AMiniportHandedOutOutlivesTheUnregistrationOfItsSubdevice) {
  ASSERT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  int alive = 0;
  PUNKNOWN registered = HeldPort(fdo_, &alive, u"Held");
  // The port handed out a counted reference to its miniport, and the copied records hold
  // references of their own.
  platform::ComRef<IMiniport> miniport = platform::ks::PortFrom(registered)->Miniport();
  std::vector<platform::SubdeviceRecord> records = platform::Subdevices(fdo_);
  PUNREGISTERSUBDEVICE unregister;
  ASSERT_EQ(plan_.port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister)),
            STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(fdo_, registered), STATUS_SUCCESS);
  unregister->Release();
  EXPECT_EQ(alive, 1) << "the caller's reference keeps it";
  PPCFILTER_DESCRIPTOR description = nullptr;
  // The miniport can still be called after the unregistration, and it answers as CHoldingMiniport
  // does.
  EXPECT_EQ(miniport->GetDescription(&description), STATUS_NOT_IMPLEMENTED);
  miniport.reset();
  EXPECT_EQ(alive, 1) << "so does the record's";
  records.clear();
  EXPECT_EQ(alive, 0);
}

TEST_F(AdapterDevice, EveryPortKindAnswersItsOwnFaceAndThePortClsServices) {
  struct Case {
    const GUID* portClass;
    const GUID* face;
  };
  // Each port class paired with the one port interface it alone should answer.
  const Case cases[] = {{&CLSID_PortTopology, &IID_IPortTopology},
                        {&CLSID_PortWaveRT, &IID_IPortWaveRT},
                        {&CLSID_PortWaveCyclic, &IID_IPortWaveCyclic}};
  const GUID* faces[] = {&IID_IPortTopology, &IID_IPortWaveRT, &IID_IPortWaveCyclic};
  // Interfaces that every port kind must answer whatever its class.
  const GUID* services[] = {&IID_IPort, &IID_IPortEvents, &IID_IUnregisterSubdevice,
                            &IID_IUnregisterPhysicalConnection, &IID_IPortClsVersion};
  for (const Case& c : cases) {
    PPORT port;
    ASSERT_EQ(PcNewPort(&port, *c.portClass), STATUS_SUCCESS);
    auto object = platform::ks::PortFrom(port);
    ASSERT_TRUE(object);
    EXPECT_TRUE(IsEqualGUID(object->PortClass(), *c.portClass));
    for (const GUID* iid : faces) {
      PUNKNOWN face = nullptr;
      // The IID pointers in cases and faces point to the same globals, so comparing the pointers
      // is enough. Each query succeeds exactly when it asks for this kind's own face.
      EXPECT_EQ(NT_SUCCESS(port->QueryInterface(*iid, reinterpret_cast<PVOID*>(&face))), iid == c.face);
      if (face) {
        EXPECT_EQ(platform::ks::PortFrom(face).get(), object.get()) << "every face leads to the one port";
        face->Release();
      }
    }
    for (const GUID* iid : services) {
      PUNKNOWN service = nullptr;
      EXPECT_EQ(port->QueryInterface(*iid, reinterpret_cast<PVOID*>(&service)), STATUS_SUCCESS);
      if (service) service->Release();
    }
    port->Release();
  }
  // The miniport's unknown and a null pointer must not be taken for ports.
  EXPECT_FALSE(platform::ks::PortFrom(PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(plan_.miniport)))) << "not a port";
  EXPECT_FALSE(platform::ks::PortFrom(nullptr));
}

TEST_F(AdapterDevice, PortsFailAsAskedAndBindOneMiniportOnce) {
  PPORT port = nullptr;
  // The next port creation fails with STATUS_INSUFFICIENT_RESOURCES and leaves the output null.
  // Only one call fails, so the following creation succeeds.
  platform::FailCall(platform::Fault::Port, 1);
  EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(port, nullptr);
  ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
  PUNKNOWN miniport = PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(plan_.miniport));
  // The reference count before any Init, used as the baseline for both checks below.
  const LONG held = plan_.miniport->GetReferenceCount();
  plan_.miniport->initResult = STATUS_DEVICE_CONFIGURATION_ERROR;
  EXPECT_EQ(port->Init(fdo_, nullptr, miniport, nullptr, nullptr), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(plan_.miniport->GetReferenceCount(), held) << "a failed Init keeps no miniport";
  plan_.miniport->initResult = STATUS_SUCCESS;
  EXPECT_EQ(port->Init(fdo_, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
  // A port already bound to a miniport refuses a second Init.
  EXPECT_EQ(port->Init(fdo_, nullptr, miniport, nullptr, nullptr), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(port->Init(fdo_, nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // Closing the port lets go of its miniport, so the count returns to the baseline before the port
  // itself is released.
  platform::ks::PortFrom(port)->Close();
  EXPECT_EQ(plan_.miniport->GetReferenceCount(), held);
  port->Release();
}

TEST_F(AdapterDevice, PortsAskTheirDeviceForPropertiesAndRegistryKeys) {
  // A six-byte property value that should come back whole in the 16-byte buffer, with a length of
  // 6.
  const std::vector<uint8_t> name = {'K', 0, 'v', 0, 0, 0};
  platform::SetDeviceRegistryProperty(pdo_, DevicePropertyDeviceDescription, name);
  PPORT port;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
  UCHAR buffer[16] = {};
  ULONG length = 0;
  EXPECT_EQ(port->GetDeviceProperty(DevicePropertyDeviceDescription, sizeof(buffer), buffer, &length),
            STATUS_INVALID_PARAMETER) << "no device before Init";
  ASSERT_EQ(port->Init(fdo_, nullptr, PUNKNOWN(static_cast<PMINIPORTTOPOLOGY>(plan_.miniport)), nullptr, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(port->GetDeviceProperty(DevicePropertyDeviceDescription, sizeof(buffer), buffer, &length), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), name);
  PREGISTRYKEY key = nullptr;
  EXPECT_EQ(port->NewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, nullptr, 0, nullptr), STATUS_SUCCESS);
  if (key) key->Release();
  platform::ks::PortFrom(port)->Close();
  port->Release();
}

// Filter properties of the test miniport, by id: 1 reads a word, 2 reports a word and writes
// nothing, 3 keeps the word set and answers a size query, 4 fails.
ULONG gStored = 0;
NTSTATUS FilterProperty(PPCPROPERTY_REQUEST request) {
  constexpr ULONG kWord = sizeof(ULONG);
  switch (request->PropertyItem->Id) {
    case 1:
      // The check happens before anything is written, so a short buffer stays untouched.
      if (request->ValueSize < kWord) return STATUS_BUFFER_TOO_SMALL;
      *static_cast<ULONG*>(request->Value) = 0x11223344;
      request->ValueSize = kWord;
      return STATUS_SUCCESS;
    case 2:
      // Claims a word of output without writing one, which is what the violation test expects port
      // class to report.
      request->ValueSize = kWord;
      return STATUS_SUCCESS;
    case 3:
      // A zero-length value is a size query: the needed size goes back with
      // STATUS_BUFFER_OVERFLOW, which the caller sees as Information 4.
      if (request->ValueSize == 0) {
        request->ValueSize = kWord;
        return STATUS_BUFFER_OVERFLOW;
      }
      // For a SET, Value holds the caller's bytes; for a GET, it is the output to fill.
      if (request->Verb == KSPROPERTY_TYPE_SET) gStored = *static_cast<ULONG*>(request->Value);
      else *static_cast<ULONG*>(request->Value) = gStored;
      request->ValueSize = kWord;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// The property set every item uses and every request from Ask names.
const GUID kTestSet = {0x0E1D2C3B, 0x4A59, 0x4687, {0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x0F}};
// GET and SET are the only verbs the items allow, so a BASICSUPPORT request is refused with
// STATUS_INVALID_DEVICE_REQUEST.
constexpr ULONG kGetSet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&kTestSet, 1, kGetSet, FilterProperty},
    {&kTestSet, 2, kGetSet, FilterProperty},
    {&kTestSet, 3, kGetSet, FilterProperty},
    {&kTestSet, 4, kGetSet, FilterProperty},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

class KsFilterFile : public AdapterDevice {
 protected:
  // The description is set before the start, so the miniport answers with a filter for everything
  // the port asks from then on. A file is then created on the registered subdevice for the
  // requests.
  void SetUp() override {
    AdapterDevice::SetUp();
    description_.AutomationTable = &kFilterAutomation;
    plan_.miniport->description = &description_;
    ASSERT_EQ(platform::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // "\topology" reaches the subdevice registered as "Topology", since names compare without
    // regard to case.
    file_ = platform::CreateFileObject(fdo_, u"\\topology");
    platform::Request create(fdo_, IRP_MJ_CREATE);
    ASSERT_EQ(create.File(file_).Send(), STATUS_SUCCESS);
  }
  // The file is closed before the base TearDown removes the device.
  void TearDown() override {
    EXPECT_EQ(platform::CloseFile(file_), STATUS_SUCCESS);
    AdapterDevice::TearDown();
  }
  struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<uint8_t> output;
  };
  // Sends a KSPROPERTY for id and verb from the test set, with an output buffer of outputLength
  // bytes preloaded with value; for a SET, that buffer carries the caller's value. Returns the
  // status, Information and final output bytes. Example: Ask(3, SET, 4, {5, 6, 7, 8}) makes the
  // handler store 0x08070605.
  Answer Ask(ULONG id, ULONG verb, ULONG outputLength, std::vector<uint8_t> value = {}) {
    KSPROPERTY property = {};
    property.Set = kTestSet;
    property.Id = id;
    property.Flags = verb;
    std::vector<uint8_t> input(sizeof(property));
    std::memcpy(input.data(), &property, sizeof(property));
    platform::Request request(fdo_, IRP_MJ_DEVICE_CONTROL);
    request.File(file_).DeviceControl(IOCTL_KS_PROPERTY, input, outputLength).OutputBytes(value);
    const NTSTATUS status = request.Send();
    return {status, request.Information(), request.Output()};
  }

  // Zeroed except for the automation table, which SetUp fills in.
  PCFILTER_DESCRIPTOR description_ = {};
  PFILE_OBJECT file_ = nullptr;
};

TEST_F(KsFilterFile, PropertyRequestsReachTheFiltersHandlersAsKsSendsThem) {
  const Answer read = Ask(1, KSPROPERTY_TYPE_GET, 8);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, 4u) << "the bytes returned";
  // The buffer is 8 bytes long and the handler wrote 4, so the last 4 stay zero.
  EXPECT_EQ(read.output, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0})) << "only those come back";

  const Answer query = Ask(3, KSPROPERTY_TYPE_GET, 0);
  EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(query.information, 4u) << "a size query answers the size";
  EXPECT_EQ(Ask(3, KSPROPERTY_TYPE_SET, 4, {5, 6, 7, 8}).status, STATUS_SUCCESS);
  EXPECT_EQ(gStored, 0x08070605u) << "a SET's value is the caller's buffer";
  // The GET returns the word the previous SET stored, in the same bytes.
  EXPECT_EQ(Ask(3, KSPROPERTY_TYPE_GET, 4).output, (std::vector<uint8_t>{5, 6, 7, 8}));

  const Answer small = Ask(1, KSPROPERTY_TYPE_GET, 2);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.output, std::vector<uint8_t>(2, 0)) << "an error copies nothing back";
  const Answer failed = Ask(4, KSPROPERTY_TYPE_GET, 4);
  EXPECT_EQ(failed.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(failed.information, 0u);
  // No item has id 9, so the request matches no handler.
  EXPECT_EQ(Ask(9, KSPROPERTY_TYPE_GET, 4).status, STATUS_NOT_FOUND);
  EXPECT_EQ(Ask(1, KSPROPERTY_TYPE_BASICSUPPORT, 4).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(KsFilterFile, AHandlerThatReportsBytesItNeverWroteIsCaught) {
  platform::ScopedViolationCapture violations;
  const Answer answer = Ask(2, KSPROPERTY_TYPE_GET, 4);
  EXPECT_EQ(answer.information, 4u);
  // The output is 0xCD throughout: the handler wrote nothing into the memory it was given.
  EXPECT_EQ(answer.output, std::vector<uint8_t>(4, 0xCD)) << "the fresh memory it was handed";
  EXPECT_TRUE(violations.Contains("wrote none")) << "a read that writes nothing is reported";
  // SET is the same handler and wrote nothing either, yet the test expects the message count to
  // stay at one.
  EXPECT_EQ(Ask(2, KSPROPERTY_TYPE_SET, 4, {1, 2, 3, 4}).status, STATUS_SUCCESS);
  EXPECT_EQ(violations.Messages().size(), 1u) << "a SET leaves the caller's value alone";
}

// The balance check after the test finds the port released.
TEST_F(KsFilterFile, AFilterFileDeletedWithoutACloseLetsItsPortGo) {
  PFILE_OBJECT second = platform::CreateFileObject(fdo_, u"\\Topology\\more");
  platform::Request create(fdo_, IRP_MJ_CREATE);
  ASSERT_EQ(create.File(second).Send(), STATUS_SUCCESS) << "names compare without case, up to a backslash";
  platform::DeleteFileObject(second);  // never closed: the port reference it held goes with it
  // No subdevice is named "nothing", so the create is refused.
  PFILE_OBJECT missing = platform::CreateFileObject(fdo_, u"\\nothing");
  platform::Request refused(fdo_, IRP_MJ_CREATE);
  EXPECT_EQ(refused.File(missing).Send(), STATUS_OBJECT_NAME_NOT_FOUND);
  platform::DeleteFileObject(missing);
}

}  // namespace
