/*
 * Starts other programs, waits for them and ends them. start_program works out the arguments and
 * the paths to try, then takes one of two ways: posix_spawn when the child keeps our account, or
 * fork_as, whose child drops its rights in exec_as before the exec. Both ways must prepare the
 * child alike (signals, streams, folder), so a change to one usually belongs in the other. A pid
 * that start_program returns has to be reaped by the caller, through wait_for, wait_until or
 * end_program.
 */
#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/sys_error.h"

extern char** environ;

namespace kt {
namespace {

// posix_spawn's own resources, released on every path.
struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  // A copy would destroy the same attributes a second time.
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Is a candidate that failed with `err` passed over for the next, as execvp does?
bool passed_over(int err) {
  // EACCES is not among them, as the callers treat it apart: they go on but remember it. Other
  // errors, such as ENOEXEC, end the search.
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

// The child's side of a start as another account: only async-signal-safe
// calls, as this process may have other threads. Returns errno's on failure.
int exec_as(const Launch& launch, const std::vector<std::string>& candidates, char* const* argv) {
  // The account's rights first: a folder or a program it may not reach it
  // does not get through ours.
  const Account& account = *launch.account;
  // The order matters: setgroups and setgid need the rights that setuid gives up, so setuid comes
  // last.
  if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
    return errno;
  // Proves that the drop cannot be undone: if root can be had back, the start fails. For uid 0 the
  // call would rightly succeed, so it is not tried.
  if (account.uid != 0 && ::setuid(0) == 0) return EPERM;
  // An ignored signal stays ignored across exec and the mask of blocked ones is inherited, so both
  // are reset here by hand.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGPIPE, &dfl, nullptr) != 0) return errno;
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  const std::array<int, 3> streams = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    const int fd = streams[static_cast<size_t>(target)];
    if (fd < 0) continue;
    // dup2 onto itself would leave close-on-exec set.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) return errno;
  }
  // The descriptor wins over the name; with neither, the child stays in our folder. As this comes
  // before the exec, a relative program path is looked up from the new folder.
  if (launch.cwd_fd >= 0 ? ::fchdir(launch.cwd_fd) != 0
                         : !launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0)
    return errno;
  // Stands when there is no candidate at all, as with a PATH of relative entries only.
  int err = ENOENT;
  // A refusal outweighs a later miss: EACCES in one folder and ENOENT in the next give EACCES, so
  // the caller learns that the program was found but could not be run.
  bool denied = false;
  for (const std::string& path : candidates) {
    ::execve(path.c_str(), argv, environ);
    // Reached only when the exec failed, as a successful one does not return.
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (!passed_over(err)) {
      return err;
    }
  }
  return denied ? EACCES : err;
}

// posix_spawn cannot change the account: fork, drop the rights, exec. The
// child tells why it could not exec through a pipe that the exec closes.
tl::expected<pid_t, int> fork_as(const Launch& launch, const std::vector<std::string>& candidates,
                                 char* const* argv) {
  std::array<int, 2> report{};
  // Close-on-exec makes the pipe tell success from failure: a successful exec closes the child's
  // write end and we read nothing, while a failed one leaves time to write its errno.
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return tl::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::unexpected(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    // exec_as returns only on failure. The child then leaves through _exit, so that it neither
    // runs on in our code nor flushes our stdio buffers a second time.
    const int err = exec_as(launch, candidates, argv);
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Our own write end had to be closed first, or the read below would never see the end of the
  // pipe.
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // Anything short of a whole errno counts as a start.
  if (n != static_cast<ssize_t>(sizeof err)) return pid;
  int status = 0;
  // The caller gets no pid for a failed start, so the child is reaped here and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return tl::unexpected(err);
}

}  // namespace

std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string list = path != nullptr ? path : "/bin:/usr/bin";  // execvp's default
  std::vector<std::string> found;
  // With PATH "/usr/bin::/bin/" and the name "x" this gives "/usr/bin/x" and "/bin/x"; the empty
  // entry in the middle is dropped. The <= lets an empty entry after a last colon be seen too, and
  // `at` then passes the end and stops the loop.
  for (size_t at = 0; at <= list.size();) {
    size_t colon = list.find(':', at);
    if (colon == std::string::npos) colon = list.size();
    const std::string entry = list.substr(at, colon - at);
    if (entry.starts_with('/')) found.push_back(entry + (entry.ends_with('/') ? "" : "/") + name);
    at = colon + 1;
  }
  return found;
}

std::string shown_command(const std::vector<std::string>& argv) {
  std::string shown;
  // Words are joined without quoting, so the text is for reading and not for a shell.
  for (const std::string& word : argv) shown += (shown.empty() ? "" : " ") + word;
  return shown;
}

tl::expected<pid_t, int> start_program(const Launch& launch) {
  if (launch.argv.empty()) return tl::unexpected(ENOENT);
  // exec wants writable char pointers, so they point into this copy, which must stay unchanged
  // until the program has started.
  std::vector<std::string> words = launch.argv;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = launch.program.empty()
                                                  ? program_candidates(launch.argv.front())
                                                  : std::vector<std::string>{launch.program};
  // Nothing is handed to a program run as another account.
  if (launch.account) {
    if (launch.handed_fd >= 0) return tl::unexpected(EINVAL);
    return fork_as(launch, candidates, argv.data());
  }

  // The program's environment: ours, and the handed descriptor's name. A
  // copy without close-on-exec is what the program gets; ours stays as it is.
  Fd handed;
  std::vector<std::string> variables;
  std::vector<char*> envp;
  char** environment = environ;
  if (launch.handed_fd >= 0) {
    // The copy's number is 3 or more, so the streams put on 0 to 2 in the child cannot overwrite
    // it. `handed` closes our copy on return; the child keeps its own.
    handed = Fd(::fcntl(launch.handed_fd, F_DUPFD, 3));
    if (!handed.valid()) return tl::unexpected(errno);
    const std::string prefix = launch.handed_fd_variable + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      // Drops a value we inherited ourselves, so the program finds the variable only once. The "="
      // in the prefix spares longer names that begin alike.
      if (!std::string_view(*e).starts_with(prefix)) variables.emplace_back(*e);
    }
    variables.push_back(prefix + std::to_string(handed.get()));
    // Pointers are taken only once the list is complete, since a growing vector moves its strings.
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  SpawnAttr spawn;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  // Without these flags posix_spawn ignores both signal sets given above.
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  FileActions files;
  const int streams[] = {launch.stdin_fd, launch.stdout_fd, launch.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0)
      posix_spawn_file_actions_adddup2(&files.actions, streams[target], target);
  }
  if (launch.cwd_fd >= 0) {
    posix_spawn_file_actions_addfchdir_np(&files.actions, launch.cwd_fd);
  } else if (!launch.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&files.actions, launch.cwd.c_str());
  }

  int err = ENOENT;
  bool denied = false;
  for (const std::string& path : candidates) {
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not read. The choice among failures
    // is the same as in exec_as.
    err = posix_spawn(&pid, path.c_str(), &files.actions, &spawn.attr, argv.data(), environment);
    if (err == 0) return pid;
    if (err == EACCES) {
      denied = true;
    } else if (!passed_over(err)) {
      return tl::unexpected(err);
    }
  }
  return tl::unexpected(denied ? EACCES : err);
}

// Blocks until the child ends, starting over when a signal interrupts it. The result is the raw
// status, to be read with WIFEXITED and its kin.
tl::expected<int, std::string> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(describe_errno(errno));
  }
  return status;
}

tl::expected<std::optional<int>, std::string> wait_until(
    pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    // The child is looked at before the clock, so even a deadline already past gets one look. With
    // WNOHANG the call gives 0 while the child runs; the wait can overrun the deadline by about
    // one sleep of 20 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return tl::unexpected(describe_errno(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int end_program(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  auto ended = wait_until(pid, std::chrono::steady_clock::now() + grace);
  // Two layers: the outer is empty when waiting failed, the inner when the grace ran out. Either
  // way SIGKILL follows, which a program cannot catch or block, so the wait after it needs no
  // deadline.
  if (ended && *ended) return **ended;
  ::kill(pid, SIGKILL);
  auto status = wait_for(pid);
  return status ? *status : 0;
}

}  // namespace kt
