/*
 * Checks the HAL base class through CUnitHal, a test subclass whose probe inserts fake units built
 * from FakeUnitConfig lists. The fixture holds one reference to the HAL, and each test calls Init
 * to run the probe before it uses the unit table, so every result below follows from which units
 * were inserted and how they were configured. Fake units append lines such as "unit3:restore" or
 * "unit10:listener:unit22" to the shared Events log. Tests read the order of those lines and the
 * pool still outstanding. Together they cover jack records, table getters, selector listener
 * chains, value restore, probe cleanup, power changes and the HAL's callback object.
 */
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <ntstrsafe.h>

#include <algorithm>

#include "hal/AudioHal.h"
#include "SpineFakes.h"

namespace {

using spine_test::CFakeUnit;
using spine_test::Events;
using spine_test::EventIndex;
using spine_test::FakeUnitConfig;

// A HAL whose probe inserts the given units.
class CUnitHal : public CAudioHal {
 public:
  explicit CUnitHal(std::vector<FakeUnitConfig> units) : CAudioHal(nullptr), units_(std::move(units)) {}
  // Each unit is inserted and then its creation reference is released, so the unit list holds the
  // only reference. An insert failure stops the probe at once, while probeStatus is returned only
  // after every unit is in the list.
  NTSTATUS ProbHW() override {
    for (const auto& config : units_) {
      CFakeUnit* unit = CFakeUnit::New(config);
      const NTSTATUS status = InsertUnit(unit);
      unit->Release();
      if (!NT_SUCCESS(status)) return status;
    }
    return probeStatus;
  }
  NTSTATUS probeStatus = STATUS_SUCCESS;

