// The USB output pin type's terminal type change: the owner's selection, the HAL's stream engine
// re-enumeration and callback object, the listeners and the stored index. A change that fails
// at any step leaves the unit's index, the owner's type and the stored value as they were, and
// no change marked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterDeviceFixture.h"
#include "CoreTestSupport.h"
#include "interfaces/SettingsAccess.h"
#include "units/TerminalUnits.h"
#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnitValues.h"

namespace {

using coretest::Held;
using coretest::Make;

constexpr ULONG kPinTypeUnitId = 13;

// The descriptor-side terminal that owns the pin type: it records every selection, can refuse
// them and can hide its UnitInterface.
class ScriptedTerminal : public COutputTerminalUnit {
 public:
  ScriptedTerminal() : COutputTerminalUnit(nullptr, 4) {}
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
    if (hideUnit && IsEqualGUID(iid, IID_UnitInterface)) {
      *out = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    return COutputTerminalUnit::NonDelegatingQueryInterface(iid, out);
  }
  NTSTATUS SetTerminalTypeValue(ULONG index) override {
    selections.push_back(index);
    return NT_SUCCESS(refusal) ? COutputTerminalUnit::SetTerminalTypeValue(index) : refusal;
  }
  ULONG Current() {
    ULONG index = 0;
    GetTerminalTypeCurrentValue(&index);
    return index;
  }

  std::vector<ULONG> selections;
  NTSTATUS refusal = STATUS_SUCCESS;
  bool hideUnit = false;
};

// The HAL's type-change operations, each with a scripted answer.
class ScriptedHal : public UsbHalTypeChangeOperations, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  ScriptedHal() : CUnknown(nullptr) {}
  NTSTATUS NeedReenumStreamEngineType() override {
    ++reenumerations;
    return reenumStatus;
  }
  NTSTATUS GetHalCallbackObject(PCALLBACK_OBJECT* callbackObject) override {
    *callbackObject = callback;
    return callbackStatus;
  }

  bool hideInterface = false;
  NTSTATUS reenumStatus = STATUS_SUCCESS;
  NTSTATUS callbackStatus = STATUS_SUCCESS;
  PCALLBACK_OBJECT callback = nullptr;
  int reenumerations = 0;
};

NTSTATUS ScriptedHal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (hideInterface || !IsEqualGUID(iid, IID_UsbHalInterface)) return STATUS_INVALID_PARAMETER;
  *out = static_cast<UsbHalTypeChangeOperations*>(this);
  AddRef();
  return STATUS_SUCCESS;
}

class TypeListener : public TypeChangeInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  TypeListener() : CUnknown(nullptr) {}
  NTSTATUS NotifyTypeChange(ULONG index, PCALLBACK_OBJECT callbackObject) override {
    heard.push_back(index);
    callbacks.push_back(callbackObject);
    return STATUS_SUCCESS;
  }
  std::vector<ULONG> heard;
  std::vector<PCALLBACK_OBJECT> callbacks;
};

