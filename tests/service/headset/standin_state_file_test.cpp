// How the stand-in SDKs keep their state file: written only by a call that changes it, as
// compact JSON, replacing the file whole with its mode kept and through a symlink to its target;
// what they see kept apart, only where a test asks for it; parsed once per change, held by one
// loaded copy of a stand-in through a private lock file beside it, and never waited on when it
// is no regular file or when another process holds a lock of the state itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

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
  const auto result =
      lib.function<std::int32_t(std::uint32_t*, std::int32_t*, void**)>("AbGetAudioEndpoint")(&tag, &count, &data);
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
  return lib.function<std::int32_t(std::int32_t, std::uint8_t*, std::uint32_t)>("getDeviceInfo")(0, device_record,
                                                                                                 kSdkCode);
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

// The user's private folder of the stand-ins' lock files, as the stand-ins find it.
std::filesystem::path lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* temp = std::getenv("TMPDIR");
  const std::string base = runtime != nullptr && runtime[0] == '/' ? runtime
                           : temp != nullptr && temp[0] == '/'     ? temp
                                                                   : "/tmp";
  return base + "/korvel-standin-locks-" + std::to_string(::geteuid());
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
        {"AbGetProperty of an absent property",
         [](const DynamicLibrary& lib) {
           ab_read(lib, u"Absent");
           return 0;
         }},
        {"AbSetProperty of the value it has",
         [](const DynamicLibrary& lib) { return ab_write(lib, u"MutingState", 0); }},
        {"AbVlorDeinit", [](const DynamicLibrary& lib) { return ab_plain(lib, "AbVlorDeinit"); }}},
       [](const DynamicLibrary& lib) { return ab_write(lib, u"MutingState", 1); }},
      {"zarn/yar/yar_ecd_api.dll",
       "YAR_SDK_STATE",
       {{"record", record}},
       {{"init", [](const DynamicLibrary& lib) { return yar_plain(lib, "init"); }},
        {"getDeviceCount", [](const DynamicLibrary& lib) { return yar_plain(lib, "getDeviceCount") == 1 ? 0 : -1; }},
        {"getDeviceInfo", [](const DynamicLibrary& lib) { return yar_info(lib) == 1 ? 0 : -1; }},
        {"setDeviceProperty of the block it has", [](const DynamicLibrary& lib) { return yar_set(lib, 0); }},
        {"releaseDeviceInfo",
         [](const DynamicLibrary& lib) {
           return lib.function<std::int32_t(std::uint8_t*, std::uint32_t)>("releaseDeviceInfo")(device_record,
                                                                                                kSdkCode);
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
    const auto lock = state.path().string() + ".lock";
    for (const auto& entry : std::filesystem::directory_iterator(state.folder()))
      EXPECT_TRUE(entry.path() == state.path() || entry.path() == lock)
          << entry.path() << ": nothing but the state and its lock is written where no one watches";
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
  const struct {
    const char* name;
    mode_t mode;
    bool through_link;
  } cases[] = {
      {"private", 0600, false},
      {"group-readable", 0640, false},
      {"read-only", 0444, false},
      {"a symlink to a private file", 0600, true},
  };
  for (const auto& standin : standins()) {
    for (const auto& c : cases) {
      StandinState state(standin.state_variable);
      const auto target = state.folder() / "elsewhere" / "device.json";
      std::filesystem::create_directory(target.parent_path());
      std::ofstream(target) << standin.state.dump();
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      if (c.through_link)
        std::filesystem::create_symlink(target, state.path());
      else
        std::filesystem::rename(target, state.path());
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

// Runs the call; where it is still waiting on the FIFO after the deadline, fails the test and
// opens the FIFO for writing, which lets the call go on.
std::int32_t within_deadline(const std::filesystem::path& fifo, const std::function<std::int32_t()>& call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "the call waited on the FIFO " << fifo;
    while (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return result.get();
}

TEST(StandinStateFile, AStatePathThatIsAFifoIsRefusedAtOnce) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    ASSERT_EQ(::mkfifo(state.path().c_str(), 0600), 0);
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    const auto& first = standin.unchanging.front();
    EXPECT_NE(within_deadline(state.path(), [&] { return first.second(*lib); }), 0) << standin.library << " " << first.first;
    EXPECT_NE(within_deadline(state.path(), [&] { return standin.changing(*lib); }), 0) << standin.library;
  }
}

// Each refused call prints a line, and another user can have every call of a state refused: a
// flood of them prints no more than the stand-in's half of the service's log bound, 1 MiB a
// minute, refilled as time passes; the first lines are printed whole.
TEST(StandinStateFile, AFloodOfRefusedCallsPrintsWithinTheLogsBound) {
  constexpr double kShareBytesPerMinute = (1 << 20) / 2;
  constexpr int kCalls = 1000;
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    // A long path makes each line some 3 kB, so the calls say three times the share.
    auto folder = state.folder();
    for (char name = 'a'; name < 'a' + 15; ++name) folder /= std::string(200, name);
    std::filesystem::create_directories(folder);
    const auto fifo = folder / "state.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv(standin.state_variable, fifo.c_str(), 1);
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(said[1], STDERR_FILENO);
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      if (!lib) ::_exit(1);
      for (int i = 0; i < kCalls; ++i) static_cast<void>(standin.unchanging.front().second(*lib));
      ::_exit(0);
    }
    ::close(said[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(said[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << standin.library;
    const std::string line = text.substr(0, text.find('\n') + 1);
    EXPECT_NE(line.find(fifo.string() + " is no regular file"), std::string::npos) << standin.library;
    const double minutes = std::chrono::duration<double, std::ratio<60>>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(static_cast<double>(text.size()), kShareBytesPerMinute * (1 + minutes)) << standin.library;
    EXPECT_GT(text.size(), kShareBytesPerMinute - line.size()) << standin.library << ": the bound's first lines";
  }
}

TEST(StandinStateFile, ATestToneThatIsAFifoIsRefusedAtOnce) {
  StandinState state("ABVLOR_SDK_STATE");
  state.write(standins().front().state);
  const auto tone = state.folder() / "tone.wav";
  ASSERT_EQ(::mkfifo(tone.c_str(), 0600), 0);
  auto lib = DynamicLibrary::open(standin_sdk("ab/AbVlorSDK.dll"));
  ASSERT_TRUE(lib);
  const std::string narrow = tone.string();
  const std::u16string path(narrow.begin(), narrow.end());
  const auto play =
      lib->function<std::int32_t(const std::uint8_t*, const char16_t*, std::uint32_t, std::uint32_t)>("AbPlayAudio");
  EXPECT_EQ(within_deadline(tone, [&] { return play(kEndpoint, path.c_str(), 0, 0); }), 1);
  EXPECT_FALSE(state.seen().contains("played"));
}

TEST(StandinStateFile, ASaveRemovesTheTemporaryFilesOfSavesCutShort) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    const Unwatched unwatched(standin.state_variable);
    state.write(standin.state);
    const std::string stale[] = {"state.json.tmp-Ab3dE9", "state.json.tmp-000000"};
    const std::string kept[] = {"state.json.tmp-notes.txt", "other.json.tmp-Ab3dE9", "state.json.bak"};
    for (const auto& name : stale) std::ofstream(state.folder() / name) << "{";
    for (const auto& name : kept) std::ofstream(state.folder() / name) << "{";
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    ASSERT_EQ(standin.changing(*lib), 0) << standin.library;
    for (const auto& name : stale)
      EXPECT_FALSE(std::filesystem::exists(state.folder() / name)) << standin.library << ": " << name;
    for (const auto& name : kept)
      EXPECT_TRUE(std::filesystem::exists(state.folder() / name)) << standin.library << ": " << name;
  }
}

// Two services on one state are two copies of the stand-in; two copies of the module loaded from
// two paths in one process are as apart, each with its own lock and its own idea of the file. The
// state is the first one's while it is loaded: the second's calls are refused, so none of them
// undoes a write of the first.
TEST(StandinStateFile, TwoCopiesWritingOneStateLoseNoWrite) {
  constexpr int kWrites = 300;
  constexpr std::uint64_t kAccepted = 1000000;
  StandinState state("ABVLOR_SDK_STATE");
  const Unwatched unwatched("ABVLOR_SDK_STATE");
  state.write({{"endpoints", {{{"properties", {{"A", 0}, {"B", 0}}}}}}, {"accepts_writes", kAccepted}});
  std::vector<DynamicLibrary> copies;
  for (const char* name : {"first.dll", "second.dll"}) {
    const auto copy = state.folder() / name;
    std::filesystem::copy_file(standin_sdk("ab/AbVlorSDK.dll"), copy);
    auto lib = DynamicLibrary::open(copy.string());
    ASSERT_TRUE(lib) << name;
    copies.push_back(std::move(*lib));
  }
  auto writer = [&](const DynamicLibrary& lib, const char16_t* name) {
    int failed = 0;
    for (int i = 1; i <= kWrites; ++i) failed += ab_write(lib, name, i) != 0;
    return failed;
  };
  ::testing::internal::CaptureStderr();
  auto first = std::async(std::launch::async, writer, std::cref(copies[0]), u"A");
  auto second = std::async(std::launch::async, writer, std::cref(copies[1]), u"B");
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), kWrites) << "the second copy wrote a state the first holds";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is held by another copy of the stand-in in this process"),
            std::string::npos);
  const auto after = state.read();
  EXPECT_EQ(after["accepts_writes"], kAccepted - kWrites) << "a save carried a count another one had used";
  EXPECT_EQ(after["endpoints"][0]["properties"], json({{"A", kWrites}, {"B", 0}}));
}

// Whoever may read the state may lock it (flock needs no more), as a backup tool or another
// user does: no call waits for that, and what keeps a second process out is a lock file beside
// the state that only the user can open.
TEST(StandinStateFile, AnotherProcessesLockOfTheStateDelaysNoCall) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write(standin.state);
    ASSERT_EQ(::chmod(state.path().c_str(), 0644), 0);
    const int reader = ::open(state.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_SH), 0);
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    auto calls = standin.unchanging;
    calls.emplace_back("a change", standin.changing);
    for (const auto& [name, call] : calls) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(call(*lib), 0) << standin.library << " " << name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
          << standin.library << " " << name << " waited for the reader's lock";
    }
    const auto lock = stat_of(state.path().string() + ".lock");
    EXPECT_EQ(lock.st_mode & 07777, 0600u) << standin.library;
    EXPECT_EQ(lock.st_uid, ::geteuid()) << standin.library;
    ::close(reader);
  }
}

