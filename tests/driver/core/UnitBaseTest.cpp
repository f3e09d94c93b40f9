// The in-memory base units: sources, interfaces, channel rules, terminals, selector, output
// pin type, stereo mix, clock source and the software mute.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cstring>
#include <vector>

#include "CoreTestSupport.h"
#include "units/OnOffVolumeUnits.h"
#include "units/OtherBaseUnits.h"
#include "units/SoftwareMuteUnit.h"
#include "units/TerminalUnits.h"

namespace {

using coretest::Held;
using coretest::Make;

// The output is preset to a non-null value, so the failure check proves that QueryInterface itself
// wrote null.
template <typename Interface>
Interface* Query(IUnknown* unit, REFIID iid, NTSTATUS* status = nullptr) {
  PVOID out = reinterpret_cast<PVOID>(1);
  NTSTATUS s = unit->QueryInterface(iid, &out);
  if (status != nullptr) *status = s;
  if (!NT_SUCCESS(s)) {
    EXPECT_EQ(out, nullptr);
    return nullptr;
  }
  // Releases the reference the query added. The pointer stays usable because the test's Held still
  // owns the unit.
  static_cast<Interface*>(out)->Release();  // the unit outlives the test's use
  return static_cast<Interface*>(out);
}

// GetSourceId lowers a count of 4 to the 3 ids held. A count of 0 succeeds but copies nothing, so
// out[0] stays 99. A null count is rejected. A null id array with a nonzero count is rejected, and
// a count of 0 clears the list.
TEST(UnitBase, SourceIdsAreCopiedAndCountsLowered) {
  Held<CMuteUnit> unit = Make<CMuteUnit>(nullptr, 7);
  const ULONG ids[] = {3, 4, 5};
  ASSERT_EQ(unit->InitSourceIds(3, ids), STATUS_SUCCESS);
  ULONG out[4] = {};
  ULONG count = 4;
  ASSERT_EQ(unit->GetSourceId(&count, out), STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(out[2], 5u);
  count = 0;
  out[0] = 99;
  EXPECT_EQ(unit->GetSourceId(&count, out), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 99u);
  EXPECT_EQ(unit->GetSourceId(nullptr, out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->InitSourceIds(2, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->InitSourceIds(0, ids), STATUS_SUCCESS);
  EXPECT_EQ(unit->GetNumOfSourceId(), 0u);
}

// When the pool allocation tagged kTagTopo fails, the replacement is refused and the earlier two
// ids are still returned.
TEST(UnitBase, FailedSourceReplacementKeepsTheOldArray) {
  Held<CMuteUnit> unit = Make<CMuteUnit>(nullptr, 7);
  const ULONG first[] = {1, 2};
  ASSERT_EQ(unit->InitSourceIds(2, first), STATUS_SUCCESS);
  const ULONG second[] = {8, 9, 10};
  platform::FailPoolTag(kTagTopo);
  EXPECT_EQ(unit->InitSourceIds(3, second), STATUS_INSUFFICIENT_RESOURCES);
  platform::ClearFaults();
  ULONG out[3] = {};
  ULONG count = 3;
  unit->GetSourceId(&count, out);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[1], 2u);
}

// The volume unit answers UnitInterface, VolumeInterface and TypeChangeInterface, but not
// OnOffInterface or DspUnitInterface. The output terminal answers TerminalInterface but not
// OutputPinTypeInterface. Every refusal is STATUS_INVALID_PARAMETER.
TEST(UnitBase, AnswersOnlyItsInterfaces) {
  Held<CVolumeUnit> volume = Make<CVolumeUnit>(nullptr, 2);
  Held<COutputTerminalUnit> terminal = Make<COutputTerminalUnit>(nullptr, 3);
  struct Case {
    IUnknown* unit;
    const GUID* iid;
    bool answers;
  } cases[] = {
      {static_cast<UnitInterface*>(volume.get()), &IID_UnitInterface, true},
      {static_cast<UnitInterface*>(volume.get()), &IID_VolumeInterface, true},
      {static_cast<UnitInterface*>(volume.get()), &IID_TypeChangeInterface, true},
      {static_cast<UnitInterface*>(volume.get()), &IID_OnOffInterface, false},
      {static_cast<UnitInterface*>(volume.get()), &IID_DspUnitInterface, false},
      {static_cast<UnitInterface*>(terminal.get()), &IID_TerminalInterface, true},
      {static_cast<UnitInterface*>(terminal.get()), &IID_OutputPinTypeInterface, false},
  };
  for (const Case& c : cases) {
    NTSTATUS status = STATUS_SUCCESS;
    Query<IUnknown>(c.unit, *c.iid, &status);
    EXPECT_EQ(NT_SUCCESS(status), c.answers);
    if (!c.answers) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    }
  }
}

// With 6 channels, the headphone, microphone and headset types show 2 channels, and the other
// listed types show all 6.
TEST(OnOffVolumeBase, VisibleChannelsFollowTheTerminalType) {
  Held<CMuteUnit> mute = Make<CMuteUnit>(nullptr, 1);
  ASSERT_EQ(mute->Init(10, 6), STATUS_SUCCESS);
  struct Case {
    ULONG index;
    ULONG visible;
  } cases[] = {{kTerminalHeadphone, 2}, {kTerminalSpeaker, 6},    {kTerminalLine, 6},   {kTerminalHdmi, 6},
               {kTerminalStream, 6},    {kTerminalMicrophone, 2}, {kTerminalHeadSet, 2}};
  for (const Case& c : cases) {
    mute->NotifyTypeChange(c.index, nullptr);
    ULONG count = 0;
    ASSERT_EQ(mute->GetNumOfSupportOnOffChannel(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, c.visible) << "index " << c.index;
  }
  // Hidden channels keep their values.
  EXPECT_EQ(mute->SetOnOffValue(5, 1), STATUS_SUCCESS);
  UCHAR value = 0;
  EXPECT_EQ(mute->GetOnOffValue(5, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(mute->GetOnOffValue(6, &value), STATUS_INVALID_PARAMETER);

  // A one-channel volume unit under headphone shows 1 channel, not 2.
  Held<CVolumeUnit> mono = Make<CVolumeUnit>(nullptr, 2);
  ASSERT_EQ(mono->Init(1, 1, 0, -60 * 65536, 65536), STATUS_SUCCESS);
  mono->NotifyTypeChange(kTerminalHeadphone, nullptr);
  ULONG count = 0;
  mono->GetNumOfSupportVolumeChannel(&count);
  EXPECT_EQ(count, 1u);
}

// With 2 channels, index 2 is still valid and reads 0. Index 3 and 0xFFFFFFFF are rejected. 12 ×
// 65536 reads back as stored.
TEST(OnOffVolumeBase, VolumeKeepsTheExtraSlotAndStoresUnclamped) {
  Held<CVolumeUnit> volume = Make<CVolumeUnit>(nullptr, 2);
  ASSERT_EQ(volume->Init(1, 2, 0, -60 * 65536, 65536), STATUS_SUCCESS);
  LONG value = -1;
  EXPECT_EQ(volume->GetVolumeValue(2, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(volume->SetVolumeValue(0, 12 * 65536), STATUS_SUCCESS);
  volume->GetVolumeValue(0, &value);
  EXPECT_EQ(value, 12 * 65536);
  EXPECT_EQ(volume->GetVolumeValue(3, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(volume->GetVolumeValue(0xFFFFFFFF, &value), STATUS_INVALID_PARAMETER);
  LONG maximum, minimum, step;
  ASSERT_EQ(volume->GetVolumeRange(&maximum, &minimum, &step), STATUS_SUCCESS);
  EXPECT_EQ(minimum, -60 * 65536);
  // A null pointer for any of the three outputs is rejected.
  EXPECT_EQ(volume->GetVolumeRange(nullptr, &minimum, &step), STATUS_INVALID_PARAMETER);
}

// Init with 2 channels fails with STATUS_INSUFFICIENT_RESOURCES, and only 1 channel is accepted.
TEST(SoftwareMute, TakesOneChannelAndSilencesEitherLayout) {
  Held<CSoftwareMuteUnit> two = Make<CSoftwareMuteUnit>(nullptr, 3);
  EXPECT_EQ(two->Init(1, 2), STATUS_INSUFFICIENT_RESOURCES);
  Held<CSoftwareMuteUnit> mute = Make<CSoftwareMuteUnit>(nullptr, 4);
  ASSERT_EQ(mute->Init(1, 1), STATUS_SUCCESS);
  DspUnitInterface* dsp =
      Query<DspUnitInterface>(static_cast<UnitInterface*>(mute.get()), IID_DspUnitInterface);
  ASSERT_NE(dsp, nullptr);

  std::vector<float> left(16, 0.5f), right(16, 0.5f);
  // Eight channel pointers, of which only the first two are set. That is enough for the
  // two-channel format.
  float* planar[8] = {left.data(), right.data()};
  const WAVEFORMATEXTENSIBLE pcm = coretest::Pcm(2, 48000, 16);
  ASSERT_EQ(dsp->Process(&pcm, planar, 16), STATUS_SUCCESS);
  EXPECT_EQ(left[0], 0.5f);

  mute->SetOnOffValue(0, 1);
  ASSERT_EQ(dsp->Process(&pcm, planar, 16), STATUS_SUCCESS);
  // With mute on, both planar channels are zeroed, even though the unit has a single channel.
  EXPECT_EQ(left, std::vector<float>(16, 0.0f));
  EXPECT_EQ(right, std::vector<float>(16, 0.0f));

  // For IEEE float the data is treated as interleaved. 16 frames × 2 channels × 4 bytes = 128
  // bytes are zeroed, and the guard byte at 128 keeps 0x55.
  const WAVEFORMATEXTENSIBLE ieee = coretest::IeeeFloat(2, 48000);
  std::vector<uint8_t> interleaved(8 * 16 + 4, 0x55);
  ASSERT_EQ(dsp->Process(&ieee, interleaved.data(), 16), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(interleaved.begin(), interleaved.begin() + 128),
            std::vector<uint8_t>(128, 0));
  EXPECT_EQ(interleaved[128], 0x55);
}

// GetJackDescription copies exactly the requested byte count: 40 bytes match the records and byte
// 40 stays 0xCC. A size of 0 is rejected, and so is any request to a terminal with no jacks.
TEST(Terminals, JackDescriptionCopiesWhatTheBufferHolds) {
  const JackDescriptionRecord jacks[2] = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {11, 12, 13, 14, 15, 16, 17, 18, 19}};
  Held<COutputTerminalUnit> terminal = Make<COutputTerminalUnit>(nullptr, 2);
  const ULONG type = kTerminalSpeaker;
  ASSERT_EQ(terminal->Init(1, 1, &type, 2, jacks), STATUS_SUCCESS);
  uint8_t out[72];
  std::memset(out, 0xCC, sizeof(out));
  ASSERT_EQ(terminal->GetJackDescription(40, reinterpret_cast<JackDescriptionRecord*>(out), 0),
            STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(out, jacks, 40), 0);
  EXPECT_EQ(out[40], 0xCC);
  EXPECT_EQ(terminal->GetJackDescription(0, reinterpret_cast<JackDescriptionRecord*>(out), 0),
            STATUS_INVALID_PARAMETER);

  Held<COutputTerminalUnit> jackless = Make<COutputTerminalUnit>(nullptr, 3);
  ASSERT_EQ(jackless->Init(1, 1, &type, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(jackless->GetJackDescription(36, reinterpret_cast<JackDescriptionRecord*>(out), 0),
            STATUS_INVALID_PARAMETER);
}

// Type counts of 0 and 6 are rejected, as is a null list, while 5 is accepted. After Init with two
// types, the current type is the first one. A type outside the list is rejected and leaves the
// current type unchanged.
TEST(Terminals, InitChecksTypeCountsAndTypeChangesStayWithinTheList) {
  const ULONG types[6] = {kTerminalSpeaker, kTerminalHeadphone, kTerminalLine,
                          kTerminalSpdif,   kTerminalHdmi,      9};
  struct Case {
    ULONG count;
    const ULONG* types;
    NTSTATUS expected;
  } cases[] = {{0, types, STATUS_INVALID_PARAMETER},
               {6, types, STATUS_INVALID_PARAMETER},
               {1, nullptr, STATUS_INVALID_PARAMETER},
               {5, types, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    Held<COutputTerminalUnit> terminal = Make<COutputTerminalUnit>(nullptr, 2);
    EXPECT_EQ(terminal->Init(1, c.count, c.types, 0, nullptr), c.expected) << c.count;
  }
  Held<COutputTerminalUnit> terminal = Make<COutputTerminalUnit>(nullptr, 2);
  ASSERT_EQ(terminal->Init(1, 2, types, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(terminal->SetTerminalTypeValue(kTerminalLine), STATUS_INVALID_PARAMETER);
  ULONG current = 0;
  terminal->GetTerminalTypeCurrentValue(&current);
  EXPECT_EQ(current, static_cast<ULONG>(kTerminalSpeaker));
  EXPECT_EQ(terminal->SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);
}

// As a mixer, the stereo mix does not answer TerminalInterface. Switched to an input terminal, it
// reports no sources and answers as a kTerminalStereoMix terminal. Switched back, its 3 sources
// return.
TEST(Terminals, StereoMixSwitchesBetweenMixerAndInputTerminal) {
  Held<CStereoMixUnit> mix = Make<CStereoMixUnit>(nullptr, 12);
  const ULONG sources[] = {1, 2, 3};
  ASSERT_EQ(mix->InitSourceIds(3, sources), STATUS_SUCCESS);
  IUnknown* asUnknown = static_cast<UnitInterface*>(mix.get());
  EXPECT_EQ(mix->GetUnitType(), static_cast<ULONG>(kUnitStereoMix));
  EXPECT_EQ(Query<TerminalInterface>(asUnknown, IID_TerminalInterface), nullptr);
  mix->SetAsInputTerminal(TRUE);
  EXPECT_EQ(mix->GetUnitType(), static_cast<ULONG>(kUnitInputTerminal));
  EXPECT_EQ(mix->GetNumOfSourceId(), 0u);
  TerminalInterface* terminal = Query<TerminalInterface>(asUnknown, IID_TerminalInterface);
  ASSERT_NE(terminal, nullptr);
  ULONG type = 0;
  terminal->GetTerminalTypeCurrentValue(&type);
  EXPECT_EQ(type, static_cast<ULONG>(kTerminalStereoMix));
  mix->SetAsInputTerminal(FALSE);
  EXPECT_EQ(mix->GetNumOfSourceId(), 3u);
  EXPECT_EQ(mix->GetUnitType(), static_cast<ULONG>(kUnitStereoMix));
}

// The stereo mix's source allocation uses kTagTerminal, unlike the kTagTopo tag failed for
// CMuteUnit above.
TEST(Terminals, StereoMixReportsFailedAllocation) {
  Held<CStereoMixUnit> mix = Make<CStereoMixUnit>(nullptr, 12);
  const ULONG sources[] = {1, 2};
  platform::FailPoolTag(kTagTerminal);
  EXPECT_EQ(mix->InitSourceIds(2, sources), STATUS_INSUFFICIENT_RESOURCES);
  platform::ClearFaults();
}

// Listens to a selector or an output pin type and records what it hears.
class Listener : public SelectorInputInterface, public TypeChangeInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  Listener() : CUnknown(nullptr) {}
  NTSTATUS SelectorChanging(ULONG newInput, ULONG oldInput) override {
    events.push_back(oldInput * 100 + newInput);
    return result;
  }
  NTSTATUS SetSelectedInput(ULONG input) override {
    events.push_back(input);
    return result;
  }
  NTSTATUS SetInputNumber(ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS NotifyTypeChange(ULONG index, PCALLBACK_OBJECT) override {
    events.push_back(index);
    return result;
  }
  std::vector<ULONG> events;
  NTSTATUS result = STATUS_SUCCESS;
};

// It answers no interface. The tests hand it to the units directly.
NTSTATUS Listener::NonDelegatingQueryInterface(REFIID, PVOID* out) {
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// The selector starts at input 1, which the first event, 103, shows. Input 4 is rejected, while 0
// is accepted.
TEST(Selector, NotifiesListenersAroundTheChange) {
  Held<CSelectorBaseUnit> selector = Make<CSelectorBaseUnit>(nullptr, 5);
  const ULONG sources[] = {1, 2, 3};
  ASSERT_EQ(selector->InitSourceIds(3, sources), STATUS_SUCCESS);
  Held<Listener> first = Make<Listener>();
  Held<Listener> second = Make<Listener>();
  ASSERT_EQ(selector->AddSelectorListener(first.get()), STATUS_SUCCESS);
  ASSERT_EQ(selector->AddSelectorListener(second.get()), STATUS_SUCCESS);
  EXPECT_EQ(selector->AddSelectorListener(nullptr), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(selector->SetSelectorValue(3), STATUS_SUCCESS);
  EXPECT_EQ(first->events, (std::vector<ULONG>{103, 3}));
  EXPECT_EQ(second->events, (std::vector<ULONG>{103, 3}));
  EXPECT_EQ(selector->SetSelectorValue(4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(selector->SetSelectorValue(0), STATUS_SUCCESS);

  first->result = STATUS_UNSUCCESSFUL;
  first->events.clear();
  second->events.clear();
  // Once the first listener fails, the second hears nothing, yet the call still succeeds and the
  // selected input becomes 2.
  ASSERT_EQ(selector->SetSelectorValue(2), STATUS_SUCCESS);
  EXPECT_TRUE(second->events.empty());
  ULONG input = 0;
  selector->GetSelectorValue(&input);
  EXPECT_EQ(input, 2u);
}

// Setting the type that is already current neither raises the changed flag nor notifies. A type
// outside the list is rejected. A real change sets the flag to 1 and passes the new type to the
// listener, and ClearTypeChanged resets the flag.
TEST(OutputPinType, ChangesNotifyOnlyOnRealChange) {
  Held<COutputPinTypeBaseUnit> pinType = Make<COutputPinTypeBaseUnit>(nullptr, 13);
  const ULONG types[] = {kTerminalSpeaker, kTerminalHeadphone};
  ASSERT_EQ(pinType->Init(4, 2, types), STATUS_SUCCESS);
  Held<Listener> listener = Make<Listener>();
  ASSERT_EQ(pinType->AddTypeListener(listener.get()), STATUS_SUCCESS);
  EXPECT_EQ(pinType->SetTerminalTypeValue(kTerminalSpeaker), STATUS_SUCCESS);
  EXPECT_EQ(pinType->IsTypeChanged(), 0u);
  EXPECT_TRUE(listener->events.empty());
  EXPECT_EQ(pinType->SetTerminalTypeValue(kTerminalLine), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(pinType->SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);
  EXPECT_EQ(pinType->IsTypeChanged(), 1u);
  EXPECT_EQ(listener->events, (std::vector<ULONG>{kTerminalHeadphone}));
  pinType->ClearTypeChanged();
  EXPECT_EQ(pinType->IsTypeChanged(), 0u);
}

// 31 rates are refused with STATUS_INSUFFICIENT_RESOURCES, while 3 are accepted. A buffer count of
// 2 for 3 rates is rejected instead of filled partly. Rate 2 is 8000 × 3 = 24000.
TEST(ClockSource, HoldsUpToThirtyRatesAndNeverTruncates) {
  std::vector<ULONG> rates(31);
  for (ULONG i = 0; i < 31; ++i) rates[i] = 8000 * (i + 1);
  Held<CClockSourceBaseUnit> tooMany = Make<CClockSourceBaseUnit>(nullptr, 20);
  EXPECT_EQ(tooMany->Init(31, rates.data()), STATUS_INSUFFICIENT_RESOURCES);
  Held<CClockSourceBaseUnit> clock = Make<CClockSourceBaseUnit>(nullptr, 20);
  ASSERT_EQ(clock->Init(3, rates.data()), STATUS_SUCCESS);
  ULONG out[3] = {};
  ULONG count = 2;
  EXPECT_EQ(clock->GetSampleRates(&count, out), STATUS_INVALID_PARAMETER);
  count = 3;
  ASSERT_EQ(clock->GetSampleRates(&count, out), STATUS_SUCCESS);
  EXPECT_EQ(out[2], 24000u);
  UCHAR valid = 0;
  clock->IsClockValid(&valid);
  EXPECT_EQ(valid, 1);
}

}  // namespace
