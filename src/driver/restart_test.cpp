/*
 * Checks how restart_pbx looks up its program when PATH mixes relative, empty and absolute
 * entries. Fake sudo scripts append a word to a shared log, so the log shows which of them ran,
 * while Surroundings switches PATH and the working directory for one block at a time.
 */
#include "driver/restart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// PATH and the working directory as a test sets them, put back afterwards.
class Surroundings {
 public:
  // The old directory is saved in the initialiser list, before the body changes it.
  Surroundings(const std::string& path, const fs::path& cwd) : cwd_(fs::current_path()) {
    if (const char* old = std::getenv("PATH")) path_ = old;
    ::setenv("PATH", path.c_str(), 1);
    fs::current_path(cwd);
  }
  ~Surroundings() {
    ::setenv("PATH", path_.c_str(), 1);
    fs::current_path(cwd_);
  }
  // A copy would put the old surroundings back a second time, possibly in the middle of another
  // test.
  Surroundings(const Surroundings&) = delete;
  Surroundings& operator=(const Surroundings&) = delete;

 private:
  std::string path_;
  fs::path cwd_;
};

void put_program(const fs::path& path, const std::string& says, const fs::path& log) {
  // Appending keeps a trace of each run, so a second program started by mistake would show as an
  // extra line.
  write_file(path, "#!/bin/sh\necho " + says + " >> " + log.string() + "\n");
  fs::permissions(path, fs::perms(0755));
}

TEST(RestartPbx, FindsItsProgramOnlyThroughAbsoluteEntriesOfPath) {
  TempDir dir;
  const fs::path log = dir / "log";
  // Another account's folder, where the run happened to be started.
  fs::create_directories(dir / "cwd" / "bin");
  put_program(dir / "cwd" / "sudo", "planted", log);
  put_program(dir / "cwd" / "bin" / "sudo", "planted", log);
  fs::create_directory(dir / "system");
  put_program(dir / "system" / "sudo", "real", log);
  {
    // An empty PATH entry traditionally means the working directory, just like ".". Both planted
    // scripts are therefore in reach before the absolute entry, which comes last.
    Surroundings s(":.:bin::" + (dir / "system").string(), dir / "cwd");
    ASSERT_TRUE(restart_pbx({"sudo", "systemctl", "restart", "asterisk"}));
  }
  EXPECT_EQ(read_file(log), "real\n");
  {
    // With no absolute entry left the lookup must fail as if no sudo existed, although two can be
    // reached from here.
    Surroundings s(".:bin:", dir / "cwd");
    auto result = restart_pbx({"sudo", "systemctl", "restart", "asterisk"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description,
              "cannot start sudo systemctl restart asterisk: No such file or directory (os error 2,"
              " ENOENT)");
  }
  EXPECT_EQ(read_file(log), "real\n");
}

}  // namespace
}  // namespace kt