// Whatever another user leaves at <state>.lock beside a state in a shared folder holds no call:
// the lock then lies in the user's own lock folder, which no one else can write. A file of the
// user's own there is the lock, made private.
TEST(StandinStateFile, WhatLiesBesideTheStateAsItsLockHoldsNoCall) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& lock, const std::filesystem::path& folder)> make;
    bool needs_root;
  } cases[] = {
      {"a file readable by all",
       [](const auto& lock, const auto&) {
         std::ofstream(lock).close();
         ::chmod(lock.c_str(), 0644);
       },
       false},
      {"a symlink",
       [](const auto& lock, const auto& folder) { std::filesystem::create_symlink(folder / "elsewhere", lock); },
       false},
      {"a FIFO", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }, false},
      {"a folder", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }, false},
      {"another user's private file",
       [](const auto& lock, const auto&) {
         std::ofstream(lock).close();
         ::chmod(lock.c_str(), 0600);
         EXPECT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& standin : standins()) {
    for (const auto& c : cases) {
      if (c.needs_root && ::geteuid() != 0) continue;
      StandinState state(standin.state_variable);
      state.write(standin.state);
      ASSERT_EQ(::chmod(state.folder().c_str(), 01777), 0);
      const auto beside = state.path().string() + ".lock";
      c.make(beside, state.folder());
      const auto made = stat_of(beside);
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      ASSERT_TRUE(lib);
      EXPECT_EQ(standin.unchanging.front().second(*lib), 0) << standin.library << ", " << c.name;
      EXPECT_EQ(standin.changing(*lib), 0) << standin.library << ", " << c.name;
      EXPECT_NE(bytes_of(state.path()), standin.state.dump()) << standin.library << ", " << c.name << ": not saved";
      EXPECT_EQ(stat_of(beside).st_ino, made.st_ino) << c.name << " was replaced";
    }
  }
}

