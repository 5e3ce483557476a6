/*
 * Runs one program to its end or its time limit and brings back what it wrote. run_tool makes the
 * two output files, starts the program on them, waits, ends it if it is late, and only then has
 * read_back read both files through the descriptors still held here. ToolEnd keeps the outcome,
 * which ending() puts into words.
 */
#include "base/tool_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/host_lock.h"
#include "base/process.h"
#include "base/sys_error.h"

namespace kt {
namespace {

// One of its output files, from the start, through the descriptor it was
// given: whatever is renamed in its folder meanwhile.
tl::expected<std::string, std::string> read_back(int fd, const ToolJob& job,
                                                 const std::string& what) {
  const std::string failed = "cannot read back the tool's " + what + ": ";
  // The tool wrote through the same open file, so the offset stands where its output ended;
  // without going back to 0 that output would be missed.
  if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(failed + describe_errno(errno));
  auto text = read_all(fd, job.output_limit, job.too_large);
  if (!text) return tl::unexpected(failed + text.error());
  return text;
}

}  // namespace

std::string ToolEnd::ending() const {
  if (ended_by_us) {
    // The cast drops the remainder: 250 ms becomes 0 s, differs from the limit and is told in ms,
    // while 900000 ms is told as 900 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    return "did not finish within " + (seconds == limit ? std::to_string(seconds.count()) + " s"
                                                        : std::to_string(limit.count()) + " ms");
  }
  if (!status) return "killed by signal " + std::to_string(signal);
  return "";
}

tl::expected<ToolEnd, std::string> run_tool(const ToolJob& job) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::openat(job.workdir, "out", kFlags, 0600));
  // Each open is tried only if the one before it succeeded, so the check of null answers for all
  // three, with errno from the one that failed.
  Fd err(out.valid() ? ::openat(job.workdir, "err", kFlags, 0600) : -1);
  Fd null(err.valid() ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
  if (!null.valid())
    return tl::unexpected("cannot make the tool's output files: " + describe_errno(errno));
  Launch launch;
  launch.argv = job.argv;
  launch.program = job.program;
  launch.stdin_fd = null.get();
  launch.stdout_fd = out.get();
  launch.stderr_fd = err.get();
  launch.cwd_fd = job.workdir;
  launch.handed_fd = job.lock_fd;
  launch.handed_fd_variable = kHostLockFdVariable;
  auto pid = start_program(launch);
  if (!pid) {
    return tl::unexpected("cannot start " + shown_command(job.argv) + ": " +
                          describe_errno(pid.error()));
  }
  ToolEnd end;
  end.limit = job.limit;
  auto ended = wait_until(*pid, std::chrono::steady_clock::now() + job.limit);
  if (ended && *ended) {
    const int status = **ended;
    if (WIFEXITED(status)) {
      end.status = WEXITSTATUS(status);
    } else {
      end.signal = WTERMSIG(status);
    }
  } else {
    const int status = end_program(*pid, job.grace);
    end.ended_by_us = true;
    // A tool that exits when it gets SIGTERM leaves signal 0 and no status, since it did not end
    // by itself.
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  }
  auto printed = read_back(out.get(), job, "standard output");
  if (!printed) return tl::unexpected(printed.error());
  auto said = read_back(err.get(), job, "standard error");
  if (!said) return tl::unexpected(said.error());
  end.out = std::move(*printed);
  end.err = std::move(*said);
  return end;
}

}  // namespace kt
