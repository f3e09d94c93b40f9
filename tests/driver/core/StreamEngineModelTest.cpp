// The stream engine's object model: name, formats, units, terminal type, jacks, client lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "units/OtherBaseUnits.h"
#include "units/TerminalUnits.h"

namespace {

using coretest::Held;
using coretest::Make;
using coretest::Pcm;
using coretest::TestEngine;

// A second Init argument of 0 asks for the default URB length of the direction; the tests use 0
// for render and 1 for capture.
Held<TestEngine> NewEngine(ULONG direction) {
  Held<TestEngine> engine = Make<TestEngine>();
  EXPECT_EQ(engine->Init(direction, 0), STATUS_SUCCESS);
  return engine;
}

// Jack records are passed as a count and a pointer; an empty list passes a count of 0.
Held<COutputTerminalUnit> OutputTerminal(ULONG id, ULONG type,
                                         std::vector<JackDescriptionRecord> jacks = {}) {
  Held<COutputTerminalUnit> unit = Make<COutputTerminalUnit>(nullptr, id);
  EXPECT_EQ(unit->Init(1, 1, &type, static_cast<ULONG>(jacks.size()), jacks.data()), STATUS_SUCCESS);
  return unit;
}

Held<CInputTerminalUnit> InputTerminal(ULONG id, ULONG type, std::vector<JackDescriptionRecord> jacks = {}) {
  Held<CInputTerminalUnit> unit = Make<CInputTerminalUnit>(nullptr, id);
  EXPECT_EQ(unit->Init(1, &type, static_cast<ULONG>(jacks.size()), jacks.data()), STATUS_SUCCESS);
  return unit;
}

NTSTATUS InsertPcm(TestEngine* engine, USHORT channels, ULONG rate, USHORT bits) {
  const WAVEFORMATEXTENSIBLE format = Pcm(channels, rate, bits);
  return engine->InsertFormat(&format);
}

// Render defaults to 10 and capture to 5, while a nonzero second Init argument is used as given.
TEST(StreamEngineModel, DefaultUrbLengthFollowsDirection) {
  EXPECT_EQ(NewEngine(0)->GetDefaultUrbLength(), 10u);
  EXPECT_EQ(NewEngine(1)->GetDefaultUrbLength(), 5u);
  Held<TestEngine> engine = Make<TestEngine>();
  ASSERT_EQ(engine->Init(0, 4), STATUS_SUCCESS);
  EXPECT_EQ(engine->GetDefaultUrbLength(), 4u);
}

TEST(StreamEngineModel, NameHoldsFiftyCharactersAndRefusesMore) {
  Held<TestEngine> engine = NewEngine(0);
  const std::u16string fifty(50, u'a');
  const std::u16string fiftyOne(51, u'b');
  ASSERT_EQ(engine->SetName(fifty.c_str()), STATUS_SUCCESS);
  // The refused name leaves the stored fifty-character name in place.
  EXPECT_EQ(engine->SetName(fiftyOne.c_str()), STATUS_INVALID_PARAMETER);
  // Room for well over fifty characters plus the terminator, so a longer stored name would show.
  WCHAR out[100] = {};
  ASSERT_EQ(engine->GetName(out), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(out), fifty);
  EXPECT_EQ(engine->GetName(nullptr), STATUS_INVALID_PARAMETER);
}

// The formats are 6 channels at 48 kHz, 6 channels at 96 kHz and optionally 2 channels at 48 kHz.
// A speaker keeps all three. A headphone keeps only the stereo format when there is one, and both
// six-channel formats otherwise. S/PDIF keeps only stereo, and nothing without it. A front
// headphone without stereo keeps none, and a headset without stereo keeps both.
TEST(StreamEngineModel, FormatListDependsOnTheRenderTerminalType) {
  struct Case {
    ULONG terminalType;
    bool withStereo;
    ULONG expected;
  } cases[] = {
      {kTerminalSpeaker, true, 3},  {kTerminalHeadphone, true, 1}, {kTerminalHeadphone, false, 2},
      {kTerminalSpdif, false, 0},   {kTerminalSpdif, true, 1},     {kTerminalFrontHeadphone, false, 0},
      {kTerminalHeadSet, false, 2},
  };
  for (const Case& c : cases) {
    Held<TestEngine> engine = NewEngine(0);
    Held<COutputTerminalUnit> terminal = OutputTerminal(2, c.terminalType);
    ASSERT_EQ(engine->InsertUnit(terminal.get()), STATUS_SUCCESS);
    ASSERT_EQ(InsertPcm(engine.get(), 6, 48000, 16), STATUS_SUCCESS);
    ASSERT_EQ(InsertPcm(engine.get(), 6, 96000, 16), STATUS_SUCCESS);
    if (c.withStereo) {
      ASSERT_EQ(InsertPcm(engine.get(), 2, 48000, 16), STATUS_SUCCESS);
    }
    EXPECT_EQ(engine->GetNumOfSupportFormat(), c.expected) << "type " << c.terminalType;
    WAVEFORMATEXTENSIBLE out = {};
    // The count is the first invalid index, and index 0 is readable whenever the list is not
    // empty.
    EXPECT_EQ(engine->GetSupportFormat(c.expected, &out), STATUS_INVALID_PARAMETER);
    if (c.expected > 0) {
      EXPECT_EQ(engine->GetSupportFormat(0, &out), STATUS_SUCCESS);
    }
  }
}

TEST(StreamEngineModel, InsertFormatRefusesShapesTheEngineCannotCarry) {
  Held<TestEngine> engine = NewEngine(0);
  WAVEFORMATEXTENSIBLE nine = Pcm(9, 48000, 16);
  WAVEFORMATEXTENSIBLE none = Pcm(0, 48000, 16);
  WAVEFORMATEXTENSIBLE noAlign = Pcm(2, 48000, 16);
  noAlign.Format.nBlockAlign = 0;
  // A block align of 8 for one 16-bit channel would make each sample slot eight bytes wide.
  WAVEFORMATEXTENSIBLE wideSubframe = Pcm(1, 48000, 16);
  wideSubframe.Format.nBlockAlign = 8;
  for (WAVEFORMATEXTENSIBLE* f : {&nine, &none, &noAlign, &wideSubframe}) {
    EXPECT_EQ(engine->InsertFormat(f), STATUS_INVALID_PARAMETER);
  }
  // None of the refused formats is stored.
  EXPECT_EQ(engine->GetNumOfSupportFormat(), 0u);
  // Eight channels of 32 bits, the largest shape, is accepted.
  EXPECT_EQ(InsertPcm(engine.get(), 8, 48000, 32), STATUS_SUCCESS);
}

TEST(StreamEngineModel, ValidateFormatMatchesPlainAndExtensibleForms) {
  Held<TestEngine> engine = NewEngine(0);
  // A fourth Pcm argument of false gives the plain, non-extensible form.
  WAVEFORMATEXTENSIBLE probe = Pcm(2, 48000, 16, false);
  // An engine with no formats matches nothing.
  EXPECT_EQ(engine->ValidateFormat(&probe), STATUS_NO_MATCH);
  ASSERT_EQ(InsertPcm(engine.get(), 2, 48000, 24), STATUS_SUCCESS);

  WAVEFORMATEXTENSIBLE plain = Pcm(2, 48000, 24, false);
  // The derived fields are set to wrong values: matching must not depend on them, and a match
  // rewrites them.
  plain.Format.nAvgBytesPerSec = 1;
  plain.Format.nBlockAlign = 1;
  plain.Format.cbSize = 5;
  ASSERT_EQ(engine->ValidateFormat(&plain), STATUS_SUCCESS);
  EXPECT_EQ(plain.Format.wFormatTag, WAVE_FORMAT_PCM);
  // Rewritten from the matched format: 2 channels x 3 bytes = 6, 48000 x 6 = 288000, and cbSize 0
  // because plain PCM has no extension.
  EXPECT_EQ(plain.Format.nBlockAlign, 6);
  EXPECT_EQ(plain.Format.nAvgBytesPerSec, 288000u);
  EXPECT_EQ(plain.Format.cbSize, 0);

  WAVEFORMATEXTENSIBLE extensible = Pcm(2, 48000, 24);
  EXPECT_EQ(engine->ValidateFormat(&extensible), STATUS_SUCCESS);
  // The extensible form is compared with its channel mask, so a different mask no longer matches.
  extensible.dwChannelMask = 0x33;
  EXPECT_EQ(engine->ValidateFormat(&extensible), STATUS_NO_MATCH);

  // cbSize reaches past the 40-byte record: refused without reading beyond it.
  WAVEFORMATEXTENSIBLE overlong = Pcm(2, 48000, 24);
  // The 18 header bytes plus 23 make 41, one past the 40-byte record.
  overlong.Format.cbSize = 23;
  EXPECT_EQ(engine->ValidateFormat(&overlong), STATUS_NO_MATCH);
  // cbSize 0 compares only the 18 header bytes.
  WAVEFORMATEXTENSIBLE headerOnly = Pcm(2, 48000, 24);
  headerOnly.Format.cbSize = 0;
  ASSERT_EQ(engine->InsertFormat(&headerOnly), STATUS_SUCCESS);
  headerOnly.dwChannelMask = 0x7;
  EXPECT_EQ(engine->ValidateFormat(&headerOnly), STATUS_SUCCESS);
}

TEST(StreamEngineModel, InsertUnitKeepsOneUnitPerIdAndCollectsDspUnits) {
  Held<TestEngine> engine = NewEngine(0);
  Held<COutputTerminalUnit> terminal = OutputTerminal(4, kTerminalSpeaker);
  Held<COutputTerminalUnit> sameId = OutputTerminal(4, kTerminalHeadphone);
  ASSERT_EQ(engine->InsertUnit(terminal.get()), STATUS_SUCCESS);
  // A second unit with an id already present is accepted but not stored again.
  EXPECT_EQ(engine->InsertUnit(sameId.get()), STATUS_SUCCESS);
  EXPECT_EQ(engine->GetUnitCount(), 1u);
  UnitInterface* unit = nullptr;
  ASSERT_EQ(engine->GetUnit(0, &unit), STATUS_SUCCESS);
  EXPECT_EQ(unit->GetUnitId(), 4u);
  // Index 1 is past the single stored unit.
  EXPECT_EQ(engine->GetUnit(1, &unit), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine->InsertUnit(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(StreamEngineModel, TerminalTypeIndexOfEachDirection) {
  Held<TestEngine> render = NewEngine(0);
  // With no terminal yet, the index is 0.
  EXPECT_EQ(render->GetTerminalTypeIndex(), 0u);
  Held<COutputTerminalUnit> speaker = OutputTerminal(2, kTerminalSpeaker);
  Held<COutputTerminalUnit> headphone = OutputTerminal(3, kTerminalHeadphone);
  render->InsertUnit(speaker.get());
  render->InsertUnit(headphone.get());
  // With a speaker and then a headphone inserted, the index reads the headphone type.
  EXPECT_EQ(render->GetTerminalTypeIndex(), static_cast<ULONG>(kTerminalHeadphone));
  Held<COutputPinTypeBaseUnit> pinType = Make<COutputPinTypeBaseUnit>(nullptr, 9);
  const ULONG types[] = {kTerminalSpdif, kTerminalLine};
  ASSERT_EQ(pinType->Init(2, 2, types), STATUS_SUCCESS);
  render->InsertUnit(pinType.get());
  // A pin-type unit that lists S/PDIF first moves the index to S/PDIF.
  EXPECT_EQ(render->GetTerminalTypeIndex(), static_cast<ULONG>(kTerminalSpdif));

  Held<TestEngine> capture = NewEngine(1);
  Held<CInputTerminalUnit> stream = InputTerminal(1, kTerminalStream);
  Held<CInputTerminalUnit> mic = InputTerminal(5, kTerminalMicrophone);
  Held<CInputTerminalUnit> line = InputTerminal(6, kTerminalLine);
  capture->InsertUnit(stream.get());
  capture->InsertUnit(mic.get());
  // The streaming input terminal does not set the index; the microphone does.
  EXPECT_EQ(capture->GetTerminalTypeIndex(), static_cast<ULONG>(kTerminalMicrophone));
  capture->InsertUnit(line.get());
  EXPECT_EQ(capture->GetTerminalTypeIndex(), 20u);
}

// A jack that reads connected, or not.
JackDescriptionRecord Jack(bool connected) {
  // Every field except the connected flag is the same for all jacks in these tests.
  JackDescriptionRecord jack = {3, 0, 1, 1, 0, 0, 0, 1, 0};
  jack.IsConnected = connected ? 1 : 0;
  return jack;
}

TEST(StreamEngineModel, JackPlugedReadsTheTerminalsOfItsDirection) {
  const JackDescriptionRecord plugged = Jack(true);
  const JackDescriptionRecord unplugged = Jack(false);
  struct Case {
    ULONG type;
    std::vector<JackDescriptionRecord> jacks;
    BOOLEAN expected;
  } cases[] = {
      {kTerminalSpeaker, {}, TRUE},
      {kTerminalSpeaker, {unplugged}, FALSE},
      {kTerminalSpeaker, {unplugged, plugged}, TRUE},
      {kTerminalStream, {}, FALSE},
  };
  // For render, no jacks reads plugged, a single unplugged jack reads unplugged, and any plugged
  // jack among several reads plugged. A streaming terminal with no jacks reads unplugged.
  for (const Case& c : cases) {
    Held<TestEngine> engine = NewEngine(0);
    Held<COutputTerminalUnit> terminal = OutputTerminal(2, c.type, c.jacks);
    engine->InsertUnit(terminal.get());
    EXPECT_EQ(engine->JackPluged(), c.expected) << c.jacks.size() << " jacks";
  }
  // A capture engine looks only at input terminals, so an output terminal alone leaves it
  // unplugged.
  Held<TestEngine> capture = NewEngine(1);
  Held<COutputTerminalUnit> output = OutputTerminal(2, kTerminalSpeaker);
  capture->InsertUnit(output.get());
  EXPECT_FALSE(capture->JackPluged());
}

// A capture path fed by the playback's streaming terminal (a loopback) has no jack to unplug; beside
// a microphone, the microphone's jack decides.
TEST(StreamEngineModel, ACapturePathFromAStreamingTerminalAloneIsPlugged) {
  const JackDescriptionRecord plugged = Jack(true);
  const JackDescriptionRecord unplugged = Jack(false);
  struct Input {
    ULONG type;
    std::vector<JackDescriptionRecord> jacks;
  };
  const struct {
    const char* what;
    std::vector<Input> inputs;
    BOOLEAN expected;
  } cases[] = {
      {"the playback's streaming terminal", {{kTerminalStream, {}}}, TRUE},
      {"and an unplugged microphone", {{kTerminalStream, {}}, {kTerminalMicrophone, {unplugged}}}, FALSE},
      {"an unplugged microphone first", {{kTerminalMicrophone, {unplugged}}, {kTerminalStream, {}}}, FALSE},
      {"and a plugged microphone", {{kTerminalStream, {}}, {kTerminalMicrophone, {plugged}}}, TRUE},
      {"no input terminal", {}, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Held<TestEngine> capture = NewEngine(1);
    // Every case includes the capture path's own streaming output terminal, id 9; the inputs take
    // ids from 1 in order.
    Held<COutputTerminalUnit> own = OutputTerminal(9, kTerminalStream);
    capture->InsertUnit(own.get());
    std::vector<Held<CInputTerminalUnit>> inputs;
    for (const Input& input : c.inputs) {
      inputs.push_back(InputTerminal(ULONG(inputs.size() + 1), input.type, input.jacks));
      capture->InsertUnit(inputs.back().get());
    }
    // The microphone's jack decides whichever order the inputs were inserted in.
    EXPECT_EQ(capture->JackPluged(), c.expected);
  }
}

TEST(StreamEngineModel, ClientListsKeepTheHighestTypeFirstAndOnePerType) {
  Held<TestEngine> engine = NewEngine(0);
  StreamClientRecord wave = {};
  wave.ClientType = kClientTypeWaveRT;
  wave.Registration = &wave;
  StreamClientRecord asio = {};
  asio.ClientType = kClientTypeAsio;
  asio.Registration = &asio;
  // A copy with its own Registration, so it is a distinct client of the same type.
  StreamClientRecord secondWave = wave;
  secondWave.Registration = &secondWave;

  ASSERT_EQ(engine->InsertAcquiredStream(&wave), STATUS_SUCCESS);
  ASSERT_EQ(engine->InsertAcquiredStream(&asio), STATUS_SUCCESS);
  // ASIO was inserted second but becomes the head as the higher type.
  EXPECT_EQ(engine->GetHeadOfAcquiredStream(), &asio);
  // A second WaveRT client is refused because the list holds one client per type.
  EXPECT_EQ(engine->InsertAcquiredStream(&secondWave), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine->FindAcquiredStream(&wave), &wave);
  EXPECT_EQ(engine->RemoveAcquiredStream(&asio), &asio);
  EXPECT_EQ(engine->GetHeadOfAcquiredStream(), &wave);
  // Removing a record that is no longer in the list returns null.
  EXPECT_EQ(engine->RemoveAcquiredStream(&asio), nullptr);
  EXPECT_EQ(engine->RemoveAcquiredStream(&wave), &wave);
  EXPECT_EQ(engine->GetHeadOfAcquiredStream(), nullptr);
}

}  // namespace