 private:
  std::vector<FakeUnitConfig> units_;
};

struct HalFixture : ::testing::Test {
  // Events is shared by all fake units, so it is cleared before each test.
  void SetUp() override { Events().clear(); }
  void TearDown() override {
    // This drops the reference taken in Make; tests that release the HAL themselves set hal to
    // null first.
    if (hal != nullptr) hal->NonDelegatingRelease();
  }
  CUnitHal* Make(std::vector<FakeUnitConfig> units) {
    hal = new (NonPagedPoolNx, 'tseT') CUnitHal(std::move(units));
    hal->NonDelegatingAddRef();
    return hal;
  }
  // GetUnit adds no reference, so the returned pointer is borrowed from the HAL's list.
  CFakeUnit* Unit(ULONG index) {
    UnitInterface* unit = nullptr;
    EXPECT_EQ(hal->GetUnit(index, &unit), STATUS_SUCCESS);
    return static_cast<CFakeUnit*>(unit);
  }
  CUnitHal* hal = nullptr;
};

TEST_F(HalFixture, DefaultJackDescriptionsAreStoredPerSlotAndChecked) {
  Make({});
  JackDescriptionRecord record = {};
  // Reading a slot that has never been set fails.
  EXPECT_EQ(hal->GetDefaultJackDescription(0, 2, &record), STATUS_UNSUCCESSFUL);
  JackDescriptionRecord first = {1, 2, 3, 14, 0, 0, 0, 1, 0};
  ASSERT_EQ(hal->SetDefaultJackDescription(0, 2, &first), STATUS_SUCCESS);
  JackDescriptionRecord second = first;
  second.Color = 0x00FF00;
  ASSERT_EQ(hal->SetDefaultJackDescription(0, 2, &second), STATUS_SUCCESS);
  ASSERT_EQ(hal->GetDefaultJackDescription(0, 2, &record), STATUS_SUCCESS);
  EXPECT_EQ(record.Color, 0x00FF00u);
  // The second Set overwrote the record in place instead of allocating another block.
  EXPECT_EQ(platform::OutstandingPool().size(), 2u) << "one record block and the HAL itself";

  struct Case {
    ULONG direction;
    ULONG index;
    bool nullRecord;
  };
  // Direction 2 and index 20 are rejected, and so is a null record.
  for (const Case& c : {Case{2, 0, false}, Case{0, 20, false}, Case{1, 19, true}}) {
    EXPECT_EQ(hal->SetDefaultJackDescription(c.direction, c.index, c.nullRecord ? nullptr : &first),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hal->GetDefaultJackDescription(c.direction, c.index, c.nullRecord ? nullptr : &record),
              STATUS_INVALID_PARAMETER);
  }
}

TEST_F(HalFixture, TableGettersCheckIndexesAndAddNoReference) {
  Make({{.id = 5}, {.id = 6}});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  UnitInterface* unit = reinterpret_cast<UnitInterface*>(1);
  // On a failed lookup the output pointer is reset to null rather than left holding its old value.
  EXPECT_EQ(hal->GetUnit(2, &unit), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit, nullptr);
  StreamEngineBaseInterface* engine = reinterpret_cast<StreamEngineBaseInterface*>(1);
  // No engines were configured, so even index 0 is out of range.
  EXPECT_EQ(hal->GetStreamEngine(0, &engine), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(Unit(1)->GetReferenceCount(), 1) << "the list's reference only";
  EXPECT_EQ(hal->GetUnitCount(), 2u);
}

TEST_F(HalFixture, GetUnitByIdFindsTheLastUnitWithThatId) {
  Make({{.id = 3}, {.id = 4}, {.id = 3}});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  UnitInterface* found = nullptr;
  ASSERT_EQ(hal->GetUnitById(3, &found), STATUS_SUCCESS);
  // Unit index 2 is the second unit with id 3, so the search keeps the last match.
  EXPECT_EQ(found, static_cast<UnitInterface*>(Unit(2)));
  EXPECT_EQ(hal->GetUnitById(9, &found), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(found, nullptr);
}

TEST_F(HalFixture, SelectorInputChainsRegisterFarthestUpstreamFirstAndStopAtMixers) {
  // selector 10 <- 1: 20 <- 21 <- 22 (a chain of single-source units)
  //             <- 2: 30 (two sources: the walk ends there, nothing registered)
  Make({{.id = 10, .type = kUnitTypeSelector, .sources = {20, 30}},
        {.id = 20, .sources = {21}, .selectorInput = true},
        {.id = 21, .sources = {22}, .selectorInput = true},
        {.id = 22, .sources = {1}, .selectorInput = true},
        {.id = 30, .sources = {20, 21}, .selectorInput = true}});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  const int u22 = EventIndex("unit10:listener:unit22");
  const int u21 = EventIndex("unit10:listener:unit21");
  const int u20 = EventIndex("unit10:listener:unit20");
  ASSERT_GE(u22, 0);
  EXPECT_LT(u22, u21);
  EXPECT_LT(u21, u20);
  EXPECT_EQ(EventIndex("unit10:listener:unit30"), -1);
  // Unit 1 is id 20, the selector's first source, so its input number is 1.
  EXPECT_EQ(Unit(1)->inputNumber, 1u);
  EXPECT_EQ(Unit(1)->selectedInput, 2u) << "the selector's current input";
}

TEST_F(HalFixture, SelectorChainWithASourceCycleTerminates) {
  Make({{.id = 10, .type = kUnitTypeSelector, .sources = {20}},
        {.id = 20, .sources = {21}, .selectorInput = true},
        {.id = 21, .sources = {20}, .selectorInput = true}});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_GE(EventIndex("unit10:listener:unit20"), 0);
  EXPECT_GE(EventIndex("unit10:listener:unit21"), 0);
  // Even though 20 and 21 name each other as sources, unit 20 is registered only once, so the walk
  // ends instead of looping.
  EXPECT_EQ(std::count(Events().begin(), Events().end(), "unit10:listener:unit20"), 1);
}

// A unit whose stored value the device refuses keeps the device's own; the device starts and
// the units after it still get theirs, at start and on return to D0 alike.
TEST_F(HalFixture, InitRestoresUnitValuesAndGoesOnPastARefusal) {
  Make({{.id = 1}, {.id = 2, .restoreStatus = STATUS_DEVICE_NOT_CONNECTED}, {.id = 3}});
  EXPECT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  // Unit 2's restore is still attempted, and the failure does not stop unit 3.
  EXPECT_TRUE(spine_test::HasEvent("unit2:restore"));
  EXPECT_TRUE(spine_test::HasEvent("unit3:restore"));
  EXPECT_EQ(hal->GetUnitCount(), 3u);
  POWER_STATE power;
  power.DeviceState = PowerDeviceD3;
  hal->PowerChangeState(power);
  Events().clear();
  power.DeviceState = PowerDeviceD0;
  hal->PowerChangeState(power);
  EXPECT_TRUE(spine_test::HasEvent("unit3:restore")) << "the return to D0 goes on past the refusal too";
}

TEST_F(HalFixture, FailedProbeReleasesUnitsAndListsOnceEvenWhenDestroyed) {
  CUnitHal* failing = Make({{.id = 1}, {.id = 2}});
  failing->probeStatus = STATUS_UNSUCCESSFUL;
  // The probe fails after both units were inserted, so Init must empty the unit list again.
  EXPECT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(hal->GetUnitCount(), 0u);
  hal->NonDelegatingRelease();
  // Cleared so that TearDown does not release a HAL that is already gone; after the last release
  // no pool remains outstanding.
  hal = nullptr;
  EXPECT_TRUE(platform::OutstandingPool().empty());
}

TEST_F(HalFixture, StartAndStopReachEveryUnitInOrderAndIgnoreResults) {
  Make({{.id = 1}, {.id = 2}});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  Events().clear();
  EXPECT_EQ(hal->Start(), STATUS_SUCCESS);
  EXPECT_EQ(hal->Stop(), STATUS_SUCCESS);
  // Every unit is started before any is stopped, each pass in insertion order.
  EXPECT_EQ(Events(), (std::vector<std::string>{"unit1:start", "unit2:start", "unit1:stop", "unit2:stop"}));
}

TEST_F(HalFixture, PowerChangeToD0ReappliesValuesAndOtherStatesOnlyMove) {
  Make({{.id = 1}});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  struct Step {
    DEVICE_POWER_STATE state;
    bool restores;
  };
  // Moving to D0 when the HAL is already in D0 after Init restores nothing; only D0 after D3
  // reapplies the values. The message prints state - 1, so PowerDeviceD3 (4) prints as "D3".
  for (const Step& step : {Step{PowerDeviceD0, false}, Step{PowerDeviceUnspecified, false},
                           Step{PowerDeviceD3, false}, Step{PowerDeviceD0, true}}) {
    Events().clear();
    POWER_STATE power;
    power.DeviceState = step.state;
    hal->PowerChangeState(power);
    EXPECT_EQ(spine_test::HasEvent("unit1:restore"), step.restores) << "to D" << step.state - 1;
  }
  DEVICE_CAPABILITIES capabilities = {};
  EXPECT_EQ(hal->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
}

TEST_F(HalFixture, CallbackObjectCarriesNotificationsToEveryListener) {
  Make({});
  ASSERT_EQ(hal->Init(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  struct Listener {
    // The message's third field, UnitId 42 here, is what each listener stores.
    static void Called(PVOID context, PVOID argument, PVOID) {
      *static_cast<ULONG*>(context) = static_cast<HalNotifyMessage*>(argument)->UnitId;
    }
  };
  ULONG first = 0;
  ULONG second = 0;
  PVOID a = nullptr;
  PVOID b = nullptr;
  ASSERT_EQ(hal->RegisterHalCallback(Listener::Called, &first, &a), STATUS_SUCCESS);
  ASSERT_EQ(hal->RegisterHalCallback(Listener::Called, &second, &b), STATUS_SUCCESS);
  PCALLBACK_OBJECT object = nullptr;
  HalNotifyMessage message{1, 1, 42, 0, 0};
  // Open the HAL's own object by name, as a sender elsewhere in the driver would.
  WCHAR name[64] = {};
  // The object name embeds the HAL's address as an AudioHalInterface pointer, so the cast selects
  // the same address the HAL used when it created the object.
  RtlStringCbPrintfW(name, sizeof(name), u"\\Callback\\AudioHalAddr%p", static_cast<AudioHalInterface*>(hal));
  UNICODE_STRING objectName;
  RtlInitUnicodeString(&objectName, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // Create FALSE opens only the existing object, and TRUE allows the multiple callbacks registered
  // above.
  ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);
  ExNotifyCallback(object, &message, nullptr);
  // Drops the reference taken by ExCreateCallback; the registrations are removed separately below
  // using their handles.
  ObDereferenceObject(object);
  EXPECT_EQ(first, 42u);
  EXPECT_EQ(second, 42u);
  hal->UnregisterHalCallback(a);
  hal->UnregisterHalCallback(b);
}

}  // namespace
