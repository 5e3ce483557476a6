#include "guard/host.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "base/host_lock.h"
#include "guard/state.h"
#include "support/temp_dir.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RealHost, RunsCommandsWithinTheirTime) {
  RealHost host;
  Outcome said =
      host.command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(10));
  EXPECT_EQ(said.status, 3);
  EXPECT_EQ(said.output, "out\nerr\n");

  // A command that would hold the guard for good once it has printed.
  Outcome slow =
      host.command({"/bin/sh", "-c", "echo started; exec sleep 60"}, std::chrono::seconds(1));
  EXPECT_FALSE(slow.status);
  EXPECT_EQ(slow.failure, "/bin/sh -c echo started; exec sleep 60 did not end within 1 s");
  Outcome missing = host.command({"/no/such/program"}, std::chrono::seconds(10));
  EXPECT_FALSE(missing.status);
  EXPECT_EQ(missing.failure,
            "cannot start /no/such/program: No such file or directory (os error 2, ENOENT)");
}

TEST(RealHost, RunsTheToolWithItsOutputInFilesOfItsFolder) {
  TempDir dir;
  const fs::path tool = dir / "tool";
  // It is handed the lock we hold, as the lock file itself.
  testing::write_file(tool,
                      "#!/bin/sh\npwd\nreadlink /proc/self/fd/$KT_DAHUA_SET_LOCK_FD\n"
                      "echo failed >&2\nexit 101\n");
  fs::permissions(tool, fs::perms(0755));
  fs::create_directory(dir / "run");
  auto lock = take_host_lock(std::chrono::milliseconds(0), dir / "lock");
  ASSERT_TRUE(lock);
  Fd run(::open((dir / "run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RealHost host;
  ToolOutcome done = host.tool(tool, run.get(), std::chrono::seconds(10), lock->fd());
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, (dir / "run").string() + "\n" + (dir / "lock" / "lock").string() + "\n");
  EXPECT_EQ(done.err, "failed\n");
  EXPECT_EQ(testing::read_file(dir / "run" / "err"), "failed\n");

  // No run is no status, whatever the host's own runner could not do.
  ToolOutcome missing = host.tool(dir / "none", run.get(), std::chrono::seconds(10), -1);
  EXPECT_FALSE(missing.status);
  EXPECT_EQ(missing.failure, "cannot start " + (dir / "none").string() +
                                 ": No such file or directory (os error 2, ENOENT)");
}

// Another account swaps the state folder for a link to its own folder once
// the guard has opened it, and the tool's output names for links of its own.
TEST(RealHost, RunsTheToolInTheStateFolderItOpenedWhateverIsSwappedMeanwhile) {
  TempDir dir;
  auto state = StateFolder::open(dir / "state");
  ASSERT_TRUE(state) << state.error();
  fs::rename(dir / "state", dir / "opened");
  fs::create_directory(dir / "theirs");
  fs::create_symlink(dir / "theirs", dir / "state");
  testing::write_file(dir / "victim", "precious");
  auto run = state->run_dir();
  ASSERT_TRUE(run) << run.error();

  const fs::path tool = dir / "tool";
  testing::write_file(tool,
                      "#!/bin/sh\necho wizard with passwords > pjsip_wizard.conf\npwd\n"
                      "mv out out.gone && ln -s " +
                          (dir / "victim").string() + " out\necho failed >&2\n");
  fs::permissions(tool, fs::perms(0755));
  RealHost host;
  ToolOutcome done = host.tool(tool, run->get(), std::chrono::seconds(10), -1);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, (dir / "opened" / "run").string() + "\n");
  EXPECT_EQ(done.err, "failed\n");
  EXPECT_EQ(testing::read_file(dir / "opened" / "run" / "pjsip_wizard.conf"),
            "wizard with passwords\n");
  EXPECT_TRUE(fs::is_empty(dir / "theirs"));
  EXPECT_EQ(testing::read_file(dir / "victim"), "precious");
}

// The console's client reads the configuration in Asterisk's folder, which
// its account owns: root does not run it.
TEST(RealHost, AsksAsteriskAsTheAccountThatOwnsItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const Account expected{nobody->pw_uid, nobody->pw_gid};
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory(dir / "asterisk");
  ASSERT_EQ(::chown((dir / "asterisk").c_str(), expected.uid, 0), 0);
  EXPECT_EQ(asterisk_account(dir / "asterisk").value(), expected);
  EXPECT_EQ(asterisk_account(dir.path()).value(), std::nullopt);

  // An asterisk that tells whom it runs as.
  fs::create_directory(dir / "bin");
  testing::write_file(dir / "bin" / "asterisk",
                      "#!/bin/sh\necho \"$*\"; /usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G\n");
  fs::permissions(dir / "bin" / "asterisk", fs::perms(0755));
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  // Groups of ours that the account must not keep.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  const gid_t extra = 4;
  ASSERT_EQ(::setgroups(1, &extra), 0);
  const std::string uid = std::to_string(expected.uid) + "\n";
  const std::string gid = std::to_string(expected.gid) + "\n";
  Outcome asked = RealHost(dir / "asterisk").console("core show version", std::chrono::seconds(10));
  Outcome as_root = RealHost(dir.path()).console("core show version", std::chrono::seconds(10));
  Outcome gone = RealHost(dir / "none").console("core show version", std::chrono::seconds(10));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
  EXPECT_EQ(asked.status, 0) << asked.failure;
  EXPECT_EQ(asked.output, "-rx core show version\n" + uid + gid + gid);
  EXPECT_EQ(as_root.output, "-rx core show version\n0\n0\n0 4\n");
  EXPECT_FALSE(gone.status);
  EXPECT_TRUE(gone.failure.starts_with(
      "cannot tell whom to ask Asterisk as: " + (dir / "none").string() + ": No such file"))
      << gone.failure;

  // A program the account may not start is not started through our rights.
  fs::permissions(dir / "bin" / "asterisk", fs::perms(0700));
  Outcome denied = RealHost().command_as(expected, {(dir / "bin" / "asterisk").string()},
                                         std::chrono::seconds(10));
  EXPECT_FALSE(denied.status);
  EXPECT_EQ(denied.failure, "cannot start " + (dir / "bin" / "asterisk").string() +
                                ": Permission denied (os error 13, EACCES)");
}

}  // namespace
}  // namespace kt::guard
