// The routes under /v2/brisel through HTTP against korvelServe with the stand-in second SDK.
#include <gtest/gtest.h>

#include "headset/service_process.h"
#include "headset/standin_state.h"
#include "service/zarn/yar_driver/device_api.h"
#include "service/zarn/yar_driver/sdk_code.h"

namespace {

using korvel::test::Http;
using korvel::test::kBothHttpVersions;
using korvel::test::name_of;
using korvel::test::run_curl;
using korvel::test::run_tool;
using korvel::test::ServiceLayout;
using korvel::test::ServiceProcess;
using korvel::test::StandinState;
using korvelServe::service::zarn::yar_driver::DeviceInfoRecord;
using korvelServe::service::zarn::yar_driver::kSdkCode;
using nlohmann::json;

// Hex text of all kSize bytes of a record, the form in which SetUp hands the record to the SDK
// state; record_of reads it back.
std::string hex_of(const DeviceInfoRecord& record) { return korvel::test::to_hex(record.data(), DeviceInfoRecord::kSize); }

// Parses the state's "record" text into a fresh record, two hex digits per byte. The text must
// hold at least 2 * kSize digits, or substr or stoi throws and the test stops there.
DeviceInfoRecord record_of(const json& state) {
  DeviceInfoRecord record;
  const std::string hex = state["record"];
  for (std::size_t i = 0; i < DeviceInfoRecord::kSize; ++i)
    record.data()[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return record;
}

// A device whose every reported field differs from the service's pre-fill.
DeviceInfoRecord reported_device() {
  DeviceInfoRecord record;
  // Single signed bytes at the given offsets. Offset 910 lies just past the ten EQ bytes the loop
  // below writes, so the EQ test can see that an EQ write clears it.
  const struct { std::size_t offset; std::int8_t value; } bytes[] = {
      {66, 1}, {33, 1}, {46, 2}, {65, 0}, {43, 0}, {40, 70}, {41, 60}, {42, -5}, {20, 1}, {21, 3},
      {24, 0}, {23, 1}, {47, 1}, {48, 2}, {27, 0}, {910, 9},
  };
  for (const auto& b : bytes) record.set_i8(b.offset, b.value);
  // Three signed 32-bit fields. The info test finds 80, -7 and 12 among its microphone answers.
  record.set_i32(8, 80);
  record.set_i32(12, -7);
  record.set_i32(16, 12);
  // Ten EQ bytes at 900..909 hold 0..9, with -3 at 901, so the info answer's "eq" reads
  // [0,-3,2,...,9].
  for (std::size_t i = 0; i < 10; ++i) record.set_i8(900 + i, static_cast<std::int8_t>(i == 1 ? -3 : i));
  // Eight speaker-shift bytes at 49..56 hold 10..17, which info echoes as "vsshift".
  for (std::size_t i = 0; i < 8; ++i) record.set_i8(49 + i, static_cast<std::int8_t>(10 + i));
  // The SDK code at its offset, as the prefilled record also carries it.
  record.set_i32(DeviceInfoRecord::kSdkCodeOffset, static_cast<std::int32_t>(kSdkCode));
  return record;
}

const std::string kMute = "device_type=1&pro_str=mute&pro_val=1";
const std::string kEq = "eq1=1&eq2=2&eq3=3&eq4=4&eq5=5&eq6=6&eq7=7&eq8=8&eq9=9&eq10=10";
const std::string kVolumes = "vol1=1&vol2=2&vol3=3&vol4=4&vol5=5&vol6=6&vol7=7&vol8=8";

// Each route with a body it accepts.
const std::pair<const char*, std::string> kRoutes[] = {
    {"/v2/brisel/info", ""},          {"/v2/brisel/property", kMute}, {"/v2/brisel/get_property", kMute},
    {"/v2/brisel/eq", kEq},           {"/v2/brisel/vsshift", kVolumes},
};

// The exact failure body, with keys in the order code, data, msg. msg is pasted unescaped, so it
// must hold no quote or backslash.
std::string failure_body(int code, const std::string& msg) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"msg":")" + msg + R"("})";
}
const std::string kSuccess = R"({"code":200,"data":null,"msg":"Success"})";

class BriselRoutes : public ::testing::Test {
 protected:
  // Each test starts with the reported device as the SDK's record. Tests that rewrite the state
  // later see the new state on their next request.
  void SetUp() override { sdk_.write({{"record", hex_of(reported_device())}}); }
  // The record as the SDK holds it now, after any writes the service made.
  DeviceInfoRecord stored() const { return record_of(sdk_.read()); }

