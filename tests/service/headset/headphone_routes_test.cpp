// The routes under /v1/headphone through HTTP against korvelServe with the stand-in effects SDK.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "headset/service_process.h"
#include "headset/standin_state.h"

namespace {

using korvel::test::ToolResult;
using korvel::test::Http;
using korvel::test::kBothHttpVersions;
using korvel::test::name_of;
using korvel::test::run_tool;
using korvel::test::ServiceLayout;
using korvel::test::ServiceProcess;
using korvel::test::StandinState;
using nlohmann::json;

// Every endpoint carries this vendor ID, and the product IDs tell the models apart. 4290 is a
// model listed with a microphone only.
constexpr int kVendor = 4660;
constexpr int kTamsin = 4285;
constexpr int kProTamsin = 4283;
constexpr int kOtherModel = 4284;

// Builds one endpoint: an id of two hex digits of number followed by 30 zeros, and the given
// properties plus an instance ID and the vendor and product IDs. number must stay below 256, or
// snprintf cuts its digits to fit the three-byte buffer.
json endpoint(int number, const std::string& fragment, int pid, json properties) {
  char first[3];
  std::snprintf(first, sizeof first, "%02x", number);
  const std::string hex = first + std::string(30, '0');
  // In headsets() the fragment is "0.0.1..." on microphones and "0.0.0..." on speakers, and the
  // number keeps the instance IDs apart.
  properties["InstanceID"] = "SWD\\MMDEVAPI\\{" + fragment + "}.{" + std::to_string(number) + "}";
  properties["USBVendorID"] = kVendor;
  properties["USBProductID"] = pid;
  return {{"id", hex}, {"properties", properties}};
}

// Speaker and microphone of three headset models on one vendor ID.
json headsets() {
  // Indices 0 and 1 are the Tamsin microphone and speaker, 2 and 3 the Pro speaker and microphone,
  // 4 a speaker of model 4284, and 5 a microphone of model 4290. Tests reach the Tamsin speaker as
  // index 1.
  return {{"endpoints",
           {endpoint(1, "0.0.1.00000000", kTamsin,
                     {{"Enable_MAGICVOICE", 1}, {"MagicVoice_Selection", 2}, {"MutingState", 1},
                      {"Enable_MICECHO", 0}, {"MICECHO_Level", 7}}),
            endpoint(2, "0.0.0.00000000", kTamsin,
                     {{"Enable_EQ_GFX", 1}, {"EQ_Slider1", 3}, {"EQ_Slider10", -2}, {"MutingState", 0},
                      {"VolumeLevel", {-9.26}}, {"Enable_KEYSHIFT_GFX", 1}, {"KEYSHIFT_LEVEL", 5},
                      {"SS_LB_DIST", 24}, {"SS_LB_ANGLE", 30}, {"Enable_SS_LFX", 1}}),
            endpoint(3, "0.0.0.00000000", kProTamsin,
                     {{"Enable_EQ_GFX", 0}, {"VolumeLevel", {-0.94140625}}, {"Enable_HALVOR_HPSPK_LFX", 1},
                      {"ADAPTIVEVOLUME_MODE", 2}}),
            endpoint(4, "0.0.1.00000000", kProTamsin, {{"NR_Enable", 1}, {"NR_Level", 3}, {"VolumeLevel", {-9.2}}}),
            endpoint(5, "0.0.0.00000000", kOtherModel, {{"Enable_EQ_GFX", 1}, {"VolumeLevel", {-5.0}}}),
            endpoint(6, "0.0.1.00000000", 4290, {{"MutingState", 0}})}}};
}

std::string ids(int pid) { return "vid=" + std::to_string(kVendor) + "&pid=" + std::to_string(pid); }

class HeadphoneRoutes : public ::testing::Test {
 protected:
  // Each test starts from these six endpoints with no writes recorded.
  void SetUp() override { sdk_.write(headsets()); }

  // An endpoint's properties as the SDK state holds them now, after the service's writes.
  json properties_of(int endpoint_index) const { return sdk_.read()["endpoints"][endpoint_index]["properties"]; }
  // The writes the SDK state recorded, or an empty list when there are none.
  json writes() const { return sdk_.seen().value("writes", json::array()); }

