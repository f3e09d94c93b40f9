// How the stand-in SDKs keep their state file: written only by a call that changes it, as
// compact JSON, replacing the file whole with its mode kept and through a symlink to its target;
// what they see kept apart, only where a test asks for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "headset/standin_state.h"
#include "os/dynamic_library.h"
#include "service/zarn/yar_driver/sdk_code.h"

namespace {

using korvel::test::standin_sdk;
using korvel::test::StandinState;
using korvelServe::os::DynamicLibrary;
using korvelServe::service::zarn::yar_driver::kSdkCode;
using nlohmann::json;

const std::uint8_t kEndpoint[16] = {1};

using Call = std::function<std::int32_t(const DynamicLibrary&)>;

std::int32_t ab_plain(const DynamicLibrary& lib, const char* name) { return lib.function<std::int32_t()>(name)(); }

// Reads the property and gives its blob back, as the service does.
std::int32_t ab_read(const DynamicLibrary& lib, const char16_t* name) {
  std::uint32_t tag = 0;
  std::int32_t count = 0;
  void* data = nullptr;
  const auto result = lib.function<std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t,
                                                const void*, std::uint32_t*, std::int32_t*, void**)>("AbGetProperty")(
      kEndpoint, name, 0, 0, nullptr, &tag, &count, &data);
  if (data != nullptr) lib.function<std::int32_t(std::uint32_t, std::int32_t, void*)>("AbFreeData")(tag, count, data);
  return result;
}

std::int32_t ab_endpoints(const DynamicLibrary& lib) {
  std::uint32_t tag = 0;
  std::int32_t count = 0;
  void* data = nullptr;
  const auto result = lib.function<std::int32_t(std::uint32_t*, std::int32_t*, void**)>("AbGetAudioEndpoint")(&tag, &count, &data);
  if (data != nullptr) lib.function<std::int32_t(std::uint32_t, std::int32_t, void*)>("AbFreeData")(tag, count, data);
  return result;
}

std::int32_t ab_write(const DynamicLibrary& lib, const char16_t* name, std::int32_t value) {
  return lib.function<std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t, const void*)>(
      "AbSetProperty")(kEndpoint, name, 2, 1, &value);
}

std::uint8_t device_record[944];

std::int32_t yar_plain(const DynamicLibrary& lib, const char* name) {
  return lib.function<std::int32_t(std::uint32_t)>(name)(kSdkCode);
}

std::int32_t yar_info(const DynamicLibrary& lib) {
  std::memcpy(device_record + 896, &kSdkCode, sizeof kSdkCode);
  return lib.function<std::int32_t(std::int32_t, std::uint8_t*, std::uint32_t)>("getDeviceInfo")(0, device_record, kSdkCode);
}

std::int32_t yar_set(const DynamicLibrary& lib, std::uint8_t mute) {
  device_record[32 + 11] = mute;  // speaker block, mute byte
  return lib.function<std::int32_t(std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t)>("setDeviceProperty")(
      device_record, 2, device_record + 32, kSdkCode);
}

std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct stat stat_of(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
  return status;
}

// One stand-in: its library, state, a headset state, calls that change nothing and one that does.
struct Standin {
  const char* library;
  const char* state_variable;
  json state;
  std::vector<std::pair<const char*, Call>> unchanging;
  Call changing;
};