  // Declared before service_, so it is constructed first and destroyed last.
  StandinState sdk_{"YAR_SDK_STATE"};
  ServiceProcess service_;
};

TEST_F(BriselRoutes, InfoAnswersTheFirstDeviceSortedAndEchoesTheRequestIds) {
  const std::string expected =
      R"({"code":200,"data":{"eq":[0,-3,2,3,4,5,6,7,8,9],"eq_enabled":1,"mic_listen_volume":-7,)"
      R"("mic_magic_enabled":1,"mic_magic_mode":3,"mic_mute":0,"mic_noice_enabled":1,"mic_noice_level":12,)"
      R"("mic_volume":80,"pid":null,"product_name":"Korvel Brisel V2","space_effect_enabled":0,)"
      R"("speaker_left_volume":60,"speaker_mute":0,"speaker_right_volume":-5,"speaker_volume":70,"vid":1234,)"
      R"("vlor_surround_enabled":1,"vlor_surround_size":2,"vsshift":[10,11,12,13,14,15,16,17],"vsshift_enabled":1,)"
      R"("vsshift_type":2},"msg":"Success"})";
  // Only vid is sent, so the answer echoes vid 1234 and gives pid as null.
  for (const Http version : kBothHttpVersions)
    EXPECT_EQ(service_.post("/v2/brisel/info", "vid=1234", version).out, expected) << name_of(version);
  // Each request made one init, one release and one unInit, and two HTTP versions make two of
  // each, so no SDK session outlives its request.
  EXPECT_EQ(sdk_.calls("init"), 2);
  EXPECT_EQ(sdk_.calls("releaseDeviceInfo"), 2);
  EXPECT_EQ(sdk_.calls("unInit"), 2);
}

TEST_F(BriselRoutes, PropertyWritesTheConvertedValueIntoItsGroupsBlock) {
  // Each case gives the value sent, what get_property reads back, and the group passed to the
  // setter. Speaker names (device_type 1) go to group 2 and are clamped to a signed byte, so 300
  // becomes 127 and -1000 becomes -128. Microphone names (device_type 2) go to group 1 and
  // saturate at the int32 limits. Fractions truncate toward zero (1.9 gives 1, -1.9 gives -1), and
  // NaN gives 0.
  const struct { int device_type; const char* name; const char* value; std::int32_t stored; int group; } cases[] = {
      {1, "mainVol", "300", 127, 2},       {1, "mainVol", "-1000", -128, 2},   {1, "leftVol", "1.9", 1, 2},
      {1, "rightVol", "-1.9", -1, 2},      {1, "roomTyp", "NaN", 0, 2},        {1, "effect3DOn_Off", "1", 1, 2},
      {2, "inVol", "3e9", 2147483647, 1},  {2, "outVol", "-3e9", -2147483647 - 1, 1}, {2, "moniOn_Off", "1", 1, 1},
  };
  for (const auto& c : cases) {
    const std::string form = "device_type=" + std::to_string(c.device_type) + "&pro_str=" + c.name + "&pro_val=" + c.value;
    EXPECT_EQ(service_.post("/v2/brisel/property", form).out, kSuccess) << form;
    // "sets" lists the group of every setter call in order, so the last entry is this request's.
    EXPECT_EQ(sdk_.seen()["sets"].back(), c.group) << form;
    // A later request reads the device afresh, which now holds the written value.
    EXPECT_EQ(service_.post_json("/v2/brisel/get_property", form)["data"], c.stored) << form;
  }
  EXPECT_EQ(sdk_.seen()["sets"].size(), std::size(cases));  // reads never call the SDK's setter
}

TEST_F(BriselRoutes, UnknownNamesAndDeviceTypesAreRefusedAfterTheSdkWasLoaded) {
  // Names must match exactly: "Mute" and "roomType" differ from the accepted "mute" and "roomTyp".
  // "inVol" is a microphone name. device_type 3 is neither speaker nor microphone.
  const struct { std::string form; std::string msg; } cases[] = {
      {"device_type=1&pro_str=Mute&pro_val=1", "Unknown property for speaker"},
      {"device_type=1&pro_str=roomType&pro_val=1", "Unknown property for speaker"},
      {"device_type=1&pro_str=inVol&pro_val=1", "Unknown property for speaker"},
      {"device_type=2&pro_str=mute&pro_val=1", "Unknown property for microphone"},
      {"device_type=3&pro_str=mute&pro_val=1", "Invalid device type"},
  };
  // Five cases on two routes make ten requests.
  int requests = 0;
  for (const auto& c : cases) {
    for (const char* path : {"/v2/brisel/property", "/v2/brisel/get_property"}) {
      EXPECT_EQ(service_.post(path, c.form).out, failure_body(400, c.msg)) << path << " " << c.form;
      ++requests;
    }
  }
  // Every refused request still initialised and shut down the SDK once, so names are checked only
  // after initialisation. None of them reached the setter.
  EXPECT_EQ(sdk_.calls("init"), requests);
  EXPECT_EQ(sdk_.calls("unInit"), requests);
  EXPECT_EQ(sdk_.calls("setDeviceProperty"), 0);
}

