// The stream engine's WaveRT subdevice as PortCls records it: registered with its physical
// connection to the topology while the engine's terminal is plugged or has no jacks, removed
// when it is unplugged, and nothing left behind by any failing step.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <testing/portcls.h>

#include "AdapterDeviceFixture.h"
#include "CoreTestSupport.h"
#include "units/TerminalUnits.h"
#include "miniport/MiniportFakes.h"

namespace {

using coretest::Held;
using coretest::Make;
using coretest::TestEngine;

// The engine-side pin the tests expect at the wave end of the physical connection.
constexpr ULONG kWavePin = 1;
constexpr ULONG kTopologyPinOffset = 3;  // the fake topology maps connection value v to pin v + 3

// What both fake miniports share: an empty filter, no intersection, and the answers to their
// own interface and SubdeviceInterface.
template <typename Miniport>
class FakeMiniport : public Miniport, public SubdeviceInterface, public CUnknown {
 public:
  // Declares the IUnknown methods, which delegate to CUnknown and to the
  // NonDelegatingQueryInterface defined below.
  DECLARE_STD_UNKNOWN();
  // No outer unknown is passed, so the object is its own COM identity.
  explicit FakeMiniport(const GUID& miniportIid) : CUnknown(nullptr), m_MiniportIid(miniportIid) {}
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    // One zeroed descriptor is shared by every instance. Because it is static, the pointer handed
    // out stays valid and is never freed.
    static const PCFILTER_DESCRIPTOR kEmpty = {};
    *description = const_cast<PPCFILTER_DESCRIPTOR>(&kEmpty);
    return STATUS_SUCCESS;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }

 private:
  GUID m_MiniportIid;
};

// IUnknown, IMiniport and the miniport's own interface all answer with the same Miniport base
// pointer, so identity comparisons hold. SubdeviceInterface answers with its own base. Any other
// interface leaves the output null and returns STATUS_INVALID_PARAMETER. A reference is added
// before a pointer is handed out.
template <typename Miniport>
NTSTATUS FakeMiniport<Miniport>::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  IUnknown* answer = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, m_MiniportIid))
    answer = static_cast<Miniport*>(this);
  if (IsEqualGUID(iid, IID_SubdeviceInterface)) answer = static_cast<SubdeviceInterface*>(this);
  if (answer == nullptr) return STATUS_INVALID_PARAMETER;
  answer->AddRef();
  *out = answer;
  return STATUS_SUCCESS;
}

// A topology miniport that maps the wave connection value to its pin.
class FakeTopologyMiniport : public FakeMiniport<IMiniportTopology> {
 public:
  FakeTopologyMiniport() : FakeMiniport(IID_IMiniportTopology) {}
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
  // Rewrites the value in place, so connection value v comes back as topology pin v + 3.
  NTSTATUS ResolveConnection(ULONG* value) override {
    *value += kTopologyPinOffset;
    return STATUS_SUCCESS;
  }
  const WCHAR* GetSubdeviceName() override { return u"Topology"; }
};

// How the wave miniports that the engine creates behave.
struct WaveBehaviour {
  // The status each create returns; a test sets a failure here to make creation fail before any
  // miniport is allocated.
  NTSTATUS createStatus = STATUS_SUCCESS;
  NTSTATUS initStatus = STATUS_SUCCESS;
  std::vector<ULONG> engineIndexes;  // the index each create was given
};
// A function-local static, reachable from Create, which as a plain function pointer has no other
// context. Tests reset it by assigning an empty WaveBehaviour.
WaveBehaviour& Wave() {
  static WaveBehaviour behaviour;
  return behaviour;
}