// What may stand at the user's lock folder's name before the user makes it: another user may
// make it first where the temp folder is shared, as /tmp is.
struct LockFolderPlant {
  const char* name;
  std::function<void(const std::filesystem::path& locks)> make;
  bool needs_root;
};

const LockFolderPlant kLockFolderPlants[] = {
    {"open to all",
     [](const auto& locks) {
       std::filesystem::create_directory(locks);
       ::chmod(locks.c_str(), 0777);
     },
     false},
    {"a symlink to a private folder",
     [](const auto& locks) {
       std::filesystem::create_directory(locks.string() + ".real");
       ::chmod((locks.string() + ".real").c_str(), 0700);
       std::filesystem::create_symlink(locks.string() + ".real", locks);
     },
     false},
    {"another user's private folder",
     [](const auto& locks) {
       std::filesystem::create_directory(locks);
       ::chmod(locks.c_str(), 0700);
       EXPECT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
     },
     true},
    {"another user's file",
     [](const auto& locks) {
       std::ofstream(locks).close();
       EXPECT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
     },
     true},
};

// Points the user's lock folder into the test's own folder, and back at the end.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::filesystem::path& runtime) {
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) saved_ = saved;
    std::filesystem::create_directory(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Whatever another user makes first where the user's lock folder is to be takes no call of a
// state whose lock can stand beside it.
TEST(StandinStateFile, APlantedLockFolderFailsNoCallOfAStateThatLocksBesideItself) {
  for (const auto& standin : standins()) {
    for (const auto& c : kLockFolderPlants) {
      if (c.needs_root && ::geteuid() != 0) continue;
      StandinState state(standin.state_variable);
      state.write(standin.state);
      const RuntimeFolder runtime(state.folder() / "runtime");
      c.make(lock_folder());
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      ASSERT_TRUE(lib);
      for (const auto& [name, call] : standin.unchanging) EXPECT_EQ(call(*lib), 0) << standin.library << ", " << c.name;
      EXPECT_EQ(standin.changing(*lib), 0) << standin.library << ", " << c.name;
      EXPECT_NE(bytes_of(state.path()), standin.state.dump()) << standin.library << ", " << c.name << ": not saved";
    }
  }
}

// A lock folder that is not the user's own private one may hold another user's lock files: a
// state whose lock cannot stand beside it (here a folder has the name) is refused at once, with
// the reason, and left as it is.
TEST(StandinStateFile, ALockFolderNotTheUsersOwnIsRefusedAtOnce) {
  for (const auto& standin : standins()) {
    for (const auto& c : kLockFolderPlants) {
      if (c.needs_root && ::geteuid() != 0) continue;
      StandinState state(standin.state_variable);
      state.write(standin.state);
      std::filesystem::create_directory(state.path().string() + ".lock");
      const RuntimeFolder runtime(state.folder() / "runtime");
      c.make(lock_folder());
      const std::string before = bytes_of(state.path());
      ::testing::internal::CaptureStderr();
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      ASSERT_TRUE(lib);
      EXPECT_NE(standin.unchanging.front().second(*lib), 0) << standin.library << ", " << c.name;
      EXPECT_NE(standin.changing(*lib), 0) << standin.library << ", " << c.name;
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("lock folder " + lock_folder().string()), std::string::npos) << c.name << ": " << said;
      EXPECT_EQ(bytes_of(state.path()), before) << standin.library << ", " << c.name;
    }
  }
}