  StandinState sdk_{"ABVLOR_SDK_STATE"};
  ServiceProcess service_;
};

TEST_F(HeadphoneRoutes, InfoOfTheTamsinAnswersEveryKeyInOrderOverBothHttpVersions) {
  // Channel 1 is read from the speaker's SS_LB_ANGLE 30 and SS_LB_DIST 24, answering 0 dB.
  std::string shift = R"({"value":1,"angle":30,"dist":24,"db":0})";
  // Channels 2..8 have no keys on this speaker, so angle and dist answer -1 and db answers -4.
  for (int channel = 2; channel <= 8; ++channel)
    shift += R"(,{"value":)" + std::to_string(channel) + R"(,"angle":-1,"dist":-1,"db":-4})";
  // Key order is compared exactly. speaker_volume 50 comes from VolumeLevel -9.26. Unset EQ
  // sliders between slider 1 (3) and slider 10 (-2) read -1. Vocal-cancel, expansion and
  // environment keys answer -1, while surround, brilliant, voice-clarity, virtual-bass, AI-volume
  // and noise keys answer null.
  const std::string expected =
      R"({"code":200,"msg":"","data":{"product_name":"Korvel Tamsin","vid":4660,"pid":4285,"eq_enabled":1,)"
      R"("eq":[3,-1,-1,-1,-1,-1,-1,-1,-1,-2],"vlor_surround_enabled":null,"vlor_surround_mode":null,)"
      R"("vlor_surround_size":null,"vlor_brilliant_enabled":null,"vlor_brilliant_level":null,)"
      R"("vlor_voliceclarity_enabled":null,"vlor_voliceclarity_level":null,"vlor_voliceclarity_noiseupp":null,)"
      R"("vlor_virtualbase_enabled":null,"vlor_virtualbase_level":null,"vlor_virtualbase_cut":null,)"
      R"("vlor_aivolume_enabled":null,"vlor_aivolume_level":null,"vlor_aivolume_mode":null,)"
      R"("vlor_singfx_keyshift_enable":1,"vlor_singfx_keyshift_level":5,"vlor_singfx_vocalcancel_enable":-1,)"
      R"("vlor_singfx_vocalcancel_level":-1,"vlor_surround_expansion":-1,"speaker_mute":0,"speaker_volume":50,)"
      R"("mic_magic_enabled":1,"mic_magic_mode":2,"mic_mute":1,"mic_noice_enabled":null,"mic_noice_level":null,)"
      R"("mic_volume":41,"mic_echo_enabled":0,"mic_echo_level":7,"env_enabled":-1,"env_mode":-1,"env_roomsize":-1,)"
      R"("vsshift":[)" + shift + R"(],"vsshift_enabled":1}})";
  // Both HTTP versions must give the identical body.
  for (const Http version : kBothHttpVersions)
    EXPECT_EQ(service_.post("/v1/headphone/info", ids(kTamsin), version).out, expected) << name_of(version);
}

TEST_F(HeadphoneRoutes, InfoReadsEachModelsOwnKeysAndVolumeTables) {
  const auto pro = service_.post_json("/v1/headphone/info", ids(kProTamsin));
  EXPECT_EQ(pro["code"], 200);
  EXPECT_EQ(pro["data"]["product_name"], "Korvel Tamsin Pro/Pro Max");
  // The Pro speaker's -0.94140625 dB is the top level of the Pro table, so it reads as exactly
  // 100.
  EXPECT_EQ(pro["data"]["speaker_volume"], 100);  // the table's exact top level
  EXPECT_EQ(pro["data"]["vlor_surround_enabled"], 1);
  EXPECT_EQ(pro["data"]["vlor_aivolume_mode"], 2);
  EXPECT_EQ(pro["data"]["mic_noice_enabled"], 1);
  EXPECT_EQ(pro["data"]["mic_noice_level"], 3);
  // The Pro microphone's -9.2 dB reads as 50.
  EXPECT_EQ(pro["data"]["mic_volume"], 50);
  // The Pro has no keyshift key, so the key answers null and vsshift is an empty list.
  EXPECT_TRUE(pro["data"]["vlor_singfx_keyshift_enable"].is_null());
  EXPECT_EQ(pro["data"]["vsshift"], json::array());

  const auto other = service_.post_json("/v1/headphone/info", ids(kOtherModel));
  EXPECT_EQ(other["code"], 200);
  // Model 4284 has no product name and no volume table, yet its EQ switch and vendor ID are still
  // answered.
  EXPECT_TRUE(other["data"]["product_name"].is_null());
  EXPECT_TRUE(other["data"]["speaker_volume"].is_null());  // no table for this model
  EXPECT_EQ(other["data"]["eq_enabled"], 1);
  EXPECT_EQ(other["data"]["vid"], kVendor);
}

TEST_F(HeadphoneRoutes, InfoFailureAnswers) {
  sdk_.write([] {
    auto state = headsets();
    // Without these keys the Tamsin speaker's EQ switch cannot be read. The answer is code 402
    // with eq_enabled -1, and the other fields are still filled.
    state["endpoints"][1]["properties"].erase("Enable_EQ_GFX");  // the Tamsin speaker
    state["endpoints"][1]["properties"].erase("VolumeLevel");
    return state;
  }());
  const auto unread_eq = service_.post_json("/v1/headphone/info", ids(kTamsin));
  EXPECT_EQ(unread_eq["code"], 402);
  EXPECT_EQ(unread_eq["data"]["eq_enabled"], -1);
  EXPECT_EQ(unread_eq["data"]["speaker_volume"], 100);  // unreadable level counts as 0 dB

  const struct { std::string form; std::string body; } cases[] = {
      {ids(4290), R"({"code":401,"msg":"","data":null})"},   // only a microphone matches
      {"", R"({"code":401,"msg":"","data":null})"},          // IDs default to 0
      {"vid=", R"({"code":400,"msg":"Invalid Data","data":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_.post("/v1/headphone/info", c.form).out, c.body) << c.form;
}

TEST_F(HeadphoneRoutes, VolumeWritesSendTheLevelOfTheClampedStep) {
  // Each case gives the step sent, device type, model and the dB level written. Steps are clamped
  // to 0..100 and fractions are dropped. So 150 writes the top level 0.0, -3 and 0.5 both write
  // step 0's -37.0, and 42.9 writes step 42's -11.4. device_type 2 uses the microphone table (step
  // 50 is 1.9), and the Pro uses its own (step 50 is -9.2, step 100 is -0.94140625).
  const struct { std::string value; int device_type; int pid; float level; } cases[] = {
      {"150", 1, kTamsin, 0.0f},      {"-3", 1, kTamsin, -37.0f},   {"0.5", 1, kTamsin, -37.0f},
      {"42.9", 1, kTamsin, -11.4f},   {"50", 2, kTamsin, 1.9f},     {"50", 1, kProTamsin, -9.2f},
      {"100", 1, kProTamsin, -0.94140625f},
  };
  for (const auto& c : cases) {
    const auto form = ids(c.pid) + "&device_type=" + std::to_string(c.device_type) + "&pro_str=VolumeLevel&pro_val=" + c.value;
    EXPECT_EQ(service_.post("/v1/headphone/property", form).out, R"({"code":200,"msg":"","data":null})") << form;
    const auto last = writes().back();
    EXPECT_EQ(last["name"], "VolumeLevel");
    // VolumeLevel writes carry tag 10, while other properties carry tag 2, as the next test shows.
    EXPECT_EQ(last["tag"], 10);
    EXPECT_EQ(last["value"].get<float>(), c.level) << form;
  }
}

TEST_F(HeadphoneRoutes, OtherPropertiesAreWrittenAsTruncatedIntegers) {
  // Values truncate toward zero (3.7 gives 3, -2.5 gives -2), NaN gives 0, and 1e10 saturates at
  // INT32_MAX. Names match exactly, so "volumelevel" is an ordinary integer property and 42.9 is
  // written as 42, not treated as a volume step.
  const struct { std::string name, value; int written; } cases[] = {
      {"MutingState", "3.7", 3}, {"MutingState", "-2.5", -2}, {"MutingState", "NaN", 0},
      {"volumelevel", "42.9", 42}, {"MutingState", "1e10", 2147483647},
  };
  for (const auto& c : cases) {
    const auto form = ids(kTamsin) + "&device_type=1&pro_str=" + c.name + "&pro_val=" + c.value;
    EXPECT_EQ(service_.post_json("/v1/headphone/property", form)["code"], 200) << form;
    EXPECT_EQ(writes().back()["tag"], 2);
    // The SDK state stores the written value under the name as given.
    EXPECT_EQ(properties_of(1)[c.name], c.written) << form;
  }
}

// One HTTP/1.1 POST of a form on a connection of its own whose side ends behind the request
// (shutdown of its writing half), and all the service sends until it closes (10 s at most).
std::string post_then_half_close(const ServiceProcess& service, const std::string& path, const std::string& form) {
  const std::string url = service.url("");
  // url("") ends with the port, perhaps followed by a slash, and stoi stops at the first
  // non-digit.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Each recv gives up after 10 s, so a service that never closes cannot hang the test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // If connect fails the answer stays empty, and the caller's checks fail on it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Content-Length marks the end of the body. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE, and SHUT_WR then ends the client's side.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char chunk[4096];
    // Reads until the service closes (0), an error occurs, or the timeout expires (-1).
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A client that ends its side behind each write is answered, and every write is made.
TEST_F(HeadphoneRoutes, AnswersAndMakesWritesOfClientsThatHalfCloseBehindThem) {
  // Six different values, so each request's write can be told from the one before it.
  for (int value = 1; value <= 6; ++value) {
    const auto form = ids(kTamsin) + "&device_type=1&pro_str=MutingState&pro_val=" + std::to_string(value);
    const std::string answer = post_then_half_close(service_, "/v1/headphone/property", form);
    // The status line must open the answer and the success body must close it.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << form << ": " << answer;
    EXPECT_TRUE(answer.ends_with(R"({"code":200,"msg":"","data":null})")) << form << ": " << answer;
    EXPECT_EQ(properties_of(1)["MutingState"], value) << form;
  }
  // A read route is answered after a half close too.
  const std::string info = post_then_half_close(service_, "/v1/headphone/info", ids(kTamsin));
  EXPECT_NE(info.find(R"({"code":200,"msg":"","data":{"product_name":"Korvel Tamsin")"), std::string::npos) << info;
}

TEST_F(HeadphoneRoutes, RefusedWritesAreReportedNotAnsweredAsSuccess) {
  auto state = headsets();
  // The SDK state refuses MutingState with 6, which is reported as "Property error".
  state["set_results"] = {{"MutingState", 6}};
  // The second case's encoded NUL in the name is refused before any write reaches the SDK.
  const struct { std::string form; std::string body; } cases[] = {
      {ids(kTamsin) + "&device_type=1&pro_str=MutingState&pro_val=1",
       R"({"code":400,"msg":"Set property failed: Property error","data":null})"},
      {ids(kTamsin) + "&device_type=1&pro_str=Muting%00State&pro_val=1",
       R"({"code":400,"msg":"Set property failed: the property name holds a NUL character","data":null})"},
  };
  for (const auto& c : cases) {
    sdk_.write(state);
    EXPECT_EQ(service_.post("/v1/headphone/property", c.form).out, c.body) << c.form;
    // A refused write leaves no entry in the recorded writes.
    EXPECT_TRUE(writes().empty()) << c.form;
  }
}

// The Tamsin speaker with every EQ band and speaker-shift channel set.
json fully_set_speaker() {
  auto state = headsets();
  auto& speaker = state["endpoints"][1]["properties"];
  // Bands 21..30, and every channel at angle 90 and dist 24, differ from each value written below,
  // so any write left behind shows in the comparison.
  for (int band = 1; band <= 10; ++band) speaker["EQ_Slider" + std::to_string(band)] = 20 + band;
  for (const char* word : {"LB", "LS", "LF", "C", "LFE", "RF", "RS", "RB"}) {
    speaker["SS_" + std::string(word) + "_ANGLE"] = 90;
    speaker["SS_" + std::string(word) + "_DIST"] = 24;
  }
  return state;
}

// Each band or channel is a write of its own: a refusal on the way puts back what was written
// before it, and says what it could not put back.
TEST_F(HeadphoneRoutes, ARefusedEqOrVsshiftWriteChangesNothing) {
  const std::string eq = ids(kTamsin) + "&eq1=1&eq2=2&eq3=3&eq4=4&eq5=5&eq6=6&eq7=7&eq8=8&eq9=9&eq10=10";
  // The cases are: the fourth band refused after three writes, all put back; writes accepted only
  // three times, so the put-backs fail and the three bands stay changed, listed last-written
  // first; slider 2 unreadable beforehand, so it cannot be put back; and vsshift refusing a
  // channel's distance after its angle, or a later channel's angle, with earlier channels put
  // back.
  const struct {
    const char* name;
    json refusal;  // merged into the state
    const char* path;
    std::string form;
    std::string msg;
    // Keys expected to stay changed because putting them back failed. Every other key must equal
    // its value from before the request.
    std::vector<std::string> left_changed;
  } cases[] = {
      {"fourth band refused", {{"set_results", {{"EQ_Slider4", 6}}}}, "/v1/headphone/eq", eq,
       "Set EQ failed: Property error", {}},
      {"disk full after three writes", {{"accepts_writes", 3}}, "/v1/headphone/eq", eq,
       "Set EQ failed: Unknown error; not put back: EQ_Slider3 (Unknown error), EQ_Slider2 (Unknown error), "
       "EQ_Slider1 (Unknown error)",
       {"EQ_Slider1", "EQ_Slider2", "EQ_Slider3"}},
      {"a band that could not be read first", {{"set_results", {{"EQ_Slider5", 6}}}, {"unset", "EQ_Slider2"}},
       "/v1/headphone/eq", eq, "Set EQ failed: Property error; not put back: EQ_Slider2 (unread: Property error)",
       {"EQ_Slider2"}},
      {"second channel's distance refused", {{"set_results", {{"SS_C_DIST", 5}}}}, "/v1/headphone/vsshift",
       ids(kTamsin) + "&data=[[3,10,20],[4,5,6]]", "Set vsshift failed: Parameter error", {}},
      {"third channel's angle refused", {{"set_results", {{"SS_LFE_ANGLE", 5}}}}, "/v1/headphone/vsshift",
       ids(kTamsin) + "&data=[[3,10,20],[4,5,6],[5,7,8]]", "Set vsshift failed: Parameter error", {}},
  };
  for (const auto& c : cases) {
    auto state = fully_set_speaker();
    // "unset" removes a key from the Tamsin speaker; any other key is merged into the top level of
    // the state.
    for (const auto& [key, value] : c.refusal.items())
      if (key == "unset") state["endpoints"][1]["properties"].erase(value.get<std::string>());
      else state[key] = value;
    sdk_.write(state);
    const auto before = properties_of(1);
    EXPECT_EQ(service_.post(c.path, c.form).out, R"({"code":400,"msg":")" + c.msg + R"(","data":null})") << c.name;
    auto after = properties_of(1);
    for (const auto& changed : c.left_changed) {
      // value(key, json()) gives null for a missing key, so removing or adding a key also counts
      // as a change.
      EXPECT_NE(after.value(changed, json()), before.value(changed, json())) << c.name << ": " << changed;
      after.erase(changed);
    }
    // Apart from the listed keys, the properties must be exactly as before.
    auto unchanged = before;
    for (const auto& changed : c.left_changed) unchanged.erase(changed);
    EXPECT_EQ(after, unchanged) << c.name;
  }
}

// A blob description whose count is not that of its values is refused with the whole state, so
// the service never reads past what it was given and stays up.
TEST_F(HeadphoneRoutes, AValueWhoseCountIsNotItsDatasIsRefusedAndTheServiceStaysUp) {
  // Counts larger than the values, 0 with a value, negative, smaller, and not an integer. Each
  // case replaces Enable_EQ_GFX with a blob of this shape.
  const struct { json count; json values; } cases[] = {
      {100000, {1}}, {2147483647, {1}}, {0, {3}}, {-1, {1}}, {2, {1, 2, 3}}, {1.5, {1}},
  };
  for (const auto& c : cases) {
    auto state = headsets();
    state["endpoints"][1]["properties"]["Enable_EQ_GFX"] = {{"tag", 2}, {"values", c.values}, {"count", c.count}};
    sdk_.write(state);
    // A mismatched blob fails the session open, answered with code 0 like the other open failures.
    EXPECT_EQ(service_.post("/v1/headphone/info", ids(kTamsin)).out,
              R"({"code":0,"msg":"VlorSDK 初始化失败: Unknown error","data":null})")
        << c.count;
  }
  // A good state afterwards is answered, so the service process survived the bad ones.
  sdk_.write(headsets());
  EXPECT_EQ(service_.post_json("/v1/headphone/info", ids(kTamsin))["code"], 200);
}

// An ID that cannot be read matches no request, not even one for the -1 it reads as; the
// answer names the failed read instead of a device that was never looked at.
TEST_F(HeadphoneRoutes, AnIdThatCannotBeReadMatchesNothingAndIsNamed) {
  auto state = headsets();
  // A single Tamsin speaker without USBVendorID, so its vendor ID cannot be read.
  state["endpoints"] = json::array({endpoint(1, "0.0.0.00000000", kTamsin, {{"MutingState", 0}})});
  state["endpoints"][0]["properties"].erase("USBVendorID");
  const std::string unread = "Failed to read USBVendorID: Property error";
  // The unread ID answers 401 on info, 400 on property, and 400 with data 0 on get_property.
  // Without vid in the form the vendor is not compared, and the read succeeds.
  const struct { const char* path; std::string form; std::string body; } cases[] = {
      {"/v1/headphone/info", "vid=-1&pid=4285", R"({"code":401,"msg":")" + unread + R"(","data":null})"},
      {"/v1/headphone/property", "vid=-1&pid=4285&device_type=1&pro_str=MutingState&pro_val=1",
       R"({"code":400,"msg":")" + unread + R"(","data":null})"},
      {"/v1/headphone/get_property", "vid=-1&pid=4285&device_type=1&pro_str=MutingState&pro_val=0",
       R"({"code":400,"msg":")" + unread + R"(","data":0})"},
      {"/v1/headphone/get_property", "pid=4285&device_type=1&pro_str=MutingState&pro_val=0",
       R"({"code":200,"msg":"","data":0})"},  // an ID left out is not tested
  };
  for (const auto& c : cases) {
    sdk_.write(state);
    EXPECT_EQ(service_.post(c.path, c.form).out, c.body) << c.path << " " << c.form;
    // No route wrote anything.
    EXPECT_TRUE(writes().empty()) << c.path;
  }
}

TEST_F(HeadphoneRoutes, GetPropertyAnswersStepsValuesOrTheUnreadSentinel) {
  sdk_.write([] {
    auto state = headsets();
    // The Tamsin microphone at 23.04 dB, which reads as step 100 below.
    state["endpoints"][0]["properties"]["VolumeLevel"] = {23.04};  // Tamsin microphone
    return state;
  }());
  const struct { std::string form; std::string body; } cases[] = {
      {ids(kTamsin) + "&device_type=1&pro_str=VolumeLevel&pro_val=0", R"({"code":200,"msg":"","data":50})"},
      {ids(kTamsin) + "&device_type=2&pro_str=VolumeLevel&pro_val=0", R"({"code":200,"msg":"","data":100})"},
      {ids(kOtherModel) + "&device_type=1&pro_str=VolumeLevel&pro_val=0", R"({"code":200,"msg":"","data":0})"},
      {ids(kProTamsin) + "&device_type=2&pro_str=Unset&pro_val=0", R"({"code":200,"msg":"","data":-1})"},
      {ids(kTamsin) + "&device_type=1&pro_str=KEYSHIFT_LEVEL&pro_val=0", R"({"code":200,"msg":"","data":5})"},
      {ids(kTamsin) + "&device_type=1&pro_str=KEYSHIFT%00LEVEL&pro_val=0", R"({"code":400,"msg":"Invalid Parameter","data":0})"},
      {"device_type=2&pro_str=MICECHO_Level&pro_val=0", R"({"code":200,"msg":"","data":7})"},  // no IDs tested
      {ids(kTamsin) + "&device_type=4&pro_str=MutingState&pro_val=0", R"({"code":400,"msg":"Not Found Device","data":0})"},
      {ids(kTamsin) + "&device_type=1&pro_str=MutingState", R"({"code":400,"msg":"Invalid Parameter","data":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_.post("/v1/headphone/get_property", c.form).out, c.body) << c.form;
  const auto unreadable = headsets();
  sdk_.write([&] {
    auto state = unreadable;
    // With the speaker's VolumeLevel gone, get_property answers the -1 sentinel, whereas info
    // counted the same unread level as 0 dB.
    state["endpoints"][1]["properties"].erase("VolumeLevel");
    return state;
  }());
  EXPECT_EQ(service_.post("/v1/headphone/get_property", ids(kTamsin) + "&device_type=1&pro_str=VolumeLevel&pro_val=0").out,
            R"({"code":200,"msg":"","data":-1})");
}

TEST_F(HeadphoneRoutes, EqWritesTheTenSlidersInOrder) {
  EXPECT_EQ(service_.post("/v1/headphone/eq", ids(kTamsin) + "&eq1=-6&eq2=1&eq3=2&eq4=3&eq5=4&eq6=5&eq7=6&eq8=7&eq9=8&eq10=12").out,
            R"({"code":200,"msg":"","data":null})");
  const auto written = writes();
  // One write per slider, in the order eq1..eq10.
  ASSERT_EQ(written.size(), 10u);
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i]["name"], "EQ_Slider" + std::to_string(i + 1));
  EXPECT_EQ(written[0]["value"], -6);
  EXPECT_EQ(written[9]["value"], 12);

  sdk_.write(headsets());
  // eq7 is missing, so the whole request is refused before any slider is written.
  EXPECT_EQ(service_.post("/v1/headphone/eq", ids(kTamsin) + "&eq1=1&eq2=1&eq3=1&eq4=1&eq5=1&eq6=1&eq8=1&eq9=1&eq10=1").out,
            R"({"code":400,"msg":"Invalid Parameter","data":null})");
  EXPECT_TRUE(writes().empty());
}

TEST_F(HeadphoneRoutes, VsshiftWritesOnlyChannelsOneToEightAndAnswersTheirSteps) {
  // Items are objects with value, angle and dist in any order, or [value, angle, dist] lists, and
  // extra fields such as "note" are ignored. Values 0 and 9 name no channel and are skipped. Each
  // written channel is answered with its db: dist 24 gives 0, 50 gives -13 and 51 gives -4.
  const struct { std::string data; std::string body; std::vector<std::string> names; } cases[] = {
      {R"([{"value":0,"angle":1,"dist":2},[3,-30,24],{"dist":51,"angle":5,"value":9}])",
       R"({"code":200,"msg":"","data":[{"value":3,"angle":-30,"dist":24,"db":0}]})", {"SS_LF_ANGLE", "SS_LF_DIST"}},
      {R"([[5,0,50],{"value":8,"angle":1,"dist":51,"note":[1]}])",
       R"({"code":200,"msg":"","data":[{"value":5,"angle":0,"dist":50,"db":-13},{"value":8,"angle":1,"dist":51,"db":-4}]})",
       {"SS_LFE_ANGLE", "SS_LFE_DIST", "SS_RB_ANGLE", "SS_RB_DIST"}},
      {"[]", R"({"code":200,"msg":"","data":[]})", {}},
  };
  for (const auto& c : cases) {
    // Rewriting the state empties the recorded writes, so writes() holds only this request's
    // writes.
    sdk_.write(headsets());
    const std::string form = ids(kTamsin) + "&data=" + c.data;
    EXPECT_EQ(service_.post("/v1/headphone/vsshift", form).out, c.body) << c.data;
    std::vector<std::string> names;
    for (const auto& write : writes()) names.push_back(write["name"]);
    EXPECT_EQ(names, c.names) << c.data;
  }
}

TEST_F(HeadphoneRoutes, VsshiftRefusesBadListsWithTheReadersText) {
  // The cases are too few fields, a negative value, text after the list, and no data field at all.
  const struct { std::string form; std::string msg_prefix; } cases[] = {
      {ids(kTamsin) + "&data=[[1,2]]", "Invalid Parameter:"},
      {ids(kTamsin) + "&data=[[-1,2,3]]", "Invalid Parameter:"},
      {ids(kTamsin) + "&data=[[1,2,3]] x", "Invalid Parameter:"},
      {ids(kTamsin), "Invalid Parameter:deserialize error: missing field `data`"},
  };
  for (const auto& c : cases) {
    const auto answer = service_.post_json("/v1/headphone/vsshift", c.form);
    EXPECT_EQ(answer["code"], 400) << c.form;
    EXPECT_EQ(answer["msg"].get<std::string>().rfind(c.msg_prefix, 0), 0u) << answer["msg"];
    // The reader's own text must follow the prefix.
    EXPECT_GT(answer["msg"].get<std::string>().size(), std::string("Invalid Parameter:").size()) << c.form;
    EXPECT_TRUE(answer["data"].is_null());
  }
  EXPECT_TRUE(writes().empty());
}

// A list names each channel once at most: a longer one, or one that names a channel twice, would
// hold every headset route for a write per item, and says nothing a client could mean.
TEST_F(HeadphoneRoutes, VsshiftRefusesAListLongerThanTheChannelsOrNamingOneTwice) {
  std::string every_channel = "[";
  // Builds [[1,1,24],...,[8,1,24]], and the next line turns the trailing comma into the closing
  // bracket.
  for (int channel = 1; channel <= 8; ++channel) ((every_channel += "[") += std::to_string(channel)) += ",1,24],";
  every_channel.back() = ']';
  std::string long_list = "[[1,1,24]";
  // 1001 items: the first names channel 1 and every other names channel 2.
  for (int item = 0; item < 1000; ++item) long_list += ",[2,1,24]";
  long_list += "]";
  // Eight channels write an angle and a distance each, 16 writes in all. Items naming no channel
  // do not count as repeats but do count toward the limit of 8, so a ninth item [0,1,2] refuses
  // the whole list.
  const struct { std::string data; std::string msg; std::size_t writes; } cases[] = {
      {every_channel, "", 16},
      {"[[0,1,2],[0,1,2],[9,1,2],[3,1,24]]", "", 2},  // numbers that name no channel are skipped
      {"[[1,1,24],[2,1,24],[3,1,24],[4,1,24],[5,1,24],[6,1,24],[7,1,24],[8,1,24],[0,1,2]]",
       "Invalid Parameter:a list of more than 8 items", 0},
      {long_list, "Invalid Parameter:a list of more than 8 items", 0},
      {"[[3,10,20],[4,5,6],[3,11,21]]", "Invalid Parameter:channel 3 is given twice", 0},
  };
  for (const auto& c : cases) {
    sdk_.write(headsets());
    const auto answer = service_.post_json("/v1/headphone/vsshift", ids(kTamsin) + "&data=" + c.data);
    EXPECT_EQ(answer["code"], c.msg.empty() ? 200 : 400) << c.data.substr(0, 40);
    EXPECT_EQ(answer["msg"], c.msg) << c.data.substr(0, 40);
    EXPECT_EQ(writes().size(), c.writes) << c.data.substr(0, 40);
  }
}

TEST_F(HeadphoneRoutes, SpeakerTestPlaysTheFileAfterItsPause) {
  const auto tone = service_.folder() / "tone.wav";
  std::ofstream(tone) << "RIFF";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service_.post("/v1/headphone/speaker_test", ids(kTamsin) + "&pos=2&file_path=" + tone.string()).out,
            R"({"code":200,"msg":"","data":null})");
  // The answer comes only after the pause of at least 1200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_EQ(sdk_.seen()["played"][0]["position"], 2);
  // A path to no file answers Unknown error.
  EXPECT_EQ(service_.post("/v1/headphone/speaker_test", ids(kTamsin) + "&pos=2&file_path=/nonexistent").out,
            R"({"code":400,"msg":"Play audio failed: Unknown error","data":null})");
  // A negative pos is refused as "Invalid JSON".
  EXPECT_EQ(service_.post("/v1/headphone/speaker_test", ids(kTamsin) + "&pos=-1&file_path=x").out,
            R"({"code":400,"msg":"Invalid JSON","data":null})");
}

// Percent-encodes every byte except letters, digits and / . _ - as %XX in uppercase hex. In the
// default C locale the bytes of multi-byte UTF-8 characters are escaped one by one, and a space
// becomes %20.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // Three characters plus the terminating NUL.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// The SDK opens the path it decodes from the UTF-16 it is given, so a wrong encoding on the
// service's side misses the file.
TEST_F(HeadphoneRoutes, SpeakerTestHandsTheSdkAPathBeyondAsciiIntact) {
  const auto tone = service_.folder() / "T\xC3\xB6ne \xE2\x99\xAA \xF0\x9F\x8E\xA7.wav";  // two-, three- and four-byte characters
  std::ofstream(tone) << "RIFF";
  EXPECT_EQ(service_.post("/v1/headphone/speaker_test", ids(kTamsin) + "&pos=0&file_path=" + percent_encoded(tone.string())).out,
            R"({"code":200,"msg":"","data":null})");
  // The path the SDK state recorded must equal the file's UTF-8 name byte for byte.
  EXPECT_EQ(sdk_.seen()["played"][0]["path"], tone.string());
}

// The SDK opens the file while every headset request waits: a FIFO would hold them all until
// someone wrote to it. What is no regular file never reaches the SDK, nor makes the headset's
// requests wait out a play's pause.
TEST_F(HeadphoneRoutes, SpeakerTestRefusesAPathThatNamesNoRegularFile) {
  const auto fifo = service_.folder() / "tone.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The cases are a FIFO, a directory, /dev/null, and a name holding an encoded NUL.
  const struct { std::string path; std::string body; } cases[] = {
      {fifo.string(), R"({"code":400,"msg":"Play audio failed: the file path names no regular file","data":null})"},
      {service_.folder().string(),
       R"({"code":400,"msg":"Play audio failed: the file path names no regular file","data":null})"},
      {"/dev/null", R"({"code":400,"msg":"Play audio failed: the file path names no regular file","data":null})"},
      {"tone%00.wav", R"({"code":400,"msg":"Play audio failed: the file path holds a NUL character","data":null})"},
  };
  for (const auto& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(service_.post("/v1/headphone/speaker_test", ids(kTamsin) + "&pos=0&file_path=" + c.path).out, c.body)
        << c.path;
    // No pause was served: under 1000 ms, where a play takes at least 1200.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1000)) << c.path;
    // The SDK's play was never called, and the headset routes still answer afterwards.
    EXPECT_EQ(sdk_.calls("AbPlayAudio"), 0) << c.path;
    EXPECT_EQ(service_.post_json("/v1/headphone/info", ids(kTamsin))["code"], 200) << "after " << c.path;
  }
}

// Milliseconds of an nghttp timing such as "+1.23s", "+16.64ms" or "+797us".
double milliseconds_of(std::string text) {
  // "+1.23s" gives 1230, "+16.64ms" gives 16.64 and "+797us" gives 0.797. stod stops at the unit,
  // so only the suffix sets the scale, with seconds as the default.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  const double value = std::stod(text);
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  return value * 1000;
}

TEST_F(HeadphoneRoutes, SpeakerTestDoesNotStallOtherRoutesOnTheSameHttp2Connection) {
  const auto tone = service_.folder() / "tone.wav";
  std::ofstream(tone) << "RIFF";
  const auto body = service_.folder() / "body";
  std::ofstream(body) << ids(kTamsin) << "&pos=0&file_path=" << tone.string();
  // nghttp sends both requests at once as two streams of one connection.
  const ToolResult result = run_tool(
      {"nghttp", "-n", "-s", "-d", body.string(), "-H", "content-type: application/x-www-form-urlencoded",
       service_.url("/v1/headphone/speaker_test"), service_.url("/v2/brisel/info")});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  std::map<std::string, double> finished;  // path: response end in ms
  // Starts at nghttp's table header holding "request path" (substr throws if it is absent). The
  // header is skipped, and each row gives id, response end, request start, process time, code,
  // size and path.
  std::istringstream lines(result.out.substr(result.out.find("request path")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, end, start, process, code, size, path;
    // Each path's response end, in ms as nghttp reports it.
    if (fields >> id >> end >> start >> process >> code >> size >> path) finished[path] = milliseconds_of(end);
  }
  ASSERT_EQ(finished.size(), 2u) << result.out;
  // The speaker test ends after its pause, while the info stream on the same connection must end
  // before 1000 ms.
  EXPECT_GE(finished["/v1/headphone/speaker_test"], 1200);
  EXPECT_LT(finished["/v2/brisel/info"], 1000) << "the other stream waited for the speaker test";
}

TEST_F(HeadphoneRoutes, EveryRequestInitialisesAgainAndDestroyClosesEverySession) {
  // Destroy before any session exists closes nothing.
  EXPECT_EQ(service_.post("/v1/headphone/destory", "").out, R"({"code":200,"msg":"Success","data":null})");
  EXPECT_EQ(sdk_.calls("AbVlorDeinit"), 0);
  service_.post("/v1/headphone/info", ids(kTamsin));
  service_.post("/v1/headphone/info", ids(kTamsin));
  service_.post("/v1/headphone/get_property", ids(kProTamsin) + "&device_type=1&pro_str=Unset&pro_val=0");
  // Each request initialised the SDK anew, three times in all.
  EXPECT_EQ(sdk_.calls("AbVlorInit"), 3);
  EXPECT_EQ(service_.post("/v1/headphone/destory", "anything").out, R"({"code":200,"msg":"Success","data":null})");
  EXPECT_EQ(sdk_.calls("AbVlorDeinit"), 2);  // one per headset
  // Every blob the SDK handed out was freed, and every free matched a blob it gave.
  EXPECT_EQ(sdk_.seen().value("blobs_outstanding", -1), 0);
  EXPECT_EQ(sdk_.seen().value("bad_frees", 0), 0);
  EXPECT_EQ(service_.post_json("/v1/headphone/info", ids(kTamsin))["code"], 200);  // a fresh session
}

// A session stays only for a headset the SDK lists, whatever the route found on it, so a client
// naming ever new IDs leaves nothing behind; destroy closes each session kept.
TEST_F(HeadphoneRoutes, OnlyHeadsetsTheSdkListsKeepASession) {
  // Unlisted IDs (1/1, 9999, and vendor 1 with no pid) keep no session whatever the route. The
  // Tamsin with a bad device_type and the microphone-only 4290 are listed and keep one each, so
  // destroy closes two.
  const struct { const char* path; std::string form; int code; } requests[] = {
      {"/v1/headphone/info", "vid=1&pid=1", 401},
      {"/v1/headphone/property", ids(9999) + "&device_type=1&pro_str=MutingState&pro_val=1", 400},
      {"/v1/headphone/get_property", "vid=1&device_type=1&pro_str=MutingState&pro_val=0", 400},
      {"/v1/headphone/get_property", ids(kTamsin) + "&device_type=4&pro_str=MutingState&pro_val=0", 400},  // listed
      {"/v1/headphone/info", ids(4290), 401},  // listed: a microphone only
  };
  for (const auto& r : requests)
    EXPECT_EQ(service_.post_json(r.path, r.form)["code"], r.code) << r.path << " " << r.form;
  EXPECT_EQ(service_.post("/v1/headphone/destory", "").out, R"({"code":200,"msg":"Success","data":null})");
  EXPECT_EQ(sdk_.calls("AbVlorDeinit"), 2);
}

// Every route but destroy opens the session first; the open failures answer code 0.
constexpr const char* kSessionRoutes[][2] = {
    {"/v1/headphone/info", ""},
    {"/v1/headphone/property", "&device_type=1&pro_str=MutingState&pro_val=1"},
    {"/v1/headphone/get_property", "&device_type=1&pro_str=MutingState&pro_val=1"},
    {"/v1/headphone/eq", "&eq1=1&eq2=1&eq3=1&eq4=1&eq5=1&eq6=1&eq7=1&eq8=1&eq9=1&eq10=1"},
    {"/v1/headphone/vsshift", "&data=[]"},
    {"/v1/headphone/speaker_test", "&pos=0&file_path=x"},
};

// Every session route, over both HTTP versions and with the Tamsin's IDs ahead of its form, must
// answer code 0 with this msg and null data.
void expect_session_failure(const ServiceProcess& service, const std::string& msg) {
  for (const Http version : kBothHttpVersions) {
    for (const auto& [path, form] : kSessionRoutes) {
      const auto body = service.post(path, ids(kTamsin) + form, version).out;
      EXPECT_EQ(body, R"({"code":0,"msg":")" + msg + R"(","data":null})") << path << " " << name_of(version);
    }
  }
}

TEST_F(HeadphoneRoutes, SdkRefusalsFailTheSessionOpenOnEveryRoute) {
  auto state = headsets();
  // AbVlorInit answering 4 is reported as Device error.
  state["results"] = {{"AbVlorInit", 4}};
  sdk_.write(state);
  expect_session_failure(service_, "VlorSDK 初始化失败: Device error");
  // An empty endpoint list fails the open with "the SDK gave no value".
  sdk_.write({{"endpoints", json::array()}});
  expect_session_failure(service_, "Failed to get audio endpoints: the SDK gave no value");
  sdk_.remove();  // without state the SDK lists no endpoints
  expect_session_failure(service_, "Failed to get audio endpoints: the SDK gave no value");
  sdk_.write_text("{\"endpoints\":[");  // a state it cannot read is no empty one
  expect_session_failure(service_, "VlorSDK 初始化失败: Unknown error");
}

TEST(HeadphoneLibrary, MissingLibraryOrExportsFailTheSessionOpen) {
  StandinState sdk("ABVLOR_SDK_STATE");
  sdk.write(headsets());
  // The first layout field picks the headphone SDK variant: "" gives no library, and
  // "without_AbFreeData" gives a library lacking that export. Both fail the open before AbVlorInit
  // is called.
  const struct { std::string variant; std::string msg; } cases[] = {
      {"", "VlorSDK 初始化失败: Failed to load ./src/lib/ab/AbVlorSDK.dll: LoadLibraryExW failed"},
      {"without_AbFreeData", "VlorSDK 初始化失败: Failed to load ./src/lib/ab/AbVlorSDK.dll: GetProcAddress failed"},
  };
  for (const auto& c : cases) {
    ServiceProcess service(ServiceLayout{c.variant, "."});
    expect_session_failure(service, c.msg);
    EXPECT_EQ(sdk.calls("AbVlorInit"), 0);
  }
  // Without AbPlayAudio the session opens, but the play fails with Unknown error.
  ServiceProcess without_play(ServiceLayout{"without_AbPlayAudio", "."});
  const auto tone = sdk.folder() / "tone.wav";
  std::ofstream(tone) << "RIFF";
  EXPECT_EQ(without_play.post("/v1/headphone/speaker_test", ids(kTamsin) + "&pos=0&file_path=" + tone.string()).out,
            R"({"code":400,"msg":"Play audio failed: Unknown error","data":null})");
}

}  // namespace
