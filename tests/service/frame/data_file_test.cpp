/*
 * Tests write_file_in, which writes a named file into a directory and creates that directory if it
 * is missing, and also tests the lookup of the temporary and data directories. Each test works
 * inside a fresh mkdtemp directory that TearDown removes. The tests check that a created directory
 * is owner-only (0700) and the file is owner read/write. They check exact refusals for symlinks,
 * non-regular files, a directory writable by others and a directory owned by another user. They
 * also check that concurrent processes and threads leave one whole file, and that stale temporary
 * copies named after ended processes are cleared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "os/temp_dir.h"
#include "utils/common/data_file.h"

namespace korvelServe {
namespace {

namespace fs = std::filesystem;

class DataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel_data_file_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather than
    // a string literal.
    root_ = mkdtemp(pattern);
  }
  // remove_all does not follow symlinks, and every link target the cases make lies under root_, so
  // removing root_ clears them too.
  void TearDown() override { fs::remove_all(root_); }

  // Reads in binary and whole, so the comparisons see the exact bytes that were written.
  std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
};

TEST_F(DataFile, CreatesThePrivateDirectoryAndReplacesTheFile) {
  // The directory does not exist yet, so the first write has to create it.
  auto dir = (root_ / "korvelServe").string();
  // The first content is longer than the second, so a replacement that left a tail of the old
  // bytes would show in the read below.
  ASSERT_TRUE(write_file_in(dir, "first, longer content", "port.json").ok());
  ASSERT_TRUE(write_file_in(dir, R"({"port":5800})", "port.json").ok());
  EXPECT_EQ(read(dir + "/port.json"), R"({"port":5800})");
  // Masking with perms::all keeps only the rwx bits, so the directory must be exactly 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/port.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DataFile, RefusesUnsafeOrImpossiblePlaces) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    const char* message;
  };
  // Each arrange puts something at the directory's path, and message is the prefix the error must
  // start with, followed by ": ".
  const Case cases[] = {
      {"missing parent", [](const fs::path&) {}, "Failed to create directory"},
      {"a file in its place", [](const fs::path& d) { std::ofstream(d) << "x"; }, "Failed to write file"},
      {"a symlink to a directory",
       [&](const fs::path& d) {
         fs::create_directory(d.string() + ".real");
         fs::create_symlink(d.string() + ".real", d);
       },
       "Failed to write file"},
      {"writable by others",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all | fs::perms::others_write);
       },
       "Failed to write file"},
      {"the file a symlink",
       [&](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all);
         fs::create_symlink(d.string() + ".target", d / "port.json");
       },
       "Failed to write file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own caseN parent, so no case sees what an earlier one left.
    fs::path dir = root_ / ("case" + std::to_string(n++)) / "korvelServe";
    // The parent is made for every case except the first, so that in the first case creating the
    // directory itself fails.
    if (std::string(c.what) != "missing parent") fs::create_directory(dir.parent_path());
    c.arrange(dir);
    auto written = write_file_in(dir.string(), "{}", "port.json");
    ASSERT_FALSE(written.ok()) << c.what;
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(written.error().message.rfind(std::string(c.message) + ": ", 0), 0u)
        << c.what << ": " << written.error().message;
  }
  // case4 is the file-symlink case, and its dangling link points at korvelServe.target; the
  // refused write must not create that target through the link.
  EXPECT_FALSE(fs::exists(root_ / "case4" / "korvelServe.target"));
}

TEST_F(DataFile, RefusalsNameWhatStandsInTheWay) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    const char* message;
  } cases[] = {
      {"a symlink to a directory",
       [](const fs::path& d) {
         fs::create_directory(d.string() + ".real");
         fs::create_symlink(d.string() + ".real", d);
       },
       "Failed to write file: the directory is a symbolic link"},
      {"a FIFO in the file's place",  // opening it would wait for a writer
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all);
         // An ASSERT inside the lambda only returns from the lambda, and the following write still
         // runs.
         ASSERT_EQ(::mkfifo((d / "port.json").c_str(), 0600), 0);
       },
       "Failed to write file: the file is not a regular file"},
      {"a directory in the file's place",
       [](const fs::path& d) { fs::create_directories(d / "port.json"); },
       "Failed to write file: the file is not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root_ / ("case" + std::to_string(n++)) / "korvelServe";
    fs::create_directory(dir.parent_path());
    c.arrange(dir);
    const auto written = write_file_in(dir.string(), "{}", "port.json");
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_EQ(written.error().message, c.message) << c.what;
  }
  // Nothing may be written through the symlinked directory into its real target.
  EXPECT_TRUE(fs::is_empty(root_ / "case0" / "korvelServe.real"));
}

// Services starting at the same moment, and threads of one, all write the one data directory.
TEST_F(DataFile, ConcurrentWritersEachSucceedAndLeaveOneWholeFile) {
  const std::string dir = (root_ / "korvelServe").string();
  constexpr int kProcesses = 4, kThreads = 4, kRounds = 50;
  // 4 processes, each running 4 threads of 50 writes, make 800 writes to the same path.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> failures{0};
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
          for (int r = 0; r < kRounds; ++r)
            if (!write_file_in(dir, "{\"port\":" + std::to_string(5800 + t) + "}", "port.json").ok()) ++failures;
        });
      for (auto& writer : writers) writer.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer was refused";
  }
  // Each writer writes {"port":580t} with t from 0 to 3, so the final file must be exactly one of
  // these and never a mix.
  EXPECT_TRUE(std::regex_match(read(dir + "/port.json"), std::regex(R"(\{"port":580[0-3]\})")));
  std::vector<std::string> left;
  // Only port.json may remain, with no temporary copy left behind by any writer.
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"port.json"});
}

TEST_F(DataFile, CopiesOfEndedRunsAreRemovedAndALiveWritersCopyIsKept) {
  const fs::path dir = root_ / "korvelServe";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // A child that exits at once and is reaped gives the pid of a process that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // getppid is the test runner's parent, which is still running, so this copy is named for a live
  // writer.
  const std::string live = "port.json." + std::to_string(::getppid()) + ".0.tmp";
  const std::string abandoned = "port.json." + std::to_string(ended) + ".3.tmp";
  // A copy without a pid is removed as well, and a copy belonging to another file name is kept.
  for (const std::string& name : {live, abandoned, std::string("port.json.tmp"), std::string("other.1.0.tmp")})
    std::ofstream(dir / name) << "half";
  ASSERT_TRUE(write_file_in(dir.string(), "{}", "port.json").ok());
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / "other.1.0.tmp"));
  EXPECT_FALSE(fs::exists(dir / abandoned));
  EXPECT_FALSE(fs::exists(dir / "port.json.tmp"));
  EXPECT_EQ(read(dir / "port.json"), "{}");
}

TEST_F(DataFile, OwnGroupWritableDirectoryIsMadePrivate) {
  const auto dir = root_ / "korvelServe";
  fs::create_directory(dir);
  // A directory owned by the test's own user but group-writable is tightened to 0700 instead of
  // being refused.
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  ASSERT_TRUE(write_file_in(dir.string(), "{}", "port.json").ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read(dir / "port.json"), "{}");
}

TEST_F(DataFile, AnotherUsersDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the directory to another user needs root";
  const auto dir = root_ / "korvelServe";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  // Giving the directory to another uid makes the ownership check fail before anything else.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const auto written = write_file_in(dir.string(), "{}", "port.json");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "Failed to write file: the directory belongs to another user");
  // A refused directory keeps its mode, unlike the own user's directory above.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0775));
  EXPECT_FALSE(fs::exists(dir / "port.json"));
}

TEST(TemporaryDirectory, TakesTheFirstAbsoluteSetting) {
  struct Case {
    const char* tmpdir;
    const char* runtime_dir;
    const char* expected;
  };
  // TMPDIR is used only when it is absolute; when it is empty or relative, XDG_RUNTIME_DIR is
  // tried under the same rule, and the last fallback is /tmp.
  const Case cases[] = {
      {"/var/tmp/x", "/run/user/1", "/var/tmp/x"},
      {"", "/run/user/1", "/run/user/1"},
      {"relative", "/run/user/1", "/run/user/1"},
      {nullptr, "relative", "/tmp"},
      {nullptr, nullptr, "/tmp"},
  };
  auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  const char* saved_tmp = std::getenv("TMPDIR");
  const char* saved_run = std::getenv("XDG_RUNTIME_DIR");
  // setenv can invalidate the pointers getenv returned, so the old values are copied before the
  // loop changes them.
  std::string keep_tmp = saved_tmp ? saved_tmp : "", keep_run = saved_run ? saved_run : "";
  for (const auto& c : cases) {
    set("TMPDIR", c.tmpdir);
    set("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(os::temporary_directory(), c.expected);
  }
  set("TMPDIR", saved_tmp ? keep_tmp.c_str() : nullptr);
  set("XDG_RUNTIME_DIR", saved_run ? keep_run.c_str() : nullptr);
  // A trailing slash in TMPDIR does not produce a doubled slash when korvelServe is appended.
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(data_directory(), "/var/tmp/korvelServe");
  set("TMPDIR", saved_tmp ? keep_tmp.c_str() : nullptr);
}

}  // namespace
}  // namespace korvelServe
