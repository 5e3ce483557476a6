#include "driver/restart.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "base/sys_error.h"

extern char** environ;

namespace kt {
namespace {

// posix_spawn's own resources, released on every path.
struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

tl::expected<void, Failure> restart_pbx(const std::vector<std::string>& command) {
  if (command.empty()) return tl::unexpected(Failure{"no restart command"});
  std::string shown;
  for (const std::string& word : command) shown += (shown.empty() ? "" : " ") + word;
  // We ignore SIGPIPE; the command must get the default handling back.
  SpawnAttr spawn;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  // Nor may it inherit signals held back by the run.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> words = command;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], nullptr, &spawn.attr, argv.data(), environ);
  if (err != 0) {
    return tl::unexpected(Failure{"cannot start " + shown + ": " + describe_errno(err)});
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return tl::unexpected(Failure{"waiting for " + shown + " failed: " + describe_errno(errno)});
    }
  }
  return {};
}

}  // namespace kt
