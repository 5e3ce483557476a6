#include "driver/restart.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

// Where to look for `program`, as execvp looks, but for the entries of
// PATH that are empty or relative: they name whatever folder the run was
// started in, which may be one that another account can write.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string list = path != nullptr ? path : "/bin:/usr/bin";  // execvp's default
  std::vector<std::string> found;
  for (size_t at = 0; at <= list.size();) {
    size_t colon = list.find(':', at);
    if (colon == std::string::npos) colon = list.size();
    const std::string entry = list.substr(at, colon - at);
    if (entry.starts_with('/'))
      found.push_back(entry + (entry.ends_with('/') ? "" : "/") + program);
    at = colon + 1;
  }
  return found;
}

// posix_spawnp over `candidates`: the first that starts; a missing or
// unfit entry is passed over, as execvp does, any other error ends the look.
int spawn_first(pid_t& pid, const std::vector<std::string>& paths, const posix_spawnattr_t& attr,
                char* const argv[]) {
  int err = ENOENT;
  bool denied = false;
  for (const std::string& path : paths) {
    err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    if (err == 0) return 0;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      return err;
    }
  }
  return denied ? EACCES : err;
}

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
  int err = spawn_first(pid, candidates(command.front()), spawn.attr, argv.data());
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