TEST_F(BriselRoutes, EqAndSpeakerShiftStoreTheLowBytesOfTheirValues) {
  // 300 keeps its low byte 44 (300 - 256), and 200 becomes -56 (200 - 256). -12 and -128 fit in a
  // byte and stay as they are.
  EXPECT_EQ(service_.post("/v2/brisel/eq", "eq1=300&eq2=-12&eq3=200&eq4=0&eq5=0&eq6=0&eq7=0&eq8=0&eq9=0&eq10=-128").out, kSuccess);
  auto device = stored();
  EXPECT_EQ(device.i8(900), 44);
  EXPECT_EQ(device.i8(901), -12);
  EXPECT_EQ(device.i8(902), -56);
  EXPECT_EQ(device.i8(909), -128);
  EXPECT_EQ(device.i8(910), 0);  // the rest of the EQ block is cleared
  // The EQ block is written as group 3.
  EXPECT_EQ(sdk_.seen()["sets"].back(), 3);

  // vol1 = 256 keeps its low byte 0 and vol2 = -1 stays -1. The eight values land at offsets
  // 49..56.
  EXPECT_EQ(service_.post("/v2/brisel/vsshift", "vol1=256&vol2=-1&vol3=3&vol4=4&vol5=5&vol6=6&vol7=7&vol8=127").out, kSuccess);
  device = stored();
  EXPECT_EQ(device.i8(49), 0);
  EXPECT_EQ(device.i8(50), -1);
  EXPECT_EQ(device.i8(56), 127);
  EXPECT_EQ(device.i8(47), 1);  // the speaker-shift switch stays as the device had it
  // info reads the device again and answers the bytes just written.
  EXPECT_EQ(service_.post_json("/v2/brisel/info", "")["data"]["vsshift"], json({0, -1, 3, 4, 5, 6, 7, 127}));
}

