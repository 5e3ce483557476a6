#include "guard/host.h"

#include <gtest/gtest.h>

#include "base/host_lock.h"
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
  RealHost host;
  ToolOutcome done = host.tool(tool, dir / "run", std::chrono::seconds(10), lock->fd());
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, (dir / "run").string() + "\n" + (dir / "lock" / "lock").string() + "\n");
  EXPECT_EQ(done.err, "failed\n");
  EXPECT_EQ(testing::read_file(dir / "run" / "err"), "failed\n");
}

}  // namespace
}  // namespace kt::guard