std::vector<Standin> standins() {
  std::string record(1888, '0');
  record.replace(896 * 2, 8, korvel::test::to_hex(reinterpret_cast<const std::uint8_t*>(&kSdkCode), 4));
  return {
      {"ab/AbVlorSDK.dll",
       "ABVLOR_SDK_STATE",
       {{"endpoints", {{{"properties", {{"InstanceID", "x"}, {"MutingState", 0}}}}}}},
       {{"AbVlorInit", [](const DynamicLibrary& lib) { return ab_plain(lib, "AbVlorInit"); }},
        {"AbGetAudioEndpoint", ab_endpoints},
        {"AbGetProperty", [](const DynamicLibrary& lib) { return ab_read(lib, u"InstanceID"); }},
        {"AbGetProperty of an absent property", [](const DynamicLibrary& lib) { ab_read(lib, u"Absent"); return 0; }},
        {"AbSetProperty of the value it has", [](const DynamicLibrary& lib) { return ab_write(lib, u"MutingState", 0); }},
        {"AbVlorDeinit", [](const DynamicLibrary& lib) { return ab_plain(lib, "AbVlorDeinit"); }}},
       [](const DynamicLibrary& lib) { return ab_write(lib, u"MutingState", 1); }},
      {"zarn/yar/yar_ecd_api.dll",
       "YAR_SDK_STATE",
       {{"record", record}},
       {{"init", [](const DynamicLibrary& lib) { return yar_plain(lib, "init"); }},
        {"getDeviceCount", [](const DynamicLibrary& lib) { return yar_plain(lib, "getDeviceCount") == 1 ? 0 : -1; }},
        {"getDeviceInfo", [](const DynamicLibrary& lib) { return yar_info(lib) == 1 ? 0 : -1; }},
        {"setDeviceProperty of the block it has", [](const DynamicLibrary& lib) { return yar_set(lib, 0); }},
        {"releaseDeviceInfo", [](const DynamicLibrary& lib) {
           return lib.function<std::int32_t(std::uint8_t*, std::uint32_t)>("releaseDeviceInfo")(device_record, kSdkCode);
         }},
        {"unInit", [](const DynamicLibrary& lib) { return yar_plain(lib, "unInit"); }}},
       [](const DynamicLibrary& lib) { return yar_set(lib, 1); }},
  };
}

// A test that watches nothing: no file of what the stand-in sees.
class Unwatched {
 public:
  explicit Unwatched(const char* state_variable) : variable_(korvel::test::seen_variable_of(state_variable)) {
    unsetenv(variable_.c_str());
  }

 private:
  std::string variable_;
};

TEST(StandinStateFile, ACallThatChangesNothingWritesNothing) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    const Unwatched unwatched(standin.state_variable);
    state.write(standin.state);
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    const auto before = stat_of(state.path());
    for (const auto& [name, call] : standin.unchanging) {
      EXPECT_EQ(call(*lib), 0) << name;
      const auto after = stat_of(state.path());
      EXPECT_EQ(after.st_ino, before.st_ino) << name << " replaced the file";
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << name << " wrote the file";
    }
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
    EXPECT_NE(stat_of(state.path()).st_ino, before.st_ino) << standin.library << ": the change was not saved";
    for (const auto& entry : std::filesystem::directory_iterator(state.folder()))
      EXPECT_EQ(entry.path(), state.path()) << "nothing but the state is written where no one watches";
  }
}

TEST(StandinStateFile, AChangeIsSavedAsCompactJson) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write_text(standin.state.dump(2));
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
    const std::string saved = bytes_of(state.path());
    EXPECT_EQ(saved, json::parse(saved).dump()) << standin.library;
    EXPECT_EQ(bytes_of(state.folder() / "seen.json"), state.seen().dump()) << standin.library;
  }
}

TEST(StandinStateFile, ASaveKeepsTheModeAndWritesThroughASymlink) {
  const struct { const char* name; mode_t mode; bool through_link; } cases[] = {
      {"private", 0600, false}, {"group-readable", 0640, false}, {"read-only", 0444, false},
      {"a symlink to a private file", 0600, true},
  };
  for (const auto& standin : standins()) {
    for (const auto& c : cases) {
      StandinState state(standin.state_variable);
      const auto target = state.folder() / "elsewhere" / "device.json";
      std::filesystem::create_directory(target.parent_path());
      std::ofstream(target) << standin.state.dump();
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      if (c.through_link) std::filesystem::create_symlink(target, state.path());
      else std::filesystem::rename(target, state.path());
      const auto& file = c.through_link ? target : state.path();
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      ASSERT_TRUE(lib);

      EXPECT_EQ(standin.changing(*lib), 0) << c.name;
      EXPECT_NE(bytes_of(file), standin.state.dump()) << c.name << ": the change did not reach the file";
      EXPECT_EQ(stat_of(file).st_mode & 07777, c.mode) << c.name;
      EXPECT_EQ(std::filesystem::is_symlink(state.path()), c.through_link) << c.name;
      EXPECT_EQ(stat_of(state.folder() / "seen.json").st_mode & 07777, 0600u) << "a new file is private";
    }
  }
}

TEST(StandinStateFile, AStateNestedAsDeepAsAHeadsetNeedsIsTaken) {
  json nested = 1;
  for (int level = 0; level < 20; ++level) nested = json::array({nested});
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    auto deep = standin.state;
    deep["note"] = nested;
    state.write(deep);
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
  }
}

}  // namespace
