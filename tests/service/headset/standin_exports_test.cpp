// The stand-in SDKs' exports failing inside, or on a state they cannot work on, cannot read or
// cannot save: each answers its SDK's error code, throws nothing across the C boundary and
// leaves the state file as it was.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "headset/standin_state.h"
#include "os/dynamic_library.h"
#include "service/zarn/yar_driver/sdk_code.h"

namespace {

using korvel::test::standin_sdk;
using korvel::test::StandinState;
using korvelServe::os::DynamicLibrary;
using korvelServe::service::zarn::yar_driver::kSdkCode;
using nlohmann::json;

constexpr std::int32_t kAbUnknownError = 1;
constexpr std::int32_t kYarGeneral = -1;

using Call = std::function<std::int32_t(const DynamicLibrary&)>;

struct Export {
  const char* name;
  Call call;
  json breaking_state;  // a state of the export's own it cannot work on
};

std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first endpoint as the stand-in numbers endpoints without an "id".
const std::uint8_t kEndpoint[16] = {1};

std::int32_t ab_plain(const DynamicLibrary& lib, const char* name) { return lib.function<std::int32_t()>(name)(); }

const Export kAbExports[] = {
    {"AbVlorInit", [](const DynamicLibrary& lib) { return ab_plain(lib, "AbVlorInit"); }, nullptr},
    {"AbVlorDeinit", [](const DynamicLibrary& lib) { return ab_plain(lib, "AbVlorDeinit"); }, nullptr},
    {"AbGetAudioEndpoint",
     [](const DynamicLibrary& lib) {
       std::uint32_t tag = 0;
       std::int32_t count = 0;
       void* data = nullptr;
       return lib.function<std::int32_t(std::uint32_t*, std::int32_t*, void**)>("AbGetAudioEndpoint")(&tag, &count, &data);
     },
     {{"endpoints", "x"}}},
    {"AbGetProperty",
     [](const DynamicLibrary& lib) {
       std::uint32_t tag = 0;
       std::int32_t count = 0;
       void* data = nullptr;
       return lib.function<std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t, const void*,
                                        std::uint32_t*, std::int32_t*, void**)>("AbGetProperty")(
           kEndpoint, u"P", 0, 0, nullptr, &tag, &count, &data);
     },
     {{"endpoints", {{{"properties", {{"P", {{"count", "x"}}}}}}}}}},
    {"AbSetProperty",
     [](const DynamicLibrary& lib) {
       const std::int32_t value = 3;
       return lib.function<std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t,
                                        const void*)>("AbSetProperty")(kEndpoint, u"P", 2, 1, &value);
     },
     {{"endpoints", json::array({json::object()})}, {"set_results", {{"P", "x"}}}}},
    {"AbFreeData",
     [](const DynamicLibrary& lib) {
       return lib.function<std::int32_t(std::uint32_t, std::int32_t, void*)>("AbFreeData")(2, 1, nullptr);
     },
     nullptr},
    {"AbPlayAudio",
     [](const DynamicLibrary& lib) {
       return lib.function<std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t)>(
           "AbPlayAudio")(kEndpoint, u"/dev/null", 0, 0);
     },
     {{"endpoints", json::array({{{"properties", 5}}})}}},
};

std::uint8_t device_record[944];

std::int32_t yar_code_call(const DynamicLibrary& lib, const char* name) {
  return lib.function<std::int32_t(std::uint32_t)>(name)(kSdkCode);
}

const Export kYarExports[] = {
    {"init", [](const DynamicLibrary& lib) { return yar_code_call(lib, "init"); }, nullptr},
    {"unInit", [](const DynamicLibrary& lib) { return yar_code_call(lib, "unInit"); }, nullptr},
    {"getDeviceCount", [](const DynamicLibrary& lib) { return yar_code_call(lib, "getDeviceCount"); },
     {{"device_count", "x"}}},
    {"getDeviceInfo",
     [](const DynamicLibrary& lib) {
       std::memcpy(device_record + 896, &kSdkCode, sizeof kSdkCode);
       return lib.function<std::int32_t(std::int32_t, std::uint8_t*, std::uint32_t)>("getDeviceInfo")(0, device_record,
                                                                                                     kSdkCode);
     },
     {{"record", 5}}},
    {"setDeviceProperty",
     [](const DynamicLibrary& lib) {
       return lib.function<std::int32_t(std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t)>(
           "setDeviceProperty")(device_record, 1, device_record, kSdkCode);
     },
     {{"record", 5}}},
    {"releaseDeviceInfo",
     [](const DynamicLibrary& lib) {
       return lib.function<std::int32_t(std::uint8_t*, std::uint32_t)>("releaseDeviceInfo")(device_record, kSdkCode);
     },
     nullptr},
};

template <std::size_t N>
const Export& export_named(const Export (&exports)[N], std::string_view name) {
  return *std::find_if(std::begin(exports), std::end(exports), [name](const Export& e) { return e.name == name; });
}

struct Standin {
  const char* library;
  const char* state_variable;
  std::int32_t error;
};