// A save replaces one name of the file: with a second name (a hard link) the state would split in
// two, and a second service on the link would take a lock of its own. Such a state is refused.
TEST(StandinStateFile, AStateWithASecondNameIsRefused) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write(standin.state);
    const auto link = state.folder() / "link.json";
    std::filesystem::create_hard_link(state.path(), link);
    const std::string before = bytes_of(state.path());
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    for (const auto& path : {state.path(), link}) {
      ::setenv(standin.state_variable, path.c_str(), 1);
      ::testing::internal::CaptureStderr();
      EXPECT_NE(standin.changing(*lib), 0) << standin.library << " through " << path;
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("has 2 names (hard links)"), std::string::npos) << said;
    }
    EXPECT_EQ(bytes_of(state.path()), before) << standin.library;
    EXPECT_EQ(bytes_of(link), before) << standin.library;
    std::filesystem::remove(link);
    ::setenv(standin.state_variable, state.path().c_str(), 1);
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library << ": once it has one name again";
  }
}

// A symlink turned while the stand-in runs names another state: the call takes that one's lock,
// so a state another copy holds is refused, and a call never reads one file and writes another.
TEST(StandinStateFile, AStateSymlinkTurnedToAHeldStateIsRefused) {
  StandinState state("ABVLOR_SDK_STATE");
  const Unwatched unwatched("ABVLOR_SDK_STATE");
  const json properties = {{"endpoints", {{{"properties", {{"A", 0}, {"B", 0}}}}}}};
  const auto mine = state.folder() / "mine.json";
  const auto theirs = state.folder() / "theirs.json";
  std::ofstream(mine) << properties.dump();
  std::ofstream(theirs) << properties.dump();
  std::filesystem::create_symlink(mine, state.path());
  std::vector<DynamicLibrary> copies;
  for (const char* name : {"first.dll", "second.dll"}) {
    const auto copy = state.folder() / name;
    std::filesystem::copy_file(standin_sdk("ab/AbVlorSDK.dll"), copy);
    auto lib = DynamicLibrary::open(copy.string());
    ASSERT_TRUE(lib) << name;
    copies.push_back(std::move(*lib));
  }
  ASSERT_EQ(ab_write(copies[0], u"A", 1), 0);
  ::setenv("ABVLOR_SDK_STATE", theirs.c_str(), 1);
  ASSERT_EQ(ab_write(copies[1], u"B", 1), 0) << "the second copy takes the other state";
  ::setenv("ABVLOR_SDK_STATE", state.path().c_str(), 1);
  std::filesystem::remove(state.path());
  std::filesystem::create_symlink(theirs, state.path());
  ::testing::internal::CaptureStderr();
  EXPECT_NE(ab_write(copies[0], u"A", 2), 0) << "the first copy wrote a state the second holds";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is held by another copy of the stand-in in this process"),
            std::string::npos);
  EXPECT_EQ(json::parse(bytes_of(theirs))["endpoints"][0]["properties"], json({{"A", 0}, {"B", 1}}));
  EXPECT_EQ(json::parse(bytes_of(mine))["endpoints"][0]["properties"], json({{"A", 1}, {"B", 0}}));
}

