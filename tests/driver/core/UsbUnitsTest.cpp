// The generic USB topology units against a scripted descriptor unit (their owner): rounding
// and clamping, refusals, updates, terminal type changes, selector and pin type, value arrays.
#include <gtest/gtest.h>
#include <testing/io.h>
#include <testing/platform.h>

#include <map>
#include <vector>

#include "CoreTestSupport.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnit.h"

namespace {

using coretest::Held;
using coretest::Make;

// Values use 65536 per decibel, so -5 * kDb / 2 is -2.5 dB.
constexpr LONG kDb = 65536;
// The most negative LONG, used as a minus-infinity request.
constexpr LONG kMinusInfinity = static_cast<LONG>(0x80000000);

// A feature unit as the USB topology units see it: values per (control, channel), scripted refusals.
class FakeFeatureOwner : public FeatureOnOffInterface, public FeatureVolumeInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  FakeFeatureOwner() : CUnknown(nullptr) {}

  // operator[] makes an unset (control, channel) read as 0. The value is written even when
  // readStatus reports failure.
  NTSTATUS GetOnOffValue(ULONG control, ULONG channel, UCHAR* value) override {
    *value = static_cast<UCHAR>(values[{control, channel}]);
    return readStatus;
  }
  // The value is recorded before setStatus is checked, so refused sets appear in sets; only
  // accepted ones change values.
  NTSTATUS SetOnOffValue(ULONG control, ULONG channel, UCHAR value) override {
    sets.push_back(value);
    if (!NT_SUCCESS(setStatus)) return setStatus;
    values[{control, channel}] = value;
    return STATUS_SUCCESS;
  }
  // Both channel-count queries answer the same scripted channels.
  NTSTATUS GetNumOfSupportOnOffChannel(ULONG, ULONG* count) override {
    *count = channels;
    return STATUS_SUCCESS;
  }
  NTSTATUS InitFeatureUnit() override { return STATUS_SUCCESS; }
  NTSTATUS GetVolumeValue(ULONG control, ULONG channel, LONG* value) override {
    *value = values[{control, channel}];
    return readStatus;
  }
  NTSTATUS SetVolumeValue(ULONG control, ULONG channel, LONG value) override {
    sets.push_back(value);
    if (!NT_SUCCESS(setStatus)) return setStatus;
    values[{control, channel}] = value;
    return STATUS_SUCCESS;
  }
  // One fixed range for every control: 0 dB maximum, -60 dB minimum, 1 dB steps.
  NTSTATUS GetVolumeRange(ULONG, LONG* maximum, LONG* minimum, LONG* resolution) override {
    *maximum = 0;
    *minimum = -60 * kDb;
    *resolution = kDb;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetNumOfSupportVolumeChannel(ULONG, ULONG* count) override {
    *count = channels;
    return STATUS_SUCCESS;
  }

  // Keyed by (control, channel). sets is shared by on/off and volume calls, with on/off values
  // widened to LONG.
  std::map<std::pair<ULONG, ULONG>, LONG> values;
  std::vector<LONG> sets;
  ULONG channels = 2;
  NTSTATUS setStatus = STATUS_SUCCESS;
  NTSTATUS readStatus = STATUS_SUCCESS;
};

// Answers the two feature interfaces with an AddRef; anything else fails with a null out pointer.
NTSTATUS FakeFeatureOwner::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  IUnknown* answer = nullptr;
  if (IsEqualGUID(iid, IID_FeatureOnOffInterface)) answer = static_cast<FeatureOnOffInterface*>(this);
  if (IsEqualGUID(iid, IID_FeatureVolumeInterface)) answer = static_cast<FeatureVolumeInterface*>(this);
  if (answer == nullptr) return STATUS_INVALID_PARAMETER;
  answer->AddRef();
  *out = answer;
  return STATUS_SUCCESS;
}

class UsbUnitsTest : public ::testing::Test {
 protected:
  // Cast through one base, because several bases reach IUnknown and a direct conversion would be
  // ambiguous.
  IUnknown* Owner() { return static_cast<FeatureOnOffInterface*>(owner_.get()); }
  Held<FakeFeatureOwner> owner_ = Make<FakeFeatureOwner>();
};