class FakeWaveMiniport : public FakeMiniport<IMiniportWaveRT> {
 public:
  FakeWaveMiniport() : FakeMiniport(IID_IMiniportWaveRT) {}
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return Wave().initStatus; }
  NTSTATUS NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_IMPLEMENTED; }
  // Reports connection value 0 on every call.
  NTSTATUS ResolveConnection(ULONG* value) override {
    *value = 0;
    return STATUS_SUCCESS;
  }
  const WCHAR* GetSubdeviceName() override { return u"Wave"; }

  // Records the engine index before looking at createStatus, so a failing create is counted too,
  // and its output stays null. On success it hands out the WaveRT interface with a reference added
  // for the caller.
  static NTSTATUS Create(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE poolType, ULONG engineIndex) {
    *unknown = nullptr;
    Wave().engineIndexes.push_back(engineIndex);
    if (!NT_SUCCESS(Wave().createStatus)) return Wave().createStatus;
    auto* miniport = new (poolType, coretest::kTestTag) FakeWaveMiniport();
    *unknown = static_cast<IMiniportWaveRT*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
  }
};

// A terminal whose one jack a test plugs and unplugs.
template <typename Base>
class JackTerminal : public Base {
 public:
  explicit JackTerminal(ULONG id) : Base(nullptr, id) {}
  // Writes jack 0 directly, so the terminal must have been initialised with at least one jack. The
  // tests call it only when the case has jacks.
  void SetPlugged(bool plugged) { this->m_Jacks[0].IsConnected = plugged ? 1 : 0; }
};
using RenderJackTerminal = JackTerminal<COutputTerminalUnit>;
using CaptureJackTerminal = JackTerminal<CInputTerminalUnit>;

// Returns the object's IUnknown pointer for identity comparison and releases the reference the
// query added. The pointer is only meaningful while something else holds the object.
PUNKNOWN Identity(PUNKNOWN unknown) {
  PUNKNOWN identity = nullptr;
  unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&identity));
  identity->Release();
  return identity;
}

// How NewEngine sets an engine up. Outside the fixture: a default argument of a nested class's
// type needs that class complete, which it is not inside the fixture's definition.
struct EngineSetup {
  bool listed = true;      // among the adapter's stream engines
  bool withCreate = true;  // given the wave miniport's create function
};