// What a stand-in saw is no state: a seen file a power cut left zeroed or torn is started anew,
// with a line on the standard error stream, and fails no call.
TEST(StandinStateFile, ATornSeenFileIsStartedAnew) {
  for (const auto& standin : standins()) {
    for (const std::string& torn : {std::string(2076, '\0'), std::string("{\"calls\":{\"in")}) {
      StandinState state(standin.state_variable);
      state.write(standin.state);
      std::ofstream(state.folder() / "seen.json", std::ios::binary) << torn;
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      ASSERT_TRUE(lib);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("the seen file " + (state.folder() / "seen.json").string()), std::string::npos) << said;
      EXPECT_NE(said.find("it is started anew"), std::string::npos) << said;
      EXPECT_EQ(state.seen()["calls"].size(), 1u) << standin.library;
      EXPECT_EQ(standin.changing(*lib), 0) << standin.library << ": the call after it";
    }
  }
}

// Sets the file's change stamp, so a test can make an edit look like no change or an old one.
void stamp(const std::filesystem::path& file, timespec modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// An unchanged file is neither read nor parsed again: only its identity, size and change stamp
// are looked at, so a large state costs a call no more than a small one. A stamp too recent to
// tell a change apart from none is not trusted.
TEST(StandinStateFile, AFileIsReadAgainOnlyWhenItsStampSaysItMayHaveChanged) {
  StandinState state("ABVLOR_SDK_STATE");
  const Unwatched unwatched("ABVLOR_SDK_STATE");
  auto lib = DynamicLibrary::open(standin_sdk("ab/AbVlorSDK.dll"));
  ASSERT_TRUE(lib);
  const auto with_init = [](int result) {
    return json{{"endpoints", json::array()}, {"results", {{"AbVlorInit", result}}}};
  };
  const timespec long_ago{std::time(nullptr) - 60, 0};

  state.write(with_init(4));
  stamp(state.path(), long_ago);
  EXPECT_EQ(ab_plain(*lib, "AbVlorInit"), 4);
  state.write(with_init(5));  // in place, the same size
  stamp(state.path(), long_ago);
  EXPECT_EQ(ab_plain(*lib, "AbVlorInit"), 4) << "a file that looks unchanged was read again";

  timespec just_now{};
  ::clock_gettime(CLOCK_REALTIME, &just_now);
  state.write(with_init(6));
  stamp(state.path(), just_now);
  EXPECT_EQ(ab_plain(*lib, "AbVlorInit"), 6);
  state.write(with_init(7));
  stamp(state.path(), just_now);
  EXPECT_EQ(ab_plain(*lib, "AbVlorInit"), 7) << "an edit within the stamp's grain was missed";
}

constexpr uid_t kOtherUser = 65534;

// What another user may leave first at a name in a folder anyone may write, as /tmp is, where
// the user's state or seen file is to be: none of it is followed, adopted or replaced.
struct Planted {
  const char* name;
  // Makes it at the name; gives the file whose bytes must stay as they are.
  std::function<std::filesystem::path(const std::filesystem::path& at, const std::filesystem::path& home)> make;
};

std::filesystem::path owned_by(const std::filesystem::path& file, uid_t user) {
  EXPECT_EQ(::lchown(file.c_str(), user, user), 0) << file;
  return file;
}

std::vector<Planted> planted_by_another_user() {
  const auto link_to = [](const std::filesystem::path& target, const std::filesystem::path& at) {
    std::filesystem::create_symlink(target, at);
    owned_by(at, kOtherUser);
    return target;
  };
  return {
      {"a symlink to a file of the user's",
       [=](const auto& at, const auto& home) {
         std::ofstream(home / "settings.json") << R"({"theme":"dark"})";
         return link_to(home / "settings.json", at);
       }},
      {"a symlink to a file of another user's",
       [=](const auto& at, const auto& home) {
         std::ofstream(home / "theirs.json") << R"({"theirs":1})";
         return link_to(owned_by(home / "theirs.json", kOtherUser), at);
       }},
      {"a symlink to a text that is no JSON",
       [=](const auto& at, const auto& home) {
         std::ofstream(home / ".profile") << "export PATH=/bin\n";
         return link_to(home / ".profile", at);
       }},
      {"a folder",
       [](const auto& at, const auto&) {
         std::filesystem::create_directory(at);
         return owned_by(at, kOtherUser);
       }},
      {"a FIFO",
       [](const auto& at, const auto&) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0);
         return owned_by(at, kOtherUser);
       }},
      {"a JSON object of the other user's open to all",
       [](const auto& at, const auto&) {
         std::ofstream(at) << "{}";
         ::chmod(at.c_str(), 0666);
         return owned_by(at, kOtherUser);
       }},
  };
}

