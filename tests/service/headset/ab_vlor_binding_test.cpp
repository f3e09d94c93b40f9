// The effects SDK binding against the stand-in SDK: typed reads, blob ownership, writes,
// playback and the roads on which a call never reaches the SDK.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "service/ab/ab_vlor/ab_vlor.h"
#include "headset/standin_state.h"

namespace {

using namespace korvelServe::service::ab::ab_vlor;
using korvel::test::standin_sdk;
using korvel::test::StandinState;
using nlohmann::json;

// The stand-in numbers endpoints without an "id" 1, 2, ... in their first byte.
AudioEndpointId endpoint(std::uint8_t number) {
  AudioEndpointId id;
  id.bytes[0] = number;
  return id;
}

// Each test gets a fresh SDK state and its own library handle; state_ is declared before lib_, so
// the state exists before the library is opened.
class AbVlorBinding : public ::testing::Test {
 protected:
  // Stores one endpoint with a single property "P": a plain JSON value is a typed value, while an
  // object with "tag", "values", "result", "count" or "null_data" shapes the raw blob the SDK
  // hands back, as the cases below use.
  void with_property(const json& value) { state_.write({{"endpoints", {{{"properties", {{"P", value}}}}}}}); }
  json state() const { return state_.read(); }

  StandinState state_{"ABVLOR_SDK_STATE"};
  korvelServe::os::DynamicLibrary lib_ = *korvelServe::os::DynamicLibrary::open(standin_sdk("ab/AbVlorSDK.dll"));
};

// A failed read names its cause, never "Success".
TEST_F(AbVlorBinding, IntegerReadsTakeOnlyUsableIntegerBlobsAndGiveEveryBlobBack) {
  // Columns are the stored property, the expected value and read flag, the text of the SDK result,
  // the text failure_text gives, and how many AbFreeData calls must follow. For example, the
  // "result" 9 case has the SDK return raw 9, which maps to "Unknown error", so both texts name
  // it, yet its blob is still freed once.
  const struct { json property; std::int32_t value; bool read; const char* result; std::string_view failure; int frees; } cases[] = {
      {5, 5, true, "Success", "Success", 1},
      {2.5, -1, false, "Success", kOtherType, 1},                                   // a float blob is no integer
      {{{"tag", 40}, {"values", {1}}}, -1, false, "Success", kOtherType, 1},        // odd tag, given back as tag 0
      {{{"tag", 2}, {"values", json::array()}}, -1, false, "Success", kNoValue, 1},  // pointer without elements
      {{{"tag", 2}, {"values", {3}}, {"result", 9}}, -1, false, "Unknown error", "Unknown error", 1},
      {{{"tag", 2}, {"count", 1}, {"null_data", true}}, -1, false, "Success", kNoValue, 0},
      {{{"tag", 2}, {"values", {4, 5}}}, 4, true, "Success", "Success", 1},  // the first of more
  };
  for (const auto& c : cases) {
    with_property(c.property);
    const auto got = get_property_int(lib_, endpoint(1), "P");
    EXPECT_EQ(got.value, c.value) << c.property;
    EXPECT_EQ(got.read, c.read) << c.property;
    EXPECT_EQ(text_of(got.result), c.result) << c.property;
    EXPECT_EQ(failure_text(got), c.failure) << c.property;
    // After each read no bad free and no outstanding blob may remain, so each blob handed out is
    // freed exactly once; only the null_data blob, with nothing to free, expects zero frees.
    const auto after = state_.seen();
    EXPECT_EQ(state_.calls("AbFreeData"), c.frees) << c.property;
    EXPECT_EQ(after.value("bad_frees", 0), 0) << c.property;
    EXPECT_EQ(after.value("blobs_outstanding", 0), 0) << c.property;
  }
}

// A name the endpoint lacks gives PropertyError with value -1, unlike the embedded-NUL case below,
// where value stays 0.
TEST_F(AbVlorBinding, AbsentPropertyReadsAsMinusOneWithTheSdkResult) {
  with_property(1);
  const auto got = get_property_int(lib_, endpoint(1), "Other");
  EXPECT_EQ(got.value, -1);
  EXPECT_FALSE(got.read);
  EXPECT_EQ(got.result, SdkResult::PropertyError);
}

TEST_F(AbVlorBinding, NameWithNulNeverReachesTheSdk) {
  with_property(1);
  // The name has length 2, and its NUL would cut the wide name short, so the binding refuses it
  // with UnknownError before any AbGetProperty or AbSetProperty call.
  const std::string name("P\0", 2);
  const auto number = get_property_int(lib_, endpoint(1), name);
  EXPECT_EQ(number.value, 0);
  EXPECT_FALSE(number.read);
  EXPECT_EQ(number.result, SdkResult::UnknownError);
  EXPECT_FALSE(set_property_int(lib_, endpoint(1), name, 3).ok);
  EXPECT_EQ(state_.calls("AbGetProperty"), 0);
  EXPECT_EQ(state_.calls("AbSetProperty"), 0);
}

TEST_F(AbVlorBinding, TextReadsTakeTheFirstTextElement) {
  // A plain JSON string is a text property; a tag-5 blob whose first element is null reads as an
  // empty string but still counts as read; an integer is no text, so read is false.
  const struct { json property; std::string value; bool read; } cases[] = {
      {"USB\\VID_1234.0.0.0.00000000", "USB\\VID_1234.0.0.0.00000000", true},
      {{{"tag", 5}, {"values", {nullptr, "b"}}}, "", true},
      {7, "", false},
  };
  for (const auto& c : cases) {
    with_property(c.property);
    const auto got = get_property_string(lib_, endpoint(1), "P");
    EXPECT_EQ(got.value, c.value) << c.property;
    EXPECT_EQ(got.read, c.read) << c.property;
  }
}

TEST_F(AbVlorBinding, FloatArrayReadsWidenIntegersAndSkipOtherKinds) {
  // Integer blobs (tag 2) widen to floats, text is refused, and a float blob whose SDK result is
  // raw 4 is not read even though it holds values.
  const struct { json property; std::vector<float> value; bool read; } cases[] = {
      {{-9.25, 1.5}, {-9.25f, 1.5f}, true},
      {{{"tag", 2}, {"values", {7, -3}}}, {7.0f, -3.0f}, true},
      {"text", {}, false},
      {{{"tag", 3}, {"values", {1.0}}, {"result", 4}}, {}, false},
  };
  for (const auto& c : cases) {
    with_property(c.property);
    const auto got = get_property_float_array_with_input(lib_, endpoint(1), "P", {-1});
    EXPECT_EQ(got.value, c.value) << c.property;
    EXPECT_EQ(got.read, c.read) << c.property;
  }
}

// Endpoints without "id" are numbered 1 and 2 in their first byte. A tag-2 list holds integers,
// not identifiers, so the call counts as read but yields nothing; an empty list answers Success
// yet is not read.
TEST_F(AbVlorBinding, EndpointListKeepsOnlyIdentifiersAndCountsAsReadWhenUsable) {
  state_.write({{"endpoints", {json::object(), json::object()}}});
  auto listed = get_audio_endpoints(lib_);
  EXPECT_TRUE(listed.read);
  EXPECT_EQ(listed.value, (std::vector<AudioEndpointId>{endpoint(1), endpoint(2)}));

  state_.write({{"endpoint_list", {{"tag", 2}, {"values", {1, 2}}}}});
  listed = get_audio_endpoints(lib_);
  EXPECT_TRUE(listed.read);
  EXPECT_TRUE(listed.value.empty());

  state_.write({{"endpoints", json::array()}});
  listed = get_audio_endpoints(lib_);
  EXPECT_FALSE(listed.read);
  EXPECT_EQ(listed.result, SdkResult::Success);
}

TEST_F(AbVlorBinding, WritesPassValuesAndReportTheSdkResult) {
  // "set_results" makes the SDK answer raw 6 for "Refused", giving PropertyError and leaving that
  // property unwritten.
  state_.write({{"endpoints", {json::object()}}, {"set_results", {{"Refused", 6}}}});
  EXPECT_TRUE(set_property_int(lib_, endpoint(1), "EQ_Slider1", -7).ok);
  const auto refused = set_property_int(lib_, endpoint(1), "Refused", 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.result, SdkResult::PropertyError);
  // The channel volume travels as the float's bit pattern in an int32; memcpy copies the bits, and
  // the stored value must read back as the same float.
  float level = -9.3f;
  std::int32_t bits;
  std::memcpy(&bits, &level, sizeof bits);
  EXPECT_TRUE(set_property_channel_volume(lib_, endpoint(1), "VolumeLevel", -1, bits).ok);

  const auto properties = state()["endpoints"][0]["properties"];
  EXPECT_EQ(properties["EQ_Slider1"], -7);
  EXPECT_EQ(properties["VolumeLevel"].get<float>(), -9.3f);
  EXPECT_FALSE(properties.contains("Refused"));
}

// What the stand-in saw stays small however long it runs: its list of writes keeps the last
// ones, and every call goes on working where a list of all of them once outgrew the stand-in's
// 1 MiB file limit.
TEST_F(AbVlorBinding, WhatTheStandInSawKeepsOnlyTheLastWrites) {
  state_.write({{"endpoints", {json::object()}}});
  const json written = {{"endpoint", 0}, {"name", "EQ_Slider1"}, {"tag", 2}, {"value", 0}};
  // The count of one write record, plus one comma each, that fits in 1 MiB less 4096 bytes of
  // headroom, so the seeded list sits just below the limit and any untrimmed growth would pass it.
  const std::size_t near_the_limit = ((1 << 20) - 4096) / (written.dump().size() + 1);
  json long_run = {{"writes", json(near_the_limit, written)}};
  ASSERT_LT(long_run.dump().size(), std::size_t{1} << 20);
  state_.write_seen(long_run);
  constexpr int kWrites = 100;
  for (int i = 1; i <= kWrites; ++i) ASSERT_TRUE(set_property_int(lib_, endpoint(1), "EQ_Slider1", i).ok) << i;
  const json writes = state_.seen()["writes"];
  // Only the last 64 writes remain: with 100 writes, values 37 (kWrites - 63) through 100.
  ASSERT_EQ(writes.size(), 64u);
  EXPECT_EQ(writes.front()["value"], kWrites - 63);
  EXPECT_EQ(writes.back()["value"], kWrites);
  EXPECT_EQ(state()["endpoints"][0]["properties"]["EQ_Slider1"], kWrites);
}

class AbVlorPlayback : public AbVlorBinding {
 protected:
  // Gives play_audio a readable file that starts with "RIFF" in the state folder, plus one
  // endpoint.
  void SetUp() override {
    tone_ = state_.folder() / "tone.wav";
    std::ofstream(tone_) << "RIFF";
    state_.write({{"endpoints", {json::object()}}});
  }
  std::filesystem::path tone_;
};

TEST_F(AbVlorPlayback, PlaysAReadableFileAndAlwaysPausesBeforeAnswering) {
  // Each playback call, whether it succeeds or fails, must take at least 1200 ms before returning.
  const auto timed = [](auto call) {
    const auto start = std::chrono::steady_clock::now();
    const SdkCall result = call();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    return result;
  };
  EXPECT_TRUE(timed([&] { return play_audio(lib_, endpoint(1), tone_.string(), 3); }).ok);
  EXPECT_EQ(state_.seen()["played"][0]["position"], 3);

  const auto missing_file = timed([&] { return play_audio(lib_, endpoint(1), "/nonexistent.wav", 0); });
  EXPECT_EQ(missing_file.result, SdkResult::UnknownError);

  // The path with an embedded NUL never reaches the SDK: AbPlayAudio is called only twice, for the
  // tone and the missing file, yet this call still pauses.
  const auto nul_path = timed([&] { return play_audio(lib_, endpoint(1), std::string("a\0b", 3), 0); });
  EXPECT_FALSE(nul_path.ok);
  EXPECT_EQ(state_.calls("AbPlayAudio"), 2);
}

TEST_F(AbVlorPlayback, MissingPlayExportAnswersUnknownError) {
  // This library lacks the AbPlayAudio export, so play_audio reports UnknownError instead of
  // calling it.
  const auto lib = *korvelServe::os::DynamicLibrary::open(standin_sdk("without_AbPlayAudio/ab/AbVlorSDK.dll"));
  const auto played = play_audio(lib, endpoint(1), tone_.string(), 0);
  EXPECT_FALSE(played.ok);
  EXPECT_EQ(played.result, SdkResult::UnknownError);
}

}  // namespace
