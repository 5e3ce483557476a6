/*
 * Starts programs for the guard and turns what came of them into outcome values. A plain command
 * and a question to Asterisk's console both end in command_as(), which reads the program's output
 * from a pipe until it closes or time runs out, then collects the exit status. The console path
 * first derives the account to run as from the folder's owner. The tool goes through run_tool()
 * instead, with a far larger output bound.
 */
#include "guard/host.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/sys_error.h"
#include "base/tool_run.h"
#include "text/text.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a command may print that we keep; the tool's standard output is kept
// whole up to far beyond what the largest building prints (about 35 MB), as
// its lists come last.
constexpr size_t kOutputLimit = 256 << 10;
constexpr size_t kToolOutputLimit = 128 << 20;

std::string ending(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "";
}

Fd open_null() { return Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

}  // namespace

tl::expected<std::optional<Account>, std::string> asterisk_account(const fs::path& asterisk_dir) {
  // The owner is read from the opened descriptor, so it belongs to the very folder that was
  // opened, whatever the path names by then.
  Fd dir(::open(asterisk_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0)
    return tl::unexpected(asterisk_dir.string() + ": " + describe_errno(errno));
  if (st.st_uid == 0) return std::nullopt;
  Account account{st.st_uid, st.st_gid};
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null, so both are
  // checked. Otherwise the folder's group set above stays.
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr)
    account.gid = found->pw_gid;
  return account;
}

Outcome RealHost::command(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  return command_as(std::nullopt, argv, limit);
}

Outcome RealHost::console(const std::string& command, std::chrono::seconds limit) {
  const std::vector<std::string> argv = {"asterisk", "-rx", command};
  auto account = asterisk_account(asterisk_dir_);
  // With the owner unknown nothing is started: going on without an account would run the client
  // with our own rights.
  if (!account) {
    Outcome outcome;
    outcome.failure = "cannot tell whom to ask Asterisk as: " + account.error();
    return outcome;
  }
  return command_as(*account, argv, limit);
}

Outcome RealHost::command_as(const std::optional<Account>& account,
                             const std::vector<std::string>& argv, std::chrono::seconds limit) {
  Outcome outcome;
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    outcome.failure = "cannot run " + shown_command(argv) + ": " + describe_errno(errno);
    return outcome;
  }
  Fd reader(pipe_fds[0]);
  Fd writer(pipe_fds[1]);
  Fd null = open_null();
  Launch launch;
  launch.argv = argv;
  launch.stdin_fd = null.get();
  // Both streams share one pipe end, so errors and normal output arrive in the order they were
  // written.
  launch.stdout_fd = writer.get();
  launch.stderr_fd = writer.get();
  launch.account = account;
  auto pid = start_program(launch);
  // Our copy of the write end has to go: while it is open the read below never sees the end of the
  // output, and even a quick command would last until the deadline.
  writer = Fd();
  if (!pid) {
    outcome.failure = "cannot start " + shown_command(argv) + ": " + describe_errno(pid.error());
    return outcome;
  }
  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  std::array<char, 8192> chunk{};
  for (;;) {
    // The cast truncates, so less than 1 ms left counts as 0 and ends the loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{reader.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(reader.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the pipe is still drained, so that a talkative program does not block on a
    // full one. With 260000 of 262144 bytes held, a read of 8192 adds 2144 and later ones add 0;
    // the size never exceeds the limit, so the subtraction cannot wrap.
    outcome.output.append(chunk.data(),
                          std::min(static_cast<size_t>(n), kOutputLimit - outcome.output.size()));
  }
  if (timed_out) {
    (void)end_program(*pid);
    outcome.failure =
        shown_command(argv) + " did not end within " + std::to_string(limit.count()) + " s";
    return outcome;
  }
  // The output ended; the program itself may take a moment more.
  auto ended = wait_until(*pid, deadline);
  // The same deadline covers this wait: a program that closes its output early but lives on is
  // still ended in time.
  if (!ended || !*ended) {
    end_program(*pid);
    outcome.failure =
        shown_command(argv) + " did not end within " + std::to_string(limit.count()) + " s";
    return outcome;
  }
  const int status = **ended;
  if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  } else {
    outcome.failure = shown_command(argv) + " was " + ending(status);
  }
  return outcome;
}

ToolOutcome RealHost::tool(const fs::path& program, int workdir, std::chrono::seconds limit,
                           int lock_fd) {
  ToolJob job;
  job.argv = {program.string()};
  job.workdir = workdir;
  job.lock_fd = lock_fd;
  job.limit = limit;
  job.output_limit = kToolOutputLimit;
  job.too_large = "it is larger than " + text::size_text(kToolOutputLimit);
  ToolOutcome outcome;
  auto ran = run_tool(job);
  // Output that cannot be read back whole is no run to judge by: its lists
  // come last.
  if (!ran) {
    outcome.failure = ran.error();
    return outcome;
  }
  outcome.status = ran->status;
  outcome.failure = ran->ending();
  outcome.out = std::move(ran->out);
  outcome.err = std::move(ran->err);
  // Only standard error is cut, keeping its beginning; standard output is either whole or the run
  // has failed above.
  if (outcome.err.size() > kOutputLimit) outcome.err.resize(kOutputLimit);
  return outcome;
}

tl::expected<preview::Preview, std::string> RealHost::preview(const preview::Options& options) {
  return preview::preview(options);
}

Clock::time_point RealHost::now() { return Clock::now(); }

void RealHost::pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

}  // namespace kt::guard