struct FileSnapshot {
  std::string bytes;
  struct stat status;
};

FileSnapshot snapshot(const std::filesystem::path& file) {
  return {std::filesystem::is_regular_file(file) ? bytes_of(file) : std::string(), stat_of(file)};
}

// Another user who plants a name first at the state's or the seen file's path in a shared folder
// makes the stand-in touch nothing of the user's or anyone's: every call is refused at once,
// with the reason, and what was planted and what it names stay as they were.
TEST(StandinStateFile, WhatAnotherUserPlantsInASharedFolderIsNeitherFollowedNorAdopted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
  for (const auto& standin : standins()) {
    for (const bool at_seen : {false, true}) {
      for (const auto& plant : planted_by_another_user()) {
        const std::string where = std::string(standin.library) + ", " + (at_seen ? "seen file" : "state") + ", " +
                                  plant.name;
        StandinState state(standin.state_variable);
        state.write(standin.state);
        const auto shared = state.folder() / "shared";
        std::filesystem::create_directory(shared);
        ::chmod(shared.c_str(), 01777);
        const auto at = shared / "planted.json";
        const auto named = plant.make(at, state.folder());
        const auto planted = stat_of(at);
        const auto before = snapshot(named);
        const auto variable = at_seen ? korvel::test::seen_variable_of(standin.state_variable) : standin.state_variable;
        ::setenv(variable.c_str(), at.c_str(), 1);
        auto lib = DynamicLibrary::open(standin_sdk(standin.library));
        ASSERT_TRUE(lib) << where;
        ::testing::internal::CaptureStderr();
        EXPECT_NE(within_deadline(at, [&] { return standin.changing(*lib); }), 0) << where;
        EXPECT_NE(within_deadline(at, [&] { return standin.unchanging.front().second(*lib); }), 0) << where;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(at.string()), std::string::npos) << where << ": " << said;
        const auto after = snapshot(named);
        EXPECT_EQ(after.bytes, before.bytes) << where;
        EXPECT_EQ(after.status.st_ino, before.status.st_ino) << where << ": replaced";
        EXPECT_EQ(after.status.st_uid, before.status.st_uid) << where;
        EXPECT_EQ(stat_of(at).st_ino, planted.st_ino) << where << ": what was planted was replaced";
        ::setenv(variable.c_str(), (state.folder() / (at_seen ? "seen.json" : "state.json")).c_str(), 1);
      }
    }
  }
}

