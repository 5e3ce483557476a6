#pragma once

// The host's one lock. A run of kt-dahua-set, every command of
// kt-dahua-set-guard that reads or changes the building and
// kt-dahua-set-preview hold it, so that none of them changes the files while
// another is between its steps. It lives in a folder only root can make
// names in: in a folder everyone may write (/run/lock), any account could
// take the name first and hold every run off.

#include <chrono>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "base/fd.h"

namespace kt {

// Gone at the next boot with whatever held it.
inline constexpr const char* kHostLockDir = "/run/kt-dahua-set";
inline constexpr const char* kHostLockName = "lock";
// How a holder hands the lock to a program it starts (the guard and the
// preview to the tool): the descriptor's number. A descriptor is only
// believed when it is the lock file itself and holds the lock already.
inline constexpr const char* kHostLockFdVariable = "KT_DAHUA_SET_LOCK_FD";

// Held for as long as it lives; the kernel lets it go with the process,
// however it ends.
class HostLock {
 public:
  explicit HostLock(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

struct LockFailure {
  bool held = false;  // someone holds it; otherwise the lock cannot be used
  std::string cause;  // names the path
};

// Takes the lock, waiting at most `wait` for its holder to let it go; a
// lock handed to us through kHostLockFdVariable is ours at once. The folder
// is made root's 0700 if missing; a folder or file that another account
// could have made or could open is refused.
tl::expected<HostLock, LockFailure> take_host_lock(std::chrono::milliseconds wait,
                                                   const std::filesystem::path& dir = kHostLockDir);

// Whether a process holds the lock now, seen without taking it (a look
// that took it, however briefly, could turn a run away).
bool host_lock_held(const std::filesystem::path& dir = kHostLockDir);

}  // namespace kt
