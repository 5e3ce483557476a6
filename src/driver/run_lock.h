#pragma once

// One run at a time per host. Two runs at once (the fleet's and an admin's)
// would each install files, remove each other's local file and restart
// Asterisk on whichever files came last, while both could say "Done!".

#include <filesystem>
#include <tl/expected.hpp>

#include "base/failure.h"
#include "base/fd.h"

namespace kt {

// Outside the working directory and /etc/asterisk, which other accounts may
// share, and gone at the next boot with whatever run held it.
inline constexpr const char* kRunLockPath = "/run/lock/kt-dahua-set.lock";

// Held for as long as it lives (the kernel lets it go with the process,
// however it ends).
class RunLock {
 public:
  explicit RunLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// Takes the lock without waiting: a run in progress, or a lock file that
// someone else could hold, is a fatal stop.
tl::expected<RunLock, Stop> take_run_lock(const std::filesystem::path& path = kRunLockPath);

}  // namespace kt