// The user's own files in a shared folder are the user's: taken and saved there.
TEST(StandinStateFile, TheUsersOwnFilesInASharedFolderAreTaken) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    const auto shared = state.folder() / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    std::ofstream(shared / "state.json") << standin.state.dump();
    ::setenv(standin.state_variable, (shared / "state.json").c_str(), 1);
    ::setenv(korvel::test::seen_variable_of(standin.state_variable).c_str(), (shared / "seen.json").c_str(), 1);
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
    EXPECT_NE(bytes_of(shared / "state.json"), standin.state.dump()) << standin.library << ": not saved";
    EXPECT_EQ(json::parse(bytes_of(shared / "seen.json"))["calls"].size(), 1u) << standin.library;
  }
}

// A seen file that holds something else than a save of the stand-in's leaves (another shape, a
// text of the user's) is not started anew: every call fails, says why, and leaves it as it is.
TEST(StandinStateFile, ASeenFileOfAnotherShapeFailsTheCallAndIsLeftAsItIs) {
  const struct {
    const char* text;
    const char* said;
  } cases[] = {
      {R"({"calls":5})", "has a member of another type than the stand-in keeps"},
      {"export PATH=/bin\n", "is no JSON object"},
      {"[1,2]", "is no JSON object"},
      {R"({"calls":{}}x)", "is no JSON object"},
  };
  for (const auto& standin : standins()) {
    for (const auto& c : cases) {
      StandinState state(standin.state_variable);
      state.write(standin.state);
      const auto seen = state.folder() / "seen.json";
      std::ofstream(seen, std::ios::binary) << c.text;
      const std::string before = bytes_of(state.path());
      auto lib = DynamicLibrary::open(standin_sdk(standin.library));
      ASSERT_TRUE(lib);
      ::testing::internal::CaptureStderr();
      EXPECT_NE(standin.changing(*lib), 0) << standin.library << ", " << c.text;
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("the seen file " + seen.string() + " " + c.said), std::string::npos)
          << standin.library << ", " << c.text << ": " << said;
      EXPECT_EQ(bytes_of(seen), c.text) << standin.library;
      EXPECT_EQ(bytes_of(state.path()), before) << standin.library << ": a failed call stored its write";
    }
  }
}