class StreamEngineMiniportTest : public ::testing::Test {
 protected:
  // The topology port is created and initialised here but registered only by RegisterTopology, so
  // a test can run against an unregistered topology.
  void SetUp() override {
    Wave() = {};
    hal_ = new miniport_test::FakeHal();
    ASSERT_EQ(PcNewPort(&topologyPort_, CLSID_PortTopology), STATUS_SUCCESS);
    ASSERT_EQ(topologyPort_->Init(device_.Fdo(), nullptr, TopologyUnknown(), Adapter(), nullptr), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The engine is dropped first, while the HAL and the topology port it refers to are still
    // held.
    engine_.Reset();
    hal_->Release();
    // Does nothing when the test never registered the topology.
    PcUnregister(u"Topology");
    topologyPort_->Release();
  }

  PUNKNOWN Adapter() { return static_cast<AudioHalInterface*>(hal_); }
  PUNKNOWN TopologyUnknown() { return static_cast<IMiniportTopology*>(topology_.get()); }

  void RegisterTopology() {
    ASSERT_EQ(PcRegisterSubdevice(device_.Fdo(), const_cast<PWSTR>(u"Topology"), topologyPort_), STATUS_SUCCESS);
  }
  // Unregisters a subdevice of that name, if registered.
  void PcUnregister(const std::u16string& name) {
    // Stops at the first record with that name; a name that is not found leaves everything
    // unchanged.
    for (const auto& record : platform::Subdevices(device_.Fdo())) {
      if (record.name != name) continue;
      PVOID unregister = nullptr;
      ASSERT_EQ(record.port->QueryInterface(IID_IUnregisterSubdevice, &unregister), STATUS_SUCCESS);
      static_cast<IUnregisterSubdevice*>(unregister)->UnregisterSubdevice(device_.Fdo(), record.port);
      static_cast<IUnregisterSubdevice*>(unregister)->Release();
      return;
    }
  }

  // An engine of the direction with one terminal, known to the HAL, given the create function
  // and the topology as start-device does.
  template <typename Terminal>
  Terminal* NewEngine(ULONG direction, ULONG terminalType, ULONG jacks, EngineSetup setup = {}) {
    // Assigning replaces and releases any previous engine, so a table builds one engine per case.
    engine_ = Make<TestEngine>();
    EXPECT_EQ(engine_->Init(direction, 0), STATUS_SUCCESS);
    Held<Terminal> terminal = Make<Terminal>(2);
    // The single jack record every terminal gets; when jacks is 0, the count passed to Init
    // describes none of it.
    const JackDescriptionRecord jack = {3, 0, 1, 1, 0, 0, 0, 1, 0};
    // The render terminal's Init takes one more leading argument than the capture terminal's.
    if constexpr (std::is_same_v<Terminal, RenderJackTerminal>)
      EXPECT_EQ(terminal->Init(1, 1, &terminalType, jacks, &jack), STATUS_SUCCESS);
    else
      EXPECT_EQ(terminal->Init(1, &terminalType, jacks, &jack), STATUS_SUCCESS);
    EXPECT_EQ(engine_->InsertUnit(terminal.get()), STATUS_SUCCESS);
    // An unlisted engine is not among the stream engines of the HAL that Update passes as the
    // adapter.
    if (setup.listed) hal_->AddEngine(engine_.get());
    if (setup.withCreate) GiveCreateFunction();
    EXPECT_EQ(engine_->AttachMiniport(topologyPort_, TopologyUnknown()), STATUS_SUCCESS);
    return terminal.get();  // the engine keeps the unit
  }

  void GiveCreateFunction() {
    EXPECT_EQ(engine_->SetMiniportCreate(FakeWaveMiniport::Create, &CLSID_PortWaveRT), STATUS_SUCCESS);
  }
  // Registers or removes the wave subdevice to match the engine's current jack state, given the
  // FDO and the fake HAL as adapter.
  NTSTATUS Update() { return engine_->UpdateMiniport(device_.Fdo(), nullptr, Adapter()); }
  // A fresh adapter for the next engine of a table.
  void RenewAdapter() {
    // The old HAL lists the previous engine; the fresh one lists only the engine built next.
    hal_->Release();
    hal_ = new miniport_test::FakeHal();
  }

  bool WaveRegistered() {
    for (const auto& record : platform::Subdevices(device_.Fdo()))
      if (record.name == u"Wave") return true;
    return false;
  }
  PUNKNOWN WavePort() {
    // Returned as an IUnknown identity, the form the tests compare against the endpoints of the
    // connection records.
    for (const auto& record : platform::Subdevices(device_.Fdo()))
      if (record.name == u"Wave") return Identity(record.port);
    return nullptr;
  }
  std::vector<platform::PhysicalConnectionRecord> Connections() {
    return platform::PhysicalConnections(device_.Fdo());
  }

  coretest::AdapterDevice device_;
  // Holds one reference, which RenewAdapter releases and replaces and TearDown releases.
  miniport_test::FakeHal* hal_ = nullptr;
  Held<FakeTopologyMiniport> topology_ = Make<FakeTopologyMiniport>();
  PPORT topologyPort_ = nullptr;
  PPORT squatter_ = nullptr;  // a port registered under the wave subdevice's name
  Held<TestEngine> engine_;
};

// Render engines connect wave pin 1 to topology pin 3, and capture engines connect topology pin 3
// to wave pin 1. A terminal without jacks counts as plugged unless it is a streaming terminal. A
// terminal with a jack follows the jack's connected state.
TEST_F(StreamEngineMiniportTest, RegistersWhilePluggedOrWithoutJacksWithTheConnectionOfItsDirection) {
  RegisterTopology();
  struct Case {
    ULONG direction;
    ULONG terminalType;
    ULONG jacks;
    bool plugged;
    bool registered;
  } cases[] = {
      {0, kTerminalSpeaker, 0, false, true},    {0, kTerminalHeadphone, 1, true, true},
      {0, kTerminalHeadphone, 1, false, false}, {0, kTerminalStream, 0, false, false},
      {1, kTerminalMicrophone, 0, false, true}, {1, kTerminalMicrophone, 1, true, true},
      {1, kTerminalMicrophone, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << ", type " << c.terminalType << ", "
                                    << c.jacks << " jacks, plugged " << c.plugged);
    // Direction 0 builds a render engine, direction 1 a capture engine.
    if (c.direction == 0) {
      RenderJackTerminal* terminal = NewEngine<RenderJackTerminal>(0, c.terminalType, c.jacks);
      if (c.jacks > 0) terminal->SetPlugged(c.plugged);
    } else {
      CaptureJackTerminal* terminal = NewEngine<CaptureJackTerminal>(1, c.terminalType, c.jacks);
      if (c.jacks > 0) terminal->SetPlugged(c.plugged);
    }
    ASSERT_EQ(Update(), STATUS_SUCCESS);
    ASSERT_EQ(WaveRegistered(), c.registered);
    const auto connections = Connections();
    // A registered subdevice brings exactly one physical connection; an unregistered one brings
    // none.
    ASSERT_EQ(connections.size(), c.registered ? 1u : 0u);
    if (c.registered) {
      const PUNKNOWN wave = WavePort();
      const PUNKNOWN topology = Identity(topologyPort_);
      const platform::PhysicalConnectionRecord& r = connections[0];
      if (c.direction == 0) {
        EXPECT_TRUE(r.from == wave && r.fromPin == kWavePin && r.to == topology && r.toPin == kTopologyPinOffset);
      } else {
        EXPECT_TRUE(r.from == topology && r.fromPin == kTopologyPinOffset && r.to == wave && r.toPin == kWavePin);
      }
      // The create is given engine index 0; with a fresh HAL, this engine is the only one listed.
      EXPECT_EQ(Wave().engineIndexes.back(), 0u);
    }
    // Unregistering must remove both the subdevice and its connection before the next case reuses
    // the same FDO.
    ASSERT_EQ(engine_->UnregisterMiniport(device_.Fdo()), STATUS_SUCCESS);
    EXPECT_FALSE(WaveRegistered());
    EXPECT_TRUE(Connections().empty());
    RenewAdapter();
  }
}

TEST_F(StreamEngineMiniportTest, FollowsTheJackOnceForEachChange) {
  RegisterTopology();
  RenderJackTerminal* terminal = NewEngine<RenderJackTerminal>(0, kTerminalHeadphone, 1);
  terminal->SetPlugged(true);
  // A second Update in the same plugged state must neither create nor register again. The result
  // is one create, two subdevices (topology and wave) and one connection.
  ASSERT_EQ(Update(), STATUS_SUCCESS);
  ASSERT_EQ(Update(), STATUS_SUCCESS);
  EXPECT_EQ(Wave().engineIndexes.size(), 1u);
  EXPECT_EQ(platform::Subdevices(device_.Fdo()).size(), 2u);
  EXPECT_EQ(Connections().size(), 1u);

  terminal->SetPlugged(false);
  ASSERT_EQ(Update(), STATUS_SUCCESS);
  EXPECT_FALSE(WaveRegistered());
  EXPECT_TRUE(Connections().empty());
  // An Update while still unplugged succeeds, and so does UnregisterMiniport with nothing
  // registered.
  ASSERT_EQ(Update(), STATUS_SUCCESS);
  EXPECT_EQ(engine_->UnregisterMiniport(device_.Fdo()), STATUS_SUCCESS);

  // Plugging in again creates a fresh miniport, the second create in total.
  terminal->SetPlugged(true);
  ASSERT_EQ(Update(), STATUS_SUCCESS);
  EXPECT_EQ(Wave().engineIndexes.size(), 2u);
  EXPECT_TRUE(WaveRegistered());
  EXPECT_EQ(Connections().size(), 1u);
  EXPECT_EQ(engine_->UnregisterMiniport(device_.Fdo()), STATUS_SUCCESS);
}

TEST_F(StreamEngineMiniportTest, AFailingStepRegistersNothingAndALaterUpdateSucceeds) {
  RegisterTopology();
  // Each case arranges one failure: a fault injected into port creation, a failing create, a
  // failing init, or the wave name already taken by another port.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    NTSTATUS expected;
  } cases[] = {
      {"port", [] { platform::FailCall(platform::Fault::Port, 1); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"miniport create", [] { Wave().createStatus = STATUS_NO_MEMORY; },
       STATUS_NO_MEMORY},
      {"miniport init", [] { Wave().initStatus = STATUS_DEVICE_NOT_READY; },
       STATUS_DEVICE_NOT_READY},
      {"name taken",
       [this] {
         ASSERT_EQ(PcNewPort(&squatter_, CLSID_PortWaveRT), STATUS_SUCCESS);
         ASSERT_EQ(PcRegisterSubdevice(device_.Fdo(), const_cast<PWSTR>(u"Wave"), squatter_), STATUS_SUCCESS);
       },
       STATUS_OBJECT_NAME_COLLISION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before the engine is built, so each case starts with default statuses that arrange
    // then changes.
    Wave() = {};
    NewEngine<RenderJackTerminal>(0, kTerminalSpeaker, 0);
    c.arrange();
    EXPECT_EQ(Update(), c.expected);
    // After a failure, only the squatter may hold the wave name; the engine itself leaves no
    // subdevice and no connection.
    EXPECT_EQ(WaveRegistered(), squatter_ != nullptr);
    EXPECT_TRUE(Connections().empty());
    // Faults and statuses are cleared and the name is freed, so the next Update shows the failed
    // attempt left nothing in the way.
    platform::ClearFaults();
    Wave() = {};
    if (squatter_ != nullptr) {
      PcUnregister(u"Wave");
      squatter_->Release();
      squatter_ = nullptr;
    }
    EXPECT_EQ(Update(), STATUS_SUCCESS);
    EXPECT_TRUE(WaveRegistered());
    EXPECT_EQ(engine_->UnregisterMiniport(device_.Fdo()), STATUS_SUCCESS);
    RenewAdapter();
  }
}

TEST_F(StreamEngineMiniportTest, WithoutCreateFunctionListingOrTopologyPinNothingIsRegistered) {
  RegisterTopology();
  // Without the create function, the engine has no way to build its miniport.
  NewEngine<RenderJackTerminal>(0, kTerminalSpeaker, 0, {.withCreate = false});
  EXPECT_EQ(Update(), STATUS_UNSUCCESSFUL);
  RenewAdapter();

  // An unlisted engine fails before the create function is ever called.
  NewEngine<RenderJackTerminal>(0, kTerminalSpeaker, 0, {.listed = false});
  EXPECT_EQ(Update(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Wave().engineIndexes.empty());
  RenewAdapter();

  // A topology that offers no subdevice interface gives the engine no pin to connect to.
  NewEngine<RenderJackTerminal>(0, kTerminalSpeaker, 0);
  // Passing the port itself where the miniport belongs must fail; Update then fails too, with
  // nothing registered.
  EXPECT_NE(engine_->AttachMiniport(topologyPort_, topologyPort_), STATUS_SUCCESS);
  EXPECT_EQ(Update(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(WaveRegistered());
  EXPECT_TRUE(Connections().empty());
}

TEST_F(StreamEngineMiniportTest, AFailedConnectionTakesTheSubdeviceBackAndALaterUpdateRegistersAnew) {
  // The topology is not registered yet, so PortCls refuses the physical connection.
  NewEngine<RenderJackTerminal>(0, kTerminalSpeaker, 0);
  // The subdevice is registered and then taken back when the connection is refused, so this failed
  // Update leaves nothing behind.
  EXPECT_EQ(Update(), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(WaveRegistered());
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(engine_->UnregisterMiniport(device_.Fdo()), STATUS_SUCCESS);  // nothing held

  RegisterTopology();
  // Once the topology is registered, the same engine registers normally.
  EXPECT_EQ(Update(), STATUS_SUCCESS);
  EXPECT_TRUE(WaveRegistered());
  EXPECT_EQ(Connections().size(), 1u);
  // Two creates in total: the failed attempt's miniport is not reused, so a new one is created.
  EXPECT_EQ(Wave().engineIndexes.size(), 2u);
  EXPECT_EQ(engine_->UnregisterMiniport(device_.Fdo()), STATUS_SUCCESS);
  EXPECT_TRUE(Connections().empty());
}

}  // namespace
