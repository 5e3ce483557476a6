#include "base/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A real program, as a shell script in its own working folder.
struct Script {
  TempDir dir;
  Fd work;
  ToolJob job;

  explicit Script(const std::string& body) {
    write_file(dir / "tool", "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / "tool", fs::perms(0755));
    fs::create_directory(dir / "work");
    work = Fd(::open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    job.argv = {(dir / "tool").string()};
    job.workdir = work.get();
    // Long enough for the shell to set its traps, short enough to wait out.
    job.limit = std::chrono::milliseconds(250);
    job.grace = std::chrono::milliseconds(200);
  }
};

TEST(RunTool, TellsHowTheToolEnded) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<int> status;
    int signal;
    bool ended_by_us;
    std::string ending;
    std::string out;
  };
  const Case cases[] = {
      {"its own exit", "pwd; echo said >&2; exit 3", 3, 0, false, "", "<work>\n"},
      {"a signal of its own", "echo started; kill -9 $$", std::nullopt, SIGKILL, false,
       "killed by signal 9", "started\n"},
      // SIGTERM first, so that it can leave things whole...
      {"beyond its time", "trap 'kill $!; echo ending; exit 0' TERM; echo started; sleep 30 & wait",
       std::nullopt, 0, true, "did not finish within 250 ms", "started\nending\n"},
      {"beyond its time, ended by SIGTERM", "echo started; exec sleep 30", std::nullopt, SIGTERM,
       true, "did not finish within 250 ms", "started\n"},
      // ...and SIGKILL once the grace has passed.
      {"beyond its time, ignoring SIGTERM", "trap '' TERM; echo started; exec sleep 30",
       std::nullopt, SIGKILL, true, "did not finish within 250 ms", "started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script tool(c.body);
    auto end = run_tool(tool.job);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(end->signal, c.signal);
    EXPECT_EQ(end->ended_by_us, c.ended_by_us);
    EXPECT_EQ(end->ending(), c.ending);
    std::string out = c.out;
    if (out.starts_with("<work>")) out.replace(0, 6, (tool.dir / "work").string());
    EXPECT_EQ(end->out, out);
    EXPECT_EQ(read_file(tool.dir / "work" / "out"), out);
  }
  // The limits the guard and the preview give, in whole seconds.
  ToolEnd shipped;
  shipped.ended_by_us = true;
  shipped.limit = std::chrono::seconds(900);
  EXPECT_EQ(shipped.ending(), "did not finish within 900 s");
}

// What it wrote is read back whole or not judged at all.
TEST(RunTool, FailsWhenItCannotStartOrWhatItWroteCannotBeReadBackWhole) {
  Script large("head -c 2000 /dev/zero; echo fine >&2");
  large.job.output_limit = 1000;
  large.job.too_large = "it is larger than 1000 bytes";
  auto end = run_tool(large.job);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(),
            "cannot read back the tool's standard output: it is larger than 1000 bytes");

  // Output files it replaced are read back as it left them: through the
  // descriptors it was given.
  Script renamed("echo before; mv out out.gone; echo after > out; echo said >&2");
  auto read = run_tool(renamed.job);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->out, "before\n");
  EXPECT_EQ(read->err, "said\n");

  Script missing("");
  missing.job.argv = {(missing.dir / "none").string()};
  auto none = run_tool(missing.job);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot start " + (missing.dir / "none").string() +
                              ": No such file or directory (os error 2, ENOENT)");
}

}  // namespace
}  // namespace kt