// A call whose seen file cannot be saved answers failure, and its write is not stored: the seen
// file is saved before the state. The file-size limit lets the small state through and stops the
// larger seen file.
TEST(StandinStateFile, AWriteAnsweredAsFailedIsNotStored) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write(standin.state);
    state.write_seen({{"padding", std::string(64 * 1024, 'x')}});
    const std::string before = bytes_of(state.path());
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ::testing::internal::CaptureStderr();
    const auto result = standin.changing(*lib);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(result, 0) << standin.library;
    EXPECT_NE(said.find("the seen file"), std::string::npos) << said;
    EXPECT_EQ(bytes_of(state.path()), before) << standin.library << ": a write answered as failed was stored";
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library << ": once the seen file can be saved";
    EXPECT_NE(bytes_of(state.path()), before) << standin.library;
  }
}

TEST(StandinStateFile, ASeenSaveRemovesTheTemporaryFilesOfSavesCutShort) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write(standin.state);
    const std::string stale[] = {"seen.json.tmp-Ab3dE9", "seen.json.tmp-000000"};
    const std::string kept[] = {"seen.json.tmp-notes.txt", "other.json.tmp-Ab3dE9"};
    for (const auto& name : stale) std::ofstream(state.folder() / name) << "{";
    for (const auto& name : kept) std::ofstream(state.folder() / name) << "{";
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    ASSERT_EQ(standin.unchanging.front().second(*lib), 0) << standin.library;
    for (const auto& name : stale)
      EXPECT_FALSE(std::filesystem::exists(state.folder() / name)) << standin.library << ": " << name;
    for (const auto& name : kept)
      EXPECT_TRUE(std::filesystem::exists(state.folder() / name)) << standin.library << ": " << name;
  }
}

// A process that ends without letting its lock go leaves the lock file; in the lock folder,
// states in fresh folders never take it again. Taking a state there (where no lock can stand
// beside it: a folder has the name) removes those no one holds, and no lock held.
TEST(StandinStateFile, LockFilesNoOneHoldsDoNotPileUp) {
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write(standin.state);
    std::filesystem::create_directory(state.path().string() + ".lock");
    std::filesystem::create_directories(lock_folder());
    ::chmod(lock_folder().c_str(), 0700);
    const auto left = lock_folder() / "1-2-00000000000000aa.lock";
    const auto held = lock_folder() / "1-2-00000000000000bb.lock";
    std::ofstream(left).close();
    std::ofstream(held).close();
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
    EXPECT_FALSE(std::filesystem::exists(left)) << standin.library;
    EXPECT_TRUE(std::filesystem::exists(held)) << standin.library << ": a held lock was removed";
    ::close(holder);
    std::filesystem::remove(held);
  }
}

// A service run as root that saves a user's file keeps it the user's, with its mode.
TEST(StandinStateFile, ASaveKeepsTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to save another user's file";
  for (const auto& standin : standins()) {
    StandinState state(standin.state_variable);
    state.write(standin.state);
    state.write_seen(json::object());
    for (const auto& file : {state.path(), state.folder() / "seen.json"}) {
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    auto lib = DynamicLibrary::open(standin_sdk(standin.library));
    ASSERT_TRUE(lib);
    const std::string before = bytes_of(state.path());
    EXPECT_EQ(standin.changing(*lib), 0) << standin.library;
    EXPECT_NE(bytes_of(state.path()), before) << standin.library << ": not saved";
    for (const auto& file : {state.path(), state.folder() / "seen.json"}) {
      const auto status = stat_of(file);
      EXPECT_EQ(status.st_uid, kOtherUser) << standin.library << ", " << file;
      EXPECT_EQ(status.st_gid, kOtherUser) << standin.library << ", " << file;
      EXPECT_EQ(status.st_mode & 07777, 0600u) << standin.library << ", " << file;
    }
  }
}

}  // namespace