// With the -60..0 dB range and 1 dB steps, Volume caches -2.5 dB as asked but sends -2 dB. 6 dB
// and -70 dB clamp to 0 and -60 in both places. Minus infinity passes through for Volume. Tone
// caches it but sends -60 dB, and sends 0 for -0.5 dB. Further clamps it even in the cache. Chip
// sends -2.5 dB unrounded.
TEST_F(UsbUnitsTest, VolumeClampsCachesAndSendsTheRoundedValue) {
  struct Case {
    VolumeKind kind;
    ULONG type;
    LONG request;
    LONG cached;
    LONG sent;
  } cases[] = {
      {VolumeKind::Volume, kUnitVolume, -5 * kDb / 2, -5 * kDb / 2, -2 * kDb},
      {VolumeKind::Volume, kUnitVolume, 6 * kDb, 0, 0},
      {VolumeKind::Volume, kUnitVolume, -70 * kDb, -60 * kDb, -60 * kDb},
      {VolumeKind::Volume, kUnitVolume, kMinusInfinity, kMinusInfinity, kMinusInfinity},
      {VolumeKind::Tone, kUnitBass, kMinusInfinity, kMinusInfinity, -60 * kDb},
      {VolumeKind::Tone, kUnitBass, -kDb / 2, -kDb / 2, 0},
      {VolumeKind::Further, kUnitVolumeKind, kMinusInfinity, -60 * kDb, -60 * kDb},
      {VolumeKind::Chip, kUnitVolume, -5 * kDb / 2, -5 * kDb / 2, -5 * kDb / 2},
  };
  for (const Case& c : cases) {
    // The owner is shared across cases, so sets is cleared to count exactly one send per request.
    owner_->sets.clear();
    Held<CUSBVolumeUnit> unit = Make<CUSBVolumeUnit>(nullptr, 10, c.type, c.kind);
    // Control 2 is the control number the unit passes to the owner, as the update test's
    // values[{2, 1}] shows.
    ASSERT_EQ(InitVolumeControl(unit.get(), Owner(), 2, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(unit->SetVolumeValue(0, c.request), STATUS_SUCCESS);
    LONG cached = 0;
    // Reads the unit's cache, which can differ from what was sent.
    unit->GetVolumeValue(0, &cached);
    EXPECT_EQ(cached, c.cached) << "request " << c.request;
    ASSERT_EQ(owner_->sets.size(), 1u);
    EXPECT_EQ(owner_->sets[0], c.sent) << "request " << c.request;
  }
}

// With two channels, index 2 is one past the end; 0xFFFFFFFF is refused on this read as well.
TEST_F(UsbUnitsTest, ChannelRangeOfUsbVolumeStopsAtTheCount) {
  Held<CUSBVolumeUnit> unit = Make<CUSBVolumeUnit>(nullptr, 10, kUnitVolume, VolumeKind::Volume);
  ASSERT_EQ(InitVolumeControl(unit.get(), Owner(), 2, nullptr), STATUS_SUCCESS);
  LONG value = 0;
  EXPECT_EQ(unit->GetVolumeValue(2, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->SetVolumeValue(2, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->GetVolumeValue(0xFFFFFFFF, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbUnitsTest, RefusedSetsReturnTheFailureAndKeepTheCache) {
  // For each type, a refused set returns the owner's failure, and the cache keeps its earlier
  // value (0 here). Presetting value to 7 shows the read writes it.
  for (ULONG type : {kUnitMute, kUnitAgc, kUnitLoudness, kUnitSwitch18}) {
    Held<CUSBOnOffUnit> unit = Make<CUSBOnOffUnit>(nullptr, 4, type);
    ASSERT_EQ(InitOnOffControl(unit.get(), Owner(), 1, nullptr), STATUS_SUCCESS);
    owner_->setStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(unit->SetOnOffValue(0, 1), STATUS_UNSUCCESSFUL) << "type " << type;
    UCHAR value = 7;
    unit->GetOnOffValue(0, &value);
    EXPECT_EQ(value, 0) << "type " << type;
    // setStatus is reset so the next type's init and later tests start from success.
    owner_->setStatus = STATUS_SUCCESS;
  }
  Held<CUSBVolumeUnit> volume = Make<CUSBVolumeUnit>(nullptr, 5, kUnitVolume, VolumeKind::Volume);
  ASSERT_EQ(InitVolumeControl(volume.get(), Owner(), 2, nullptr), STATUS_SUCCESS);
  owner_->setStatus = STATUS_DEVICE_NOT_CONNECTED;
  // The volume cache likewise keeps channel 1 at its earlier 0 after the refusal.
  EXPECT_EQ(volume->SetVolumeValue(1, -10 * kDb), STATUS_DEVICE_NOT_CONNECTED);
  LONG level = 1;
  volume->GetVolumeValue(1, &level);
  EXPECT_EQ(level, 0);
}

TEST_F(UsbUnitsTest, AllChannelSetReturnsItsFirstFailure) {
  // Three channels on control 12: 0xFFFFFFFF sets each channel, one owner call apiece.
  owner_->channels = 3;
  Held<CUSBVolumeUnit> unit = Make<CUSBVolumeUnit>(nullptr, 6, kUnitVolumeKind, VolumeKind::Further);
  ASSERT_EQ(InitVolumeControl(unit.get(), Owner(), 12, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(unit->SetVolumeValue(0xFFFFFFFF, -3 * kDb), STATUS_SUCCESS);
  EXPECT_EQ(owner_->sets, (std::vector<LONG>{-3 * kDb, -3 * kDb, -3 * kDb}));
  owner_->setStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(unit->SetVolumeValue(0xFFFFFFFF, -4 * kDb), STATUS_UNSUCCESSFUL);
  LONG value = 0;
  // The refused -4 dB was not cached; the whole-unit read still gives -3 dB.
  unit->GetVolumeValue(0xFFFFFFFF, &value);
  EXPECT_EQ(value, -3 * kDb);
}

// A restore sends every channel's value even after the device refused one; the refusal is
// still answered, so the HAL can trace it.
TEST_F(UsbUnitsTest, RestoreSendsEveryChannelPastARefusal) {
  // Every set is refused, yet each unit still sends all three channels and returns the failure.
  owner_->channels = 3;
  Held<CUSBOnOffUnit> mute = Make<CUSBOnOffUnit>(nullptr, 4, kUnitMute);
  ASSERT_EQ(InitOnOffControl(mute.get(), Owner(), 1, nullptr), STATUS_SUCCESS);
  Held<CUSBVolumeUnit> volume = Make<CUSBVolumeUnit>(nullptr, 5, kUnitVolume, VolumeKind::Volume);
  ASSERT_EQ(InitVolumeControl(volume.get(), Owner(), 2, nullptr), STATUS_SUCCESS);
  owner_->setStatus = STATUS_UNSUCCESSFUL;
  // Both units are driven through UnitInterface, the common interface RestoreValues and GetUnitId
  // come from.
  for (UnitInterface* unit : {static_cast<UnitInterface*>(mute.get()), static_cast<UnitInterface*>(volume.get())}) {
    owner_->sets.clear();
    EXPECT_EQ(unit->RestoreValues(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(owner_->sets.size(), 3u) << "unit " << unit->GetUnitId();
  }
}

TEST_F(UsbUnitsTest, VolumeUpdateComparesEveryChannel) {
  Held<CUSBVolumeUnit> unit = Make<CUSBVolumeUnit>(nullptr, 7, kUnitVolume, VolumeKind::Volume);
  ASSERT_EQ(InitVolumeControl(unit.get(), Owner(), 2, nullptr), STATUS_SUCCESS);
  // Update returns STATUS_UNSUCCESSFUL when no channel differs from the device, STATUS_SUCCESS
  // when any does, and takes the device value into the cache.
  EXPECT_EQ(unit->Update(), STATUS_UNSUCCESSFUL);  // nothing changed
  owner_->values[{2, 1}] = -12 * kDb;              // channel 0 unchanged, channel 1 changed
  EXPECT_EQ(unit->Update(), STATUS_SUCCESS);
  LONG value = 0;
  unit->GetVolumeValue(1, &value);
  EXPECT_EQ(value, -12 * kDb);
  // A cached -2.5 dB reads back from the device as its rounded -2 dB: no change.
  ASSERT_EQ(unit->SetVolumeValue(0, -5 * kDb / 2), STATUS_SUCCESS);
  // The set stored -2 dB in the owner, which equals the cached -2.5 dB once rounded.
  EXPECT_EQ(unit->Update(), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbUnitsTest, SoftwareSwitchesNeverTouchTheDevice) {
  // These switch types succeed without calling the owner, so sets stays empty.
  for (ULONG type : {kUnitSwitch22, kUnitSwitch23, kUnitSwitch24}) {
    owner_->sets.clear();
    Held<CUSBOnOffUnit> unit = Make<CUSBOnOffUnit>(nullptr, 8, type);
    ASSERT_EQ(InitOnOffControl(unit.get(), Owner(), 0x8D, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(unit->SetOnOffValue(1, 1), STATUS_SUCCESS);
    EXPECT_TRUE(owner_->sets.empty()) << "type " << type;
  }
}

TEST_F(UsbUnitsTest, TypeChangeReappliesVisibleChannelsAndNotifiesOnce) {
  // Six channels: a change to speaker with no callback sends all six, a change to headphone sends
  // two, and the listener hears unit 9 exactly once.
  owner_->channels = 6;
  Held<CUSBOnOffUnit> mute = Make<CUSBOnOffUnit>(nullptr, 9, kUnitMute);
  ASSERT_EQ(InitOnOffControl(mute.get(), Owner(), 1, nullptr), STATUS_SUCCESS);
  mute->NotifyTypeChange(kTerminalSpeaker, nullptr);
  EXPECT_EQ(owner_->sets.size(), 6u);
  owner_->sets.clear();

  PCALLBACK_OBJECT callback = nullptr;
  // The %p name pattern goes with this fixture's pointer.
  ASSERT_EQ(CreateOwnerCallback(u"\\Callback\\CoreTestHal%p", this, &callback), STATUS_SUCCESS);
  std::vector<ULONG> heard;
  auto listener = [](PVOID context, PVOID message, PVOID) {
    auto* m = static_cast<HalNotifyMessage*>(message);
    // Records unit ids only for messages with Kind 1 and Code 1.
    if (m->Kind == 1 && m->Code == 1) static_cast<std::vector<ULONG>*>(context)->push_back(m->UnitId);
  };
  PVOID registration = ExRegisterCallback(callback, listener, &heard);
  ASSERT_NE(registration, nullptr);
  mute->NotifyTypeChange(kTerminalHeadphone, callback);
  EXPECT_EQ(owner_->sets.size(), 2u);
  EXPECT_EQ(heard, (std::vector<ULONG>{9}));
  // Unregistered before the callback object is released, so no notification can reach heard, a
  // local, after the test.
  ExUnregisterCallback(registration);
  ObDereferenceObject(callback);
}

TEST_F(UsbUnitsTest, SoftwareGainScalesOnlyChannelsWithAGainOnTheSelectedInput) {
  // Only channels 0 and 1 carry a gain; channels 2 to 7 of the eight must pass through unchanged.
  owner_->channels = 2;
  Held<CUSBSoftwareGainUnit> gain = Make<CUSBSoftwareGainUnit>(nullptr, 11);
  ASSERT_EQ(InitGainControl(gain.get(), Owner(), 0x82, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(gain->SetVolumeValue(0, -6 * kDb), STATUS_SUCCESS);
  ASSERT_EQ(gain->SetVolumeValue(1, kMinusInfinity), STATUS_SUCCESS);
  // Eight planar channels of four frames, each sample 1.0.
  std::vector<std::vector<float>> channels(8, std::vector<float>(4, 1.0f));
  float* planar[8];
  for (int c = 0; c < 8; ++c) planar[c] = channels[c].data();
  const WAVEFORMATEXTENSIBLE format = coretest::Pcm(8, 48000, 16);
  DspUnitInterface* dsp = gain.get();
  ASSERT_EQ(dsp->Process(&format, planar, 4), STATUS_SUCCESS);
  // -6 dB is a linear factor of about 0.501, and minus infinity gives 0.
  EXPECT_NEAR(channels[0][0], 0.501f, 0.002f);
  EXPECT_EQ(channels[1][0], 0.0f);
  EXPECT_EQ(channels[2][0], 1.0f);  // no gain of its own: unchanged
  EXPECT_EQ(channels[7][3], 1.0f);

  // With an input number of 2 the gain no longer matches the selected input, so channel 0 stays at
  // 1.0 until SetSelectedInput(2) selects it again.
  gain->SetInputNumber(2);
  channels[0][0] = 1.0f;
  ASSERT_EQ(dsp->Process(&format, planar, 4), STATUS_SUCCESS);
  EXPECT_EQ(channels[0][0], 1.0f);
  gain->SetSelectedInput(2);
  ASSERT_EQ(dsp->Process(&format, planar, 4), STATUS_SUCCESS);
  EXPECT_NEAR(channels[0][0], 0.501f, 0.002f);
}

class FakeValueOwner : public ValueArrayInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  FakeValueOwner() : CUnknown(nullptr) {}
  NTSTATUS GetNodeGuid(GUID*) override { return STATUS_SUCCESS; }
  NTSTATUS GetValueCount(ULONG*) override { return STATUS_SUCCESS; }
  // Each value-array call is counted.
  NTSTATUS GetValues(ULONG, ULONG, LONG*) override { return ++calls, STATUS_SUCCESS; }
  NTSTATUS SetValues(ULONG, ULONG, const LONG*) override { return ++calls, STATUS_SUCCESS; }
  NTSTATUS ValueAccess(ULONG, ULONG*, ULONG*, ULONG*) override { return ++calls, STATUS_SUCCESS; }
  NTSTATUS Init(ULONG) override { return STATUS_SUCCESS; }
  int calls = 0;
};

// Answers no interface at all.
NTSTATUS FakeValueOwner::NonDelegatingQueryInterface(REFIID, PVOID* out) {
  *out = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// Ten values: 9 + 2 passes the end. 0xFFFFFFFF + 2 and 2 + 0xFFFFFFFF both wrap to 1 in 32 bits,
// which a plain first + count <= 10 check would accept; both must be refused.
TEST(UsbValueArray, RangeChecksDoNotWrap) {
  Held<FakeValueOwner> owner = Make<FakeValueOwner>();
  Held<CUSBValueArrayUnit> unit = Make<CUSBValueArrayUnit>(nullptr, 20);
  ASSERT_EQ(unit->InitValueArray(owner.get(), GUID{}, 10, 3), STATUS_SUCCESS);
  LONG values[10] = {};
  struct Case {
    ULONG first;
    ULONG count;
    NTSTATUS expected;
  } cases[] = {{0, 10, STATUS_SUCCESS},
               {9, 1, STATUS_SUCCESS},
               {9, 2, STATUS_INVALID_PARAMETER},
               {0xFFFFFFFF, 2, STATUS_INVALID_PARAMETER},
               {2, 0xFFFFFFFF, STATUS_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    EXPECT_EQ(unit->GetValues(c.first, c.count, values), c.expected) << c.first << "+" << c.count;
    EXPECT_EQ(unit->SetValues(c.first, c.count, values), c.expected) << c.first << "+" << c.count;
  }
  // Index 10 is one past the last value; 9 is the last one.
  EXPECT_EQ(unit->ValueAccess(10, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->ValueAccess(9, nullptr, nullptr, nullptr), STATUS_SUCCESS);
}

// Chaining links the listed units newest first: volume keeps its own source, 50; terminal and mute
// both get volume, skipping the terminal. The descriptor then reports mute, the last unit, as its
// downstream id.
TEST(UsbDescriptorUnit, ChainSkipsAnOutputTerminalAsASource) {
  Held<CUSBUnit> descriptor = Make<CUSBUnit>(nullptr);
  const UCHAR bytes[] = {10, 0x24, 6, 4, 1, 1, 3, 0, 0, 0};
  ASSERT_EQ(descriptor->InitUsbUnit(bytes, descriptor.get()), STATUS_SUCCESS);
  Held<CMuteUnit> mute = Make<CMuteUnit>(nullptr, 100);
  Held<COutputTerminalUnit> terminal = Make<COutputTerminalUnit>(nullptr, 101);
  Held<CVolumeUnit> volume = Make<CVolumeUnit>(nullptr, 102);
  ASSERT_EQ(mute->Init(50, 2), STATUS_SUCCESS);
  const ULONG type = kTerminalSpeaker;
  ASSERT_EQ(terminal->Init(50, 1, &type, 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(volume->Init(50, 2, 0, -60 * kDb, kDb), STATUS_SUCCESS);
  // Newest first: volume was created last, so the list is volume, terminal, mute.
  descriptor->AddConnectedUnit(mute.get());
  descriptor->AddConnectedUnit(terminal.get());
  descriptor->AddConnectedUnit(volume.get());
  ASSERT_EQ(descriptor->ChainConnectedUnits(), STATUS_SUCCESS);
  // count is the capacity going in and may be changed coming out, so it is reset to 1 before each
  // call.
  ULONG id = 0, count = 1;
  terminal->GetSourceId(&count, &id);
  EXPECT_EQ(id, 102u);
  count = 1;
  mute->GetSourceId(&count, &id);
  EXPECT_EQ(id, 102u);  // the terminal is never a source in the chain
  count = 1;
  volume->GetSourceId(&count, &id);
  EXPECT_EQ(id, 50u);
  ULONG downstream = 0;
  ASSERT_EQ(descriptor->GetSourceUnitId(&downstream), STATUS_SUCCESS);
  EXPECT_EQ(downstream, 100u);
  // An update of this descriptor unit reports no change.
  EXPECT_EQ(descriptor->CheckUpdateUnit(0, 0, &downstream), STATUS_UNSUCCESSFUL);
}

}  // namespace

namespace {

class FakeSelectorOwner : public SelectorInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  FakeSelectorOwner() : CUnknown(nullptr) {}
  // Three inputs; current starts at 1, and a set changes it only when setStatus succeeds.
  NTSTATUS GetSelectorValue(ULONG* input) override {
    *input = current;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetSelectorValue(ULONG input) override {
    if (!NT_SUCCESS(setStatus)) return setStatus;
    current = input;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetNumOfSelectorInput(ULONG* count) override {
    *count = 3;
    return STATUS_SUCCESS;
  }
  NTSTATUS AddSelectorListener(SelectorInputInterface*) override { return STATUS_SUCCESS; }
  ULONG current = 1;
  NTSTATUS setStatus = STATUS_SUCCESS;
};

// Answers only SelectorInterface, adding a reference to this object.
NTSTATUS FakeSelectorOwner::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_SelectorInterface)) return STATUS_INVALID_PARAMETER;
  *out = static_cast<SelectorInterface*>(this);
  AddRef();
  return STATUS_SUCCESS;
}

// The starting input is clamped into 1..3: a device report of 7 starts at 3 and 0 starts at 1.
// Sets outside 1..3 are refused, a refused set keeps the cache, and Update follows the device.
TEST(UsbSelector, StartsWithinItsInputsAndFollowsTheDevice) {
  struct Case {
    ULONG deviceInput;
    ULONG expected;
  } cases[] = {{7, 3}, {0, 1}, {2, 2}};
  for (const Case& c : cases) {
    // A fresh owner per case, so each selector sees only its case's device input.
    Held<FakeSelectorOwner> owner = Make<FakeSelectorOwner>();
    owner->current = c.deviceInput;
    Held<CUSBSelectorUnit> selector = Make<CUSBSelectorUnit>(nullptr, 30);
    ASSERT_EQ(InitUsbSelector(selector.get(), static_cast<SelectorInterface*>(owner.get()), nullptr),
              STATUS_SUCCESS);
    ULONG input = 0;
    selector->GetSelectorValue(&input);
    EXPECT_EQ(input, c.expected) << "device input " << c.deviceInput;
  }
  Held<FakeSelectorOwner> owner = Make<FakeSelectorOwner>();
  Held<CUSBSelectorUnit> selector = Make<CUSBSelectorUnit>(nullptr, 31);
  ASSERT_EQ(InitUsbSelector(selector.get(), static_cast<SelectorInterface*>(owner.get()), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(selector->SetSelectorValue(0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(selector->SetSelectorValue(4), STATUS_INVALID_PARAMETER);
  owner->setStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(selector->SetSelectorValue(2), STATUS_UNSUCCESSFUL);
  ULONG input = 0;
  selector->GetSelectorValue(&input);
  EXPECT_EQ(input, 1u);
  owner->setStatus = STATUS_SUCCESS;
  ASSERT_EQ(selector->SetSelectorValue(3), STATUS_SUCCESS);
  // The device changes behind the selector; Update takes its value into the cache.
  owner->current = 2;
  ASSERT_EQ(selector->Update(), STATUS_SUCCESS);
  selector->GetSelectorValue(&input);
  EXPECT_EQ(input, 2u);
}

}  // namespace