// Runs every export on each state; the call must answer the error and keep the file's bytes.
template <std::size_t N>
void expect_refused_keeping_the_file(const Standin& standin, const Export (&exports)[N],
                                     const std::function<void(const StandinState&, const Export&)>& arrange) {
  StandinState state(standin.state_variable);
  auto lib = DynamicLibrary::open(standin_sdk(standin.library));
  ASSERT_TRUE(lib);
  for (const auto& e : exports) {
    arrange(state, e);
    const std::string before = bytes_of(state.path());
    std::int32_t result = 0;
    EXPECT_NO_THROW(result = e.call(*lib)) << e.name;
    EXPECT_EQ(result, standin.error) << e.name;
    EXPECT_EQ(bytes_of(state.path()), before) << e.name;
  }
}

const Standin kAb{"ab/AbVlorSDK.dll", "ABVLOR_SDK_STATE", kAbUnknownError};
const Standin kYar{"zarn/yar/yar_ecd_api.dll", "YAR_SDK_STATE", kYarGeneral};

// An exception inside the export, where a fault of the SDK would raise one.
void throws_inside(const StandinState& state, const Export& e) { state.write({{"throws", {{e.name, true}}}}); }

// An injected result of the wrong type: every export looks its own up first.
void mistyped_result(const StandinState& state, const Export& e) { state.write({{"results", {{e.name, "x"}}}}); }

void own_breaking_state(const StandinState& state, const Export& e) {
  state.write(e.breaking_state.is_null() ? json{{"results", {{e.name, json::array()}}}} : e.breaking_state);
}

// Files no stand-in takes for a state, none of them a missing one (which is no device): a
// reader must not spend minutes or gigabytes on them, nor take them for an empty state.
void nested_too_deep(const StandinState& state, const Export&) {
  state.write_text(R"({"endpoints":[],"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}");
}
void too_large(const StandinState& state, const Export&) {
  state.write_text(R"({"endpoints":[],"x":")" + std::string(4 << 20, 'a') + R"("})");
}
void not_json(const StandinState& state, const Export&) { state.write_text("#!\x01 not json at all"); }
void empty_file(const StandinState& state, const Export&) { state.write_text(""); }
void no_object(const StandinState& state, const Export&) { state.write_text("[1]"); }

using Arrange = void (*)(const StandinState&, const Export&);
constexpr Arrange kStatesNotToWorkOn[] = {throws_inside, mistyped_result, own_breaking_state, nested_too_deep,
                                          too_large,     not_json,        empty_file,         no_object};

TEST(StandinExports, EffectsSdkAnswersUnknownErrorForAFailureInsideOrAStateItCannotUseOrRead) {
  for (const Arrange arrange : kStatesNotToWorkOn) expect_refused_keeping_the_file(kAb, kAbExports, arrange);
}

TEST(StandinExports, SecondSdkAnswersGeneralForAFailureInsideOrAStateItCannotUseOrRead) {
  for (const Arrange arrange : kStatesNotToWorkOn) expect_refused_keeping_the_file(kYar, kYarExports, arrange);
}

// A change that cannot be written back: the state's name leaves no room for the temporary file
// a save writes beside it.
TEST(StandinExports, AChangeThatCannotBeSavedAnswersTheErrorAndKeepsTheFile) {
  const struct { const Standin& standin; const Export& changing; json state; } cases[] = {
      {kAb, export_named(kAbExports, "AbSetProperty"), {{"endpoints", json::array({json::object()})}}},
      {kYar, export_named(kYarExports, "getDeviceInfo"), json::object()},  // adopts the caller's record
      {kYar, export_named(kYarExports, "setDeviceProperty"), json::object()},
  };
  for (const auto& c : cases) {
    StandinState state(c.standin.state_variable);
    const std::string name(NAME_MAX, 's');
    std::ofstream(state.folder() / name) << c.state.dump();
    setenv(c.standin.state_variable, (state.folder() / name).c_str(), 1);
    auto lib = DynamicLibrary::open(standin_sdk(c.standin.library));
    ASSERT_TRUE(lib);
    EXPECT_EQ(c.changing.call(*lib), c.standin.error) << c.changing.name;
    EXPECT_EQ(bytes_of(state.folder() / name), c.state.dump()) << c.changing.name;
    for (const auto& entry : std::filesystem::directory_iterator(state.folder()))
      EXPECT_TRUE(entry.path().filename() == name || entry.path().filename() == "seen.json") << entry.path();
  }
}

// An exception leaving a call into a library may carry the library's type and text: the library
// must stay loaded until the handler that catches it is done. (A library loaded first, as a
// headphone session keeps one, lets the next one be unloaded at all.)
TEST(LoadedLibrary, StaysLoadedWhileAnExceptionUnwindsPastIt) {
  const auto session_library = DynamicLibrary::open(standin_sdk("ab/AbVlorSDK.dll"));
  ASSERT_TRUE(session_library);
  const std::string path = standin_sdk("zarn/yar/yar_ecd_api.dll");
  struct LoadedProbe {
    const std::string& path;
    bool& loaded;
    ~LoadedProbe() {
      void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      loaded = handle != nullptr;
      if (handle != nullptr) dlclose(handle);
    }
  };
  bool loaded_while_unwinding = false;
  try {
    LoadedProbe probe{path, loaded_while_unwinding};
    auto lib = DynamicLibrary::open(path);
    ASSERT_TRUE(lib);
    throw std::runtime_error("thrown out of a call into the library");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(loaded_while_unwinding);
}

}  // namespace