NTSTATUS TypeListener::NonDelegatingQueryInterface(REFIID, PVOID* out) {
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

class PinTypeUnderTest : public CUSBOutputPinTypeUnit {
 public:
  PinTypeUnderTest() : CUSBOutputPinTypeUnit(nullptr, kPinTypeUnitId) {}
  ULONG Current() const { return m_CurrentTerminalType; }
};

// A pin type on a terminal offering speaker and headphone, with the speaker stored and current.
struct PinTypeRig {
  void Init() {
    ULONG stored = kTerminalSpeaker;
    ASSERT_EQ(AccessUnitValue(device.Fdo(), kSettingsWrite, kPinTypeUnitId, &stored, sizeof(stored)),
              STATUS_SUCCESS);
    const ULONG types[] = {kTerminalSpeaker, kTerminalHeadphone};
    ASSERT_EQ(owner->Init(1, 2, types, 0, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(pinType->InitPinType(static_cast<UnitInterface*>(owner.get()), device.Fdo(),
                                   static_cast<UsbHalTypeChangeOperations*>(hal.get())),
              STATUS_SUCCESS);
  }
  ULONG Stored() {
    ULONG read = 0;
    EXPECT_EQ(AccessUnitValue(device.Fdo(), kSettingsRead, kPinTypeUnitId, &read, sizeof(read)), STATUS_SUCCESS);
    return read;
  }

  coretest::AdapterDevice device;
  Held<ScriptedTerminal> owner = Make<ScriptedTerminal>();
  Held<ScriptedHal> hal = Make<ScriptedHal>();
  Held<PinTypeUnderTest> pinType = Make<PinTypeUnderTest>();
};

TEST(UsbOutputPinType, AFailingStepLeavesIndexOwnerAndStoredValueUnchanged) {
  struct Case {
    const char* name;
    NTSTATUS ownerRefusal;
    bool ownerHidesUnit;
    bool halHidesInterface;
    NTSTATUS reenum;
    NTSTATUS callbackObject;
    std::vector<ULONG> selections;  // what the owner was asked to select
  } cases[] = {
      {"success", STATUS_SUCCESS, false, false, STATUS_SUCCESS, STATUS_SUCCESS, {kTerminalHeadphone}},
      {"owner refuses", STATUS_DEVICE_NOT_READY, false, false, STATUS_SUCCESS, STATUS_SUCCESS, {kTerminalHeadphone}},
      {"owner without unit interface", STATUS_SUCCESS, true, false, STATUS_SUCCESS, STATUS_SUCCESS,
       {kTerminalHeadphone, kTerminalSpeaker}},
      {"HAL without its interface", STATUS_SUCCESS, false, true, STATUS_SUCCESS, STATUS_SUCCESS,
       {kTerminalHeadphone, kTerminalSpeaker}},
      {"re-enumeration fails", STATUS_SUCCESS, false, false, STATUS_UNSUCCESSFUL, STATUS_SUCCESS,
       {kTerminalHeadphone, kTerminalSpeaker}},
      {"no callback object", STATUS_SUCCESS, false, false, STATUS_SUCCESS, STATUS_NOT_FOUND,
       {kTerminalHeadphone, kTerminalSpeaker}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinTypeRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Init());
    Held<TypeListener> listener = Make<TypeListener>();
    ASSERT_EQ(rig.pinType->AddTypeListener(listener.get()), STATUS_SUCCESS);

    rig.owner->refusal = c.ownerRefusal;
    rig.owner->hideUnit = c.ownerHidesUnit;
    rig.hal->hideInterface = c.halHidesInterface;
    rig.hal->reenumStatus = c.reenum;
    rig.hal->callbackStatus = c.callbackObject;
    const NTSTATUS status = rig.pinType->SetTerminalTypeValue(kTerminalHeadphone);

    const bool changed = std::string(c.name) == "success";
    EXPECT_EQ(NT_SUCCESS(status), changed) << std::hex << status;
    if (c.ownerRefusal != STATUS_SUCCESS) {
      EXPECT_EQ(status, c.ownerRefusal);
    }
    const ULONG expected = changed ? kTerminalHeadphone : kTerminalSpeaker;
    EXPECT_EQ(rig.pinType->Current(), expected);
    EXPECT_EQ(rig.owner->Current(), expected);
    EXPECT_EQ(rig.owner->selections, c.selections);
    EXPECT_EQ(rig.Stored(), expected);
    EXPECT_EQ(listener->heard, changed ? std::vector<ULONG>{kTerminalHeadphone} : std::vector<ULONG>{});
    if (!changed) {
      EXPECT_EQ(rig.pinType->IsTypeChanged(), 0u) << "a later re-enumeration would rename the path";
    }
  }
}

TEST(UsbOutputPinType, TheCurrentIndexSucceedsWithoutAskingAnyone) {
  PinTypeRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Init());
  EXPECT_EQ(rig.pinType->SetTerminalTypeValue(kTerminalSpeaker), STATUS_SUCCESS);
  EXPECT_TRUE(rig.owner->selections.empty());
  EXPECT_EQ(rig.hal->reenumerations, 0);
}

// A type the device switched to (the owner already holds it) runs the unit's whole change: the
// HAL re-registers the engines and the listeners hear of it with the HAL's callback object, so
// Windows learns of the mute and volume values of the new type. The device is asked nothing.
TEST(UsbOutputPinType, ADeviceReportedTypeRunsTheWholeChange) {
  PinTypeRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Init());
  Held<TypeListener> listener = Make<TypeListener>();
  ASSERT_EQ(rig.pinType->AddTypeListener(listener.get()), STATUS_SUCCESS);
  rig.hal->callback = reinterpret_cast<PCALLBACK_OBJECT>(&rig.hal);  // only compared
  ASSERT_EQ(rig.owner->COutputTerminalUnit::SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);

  EXPECT_EQ(rig.pinType->Update(), STATUS_SUCCESS);
  EXPECT_EQ(rig.pinType->Current(), kTerminalHeadphone);
  EXPECT_EQ(rig.Stored(), kTerminalHeadphone);
  EXPECT_EQ(rig.hal->reenumerations, 1);
  EXPECT_EQ(listener->heard, std::vector<ULONG>{kTerminalHeadphone});
  EXPECT_EQ(listener->callbacks, std::vector<PCALLBACK_OBJECT>{rig.hal->callback});
  EXPECT_EQ(rig.owner->selections, std::vector<ULONG>{kTerminalHeadphone}) << "asked once, holding it already";
  EXPECT_EQ(rig.owner->Current(), kTerminalHeadphone);

  EXPECT_EQ(rig.pinType->Update(), STATUS_SUCCESS) << "nothing changed";
  EXPECT_EQ(rig.hal->reenumerations, 1);
}

}  // namespace