TEST_F(BriselRoutes, SdkRefusalOfAChangeIsReportedWithItsStatus) {
  // The setter answers -4, which maps to Unknown(-4). Each route names its own action in the 500
  // message.
  sdk_.write({{"record", hex_of(reported_device())}, {"results", {{"setDeviceProperty", -4}}}});
  const struct { const char* path; std::string form; std::string msg; } cases[] = {
      {"/v2/brisel/property", kMute, "Failed to set property: Unknown(-4)"},
      {"/v2/brisel/eq", kEq, "Failed to set EQ: Unknown(-4)"},
      {"/v2/brisel/vsshift", kVolumes, "Failed to set volume: Unknown(-4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_.post(c.path, c.form).out, failure_body(500, c.msg)) << c.path;
  // A result of 1 also maps to Success, so the same route now answers 200.
  sdk_.write({{"record", hex_of(reported_device())}, {"results", {{"setDeviceProperty", 1}}}});
  EXPECT_EQ(service_.post("/v2/brisel/property", kMute).out, kSuccess);
}

// Each names what the SDK could not do beside its status.
TEST_F(BriselRoutes, InitialisationFailuresAnswerEveryRoute) {
  // Each case fails a different initialisation step: init returning 2, a device count of 0, or
  // getDeviceInfo returning 0.
  const struct { json state; std::string msg; } cases[] = {
      {{{"results", {{"init", 2}}}}, "Failed to initialize device: Unknown(2) (the headset SDK could not start)"},
      {{{"device_count", 0}}, "Failed to initialize device: DeviceNotFound (the headset SDK finds no headset)"},
      {{{"results", {{"getDeviceInfo", 0}}}},
       "Failed to initialize device: GetInfoFailed (the headset SDK could not read the headset's record)"},
  };
  for (const auto& c : cases) {
    for (const auto& [path, form] : kRoutes) {
      // The state is rewritten before every request, and the per-request counts below of one
      // unInit and no releaseDeviceInfo rely on that.
      sdk_.write(c.state);
      EXPECT_EQ(service_.post(path, form).out, failure_body(500, c.msg)) << path;
      // A failed initialisation still shuts the SDK down, but there is no record to release.
      EXPECT_EQ(sdk_.calls("unInit"), 1) << path;
      EXPECT_EQ(sdk_.calls("releaseDeviceInfo"), 0) << path;
    }
  }
  sdk_.remove();  // no state file: no device
  EXPECT_EQ(service_.post("/v2/brisel/info", "").out,
            failure_body(500, "Failed to initialize device: DeviceNotFound (the headset SDK finds no headset)"));
  sdk_.write_text("#!\x01 not json");  // a state the SDK cannot read
  EXPECT_EQ(service_.post("/v2/brisel/info", "").out,
            failure_body(500, "Failed to initialize device: General (the headset SDK could not start)"));
}

TEST_F(BriselRoutes, UnreadableBodiesAreRefusedWithoutLoadingTheSdk) {
  for (const auto& [path, form] : kRoutes) {
    // A JSON body, even "{}", is refused on every route; only form bodies are read.
    const auto json_body = run_curl({"-H", "Content-Type: application/json", "--data-binary", "{}", service_.url(path)});
    EXPECT_EQ(json_body.out, failure_body(400, "Invalid request data")) << path;
    // info takes an empty form, so only routes with fields are retried with their last field cut
    // off at the final '&'.
    if (!form.empty()) {
      EXPECT_EQ(service_.post(path, form.substr(0, form.rfind('&'))).out, failure_body(400, "Invalid request data")) << path;
    }
  }
  // None of the refusals loaded the SDK, because bodies are read before it.
  EXPECT_EQ(sdk_.calls("init"), 0);
}

TEST(BriselLibrary, MissingLibraryAnswersEveryRouteEvenWithAnInvalidDeviceType) {
  StandinState sdk("YAR_SDK_STATE");
  sdk.write({{"record", hex_of(reported_device())}});
  // An empty second layout field gives the library load failure below.
  ServiceProcess service(ServiceLayout{".", ""});
  const std::string failure = failure_body(500, "Failed to create DeviceApi: Failed to load LoadLibraryExW failed");
  for (const Http version : kBothHttpVersions)
    for (const auto& [path, form] : kRoutes) EXPECT_EQ(service.post(path, form, version).out, failure) << path;
  // The load failure is answered before device_type 3 or the unknown name is looked at.
  EXPECT_EQ(service.post("/v2/brisel/property", "device_type=3&pro_str=x&pro_val=1").out, failure);
}

TEST(BriselLibrary, MissingExportEndsOnlyThatRequestWithoutAnAnswer) {
  StandinState sdk("YAR_SDK_STATE");
  sdk.write({{"record", hex_of(reported_device())}});
  // This variant lacks the setDeviceProperty export. Loading and initialising succeed, but no
  // property can be written.
  ServiceProcess service(ServiceLayout{".", "without_setDeviceProperty"});

  const auto http1 = service.post("/v2/brisel/property", kMute, Http::v1_1);
  // Over HTTP/1.1 the connection closes with no response at all.
  EXPECT_EQ(http1.exit_code, 52) << "curl: the server closed without a reply";
  EXPECT_EQ(http1.out, "");
  EXPECT_EQ(sdk.calls("unInit"), 1);  // the release still ran

  // Two streams of one connection: the reset one and one that is answered.
  const auto body = service.folder() / "body";
  // The temporary stream closes at the end of the statement, so the body file is complete before
  // nghttp reads it.
  std::ofstream(body) << kMute;
  // nghttp sends the body to both URLs as two streams of one connection.
  const auto http2 = run_tool({"nghttp", "-n", "-s", "-d", body.string(), "-H", "content-type: application/x-www-form-urlencoded",
                               service.url("/v2/brisel/property"), service.url("/v2/brisel/get_property")});
  // get_property needs no setter, so its stream is answered, while the property stream gets no
  // row.
  EXPECT_NE(http2.out.find("/v2/brisel/get_property"), std::string::npos) << http2.out;
  EXPECT_EQ(http2.out.find(" /v2/brisel/property"), std::string::npos) << http2.out;
  // The two stream requests each shut down once, adding to the one from the HTTP/1.1 request for
  // three in all.
  EXPECT_EQ(sdk.calls("unInit"), 3);

  EXPECT_EQ(service.post_json("/v2/brisel/info", "", Http::v2)["code"], 200);  // the service goes on
}

}  // namespace
