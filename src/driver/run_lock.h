#pragma once

// One run at a time per host. Two runs at once (the fleet's and an admin's)
// would each install files, remove each other's local file and restart
// Asterisk on whichever files came last, while both could say "Done!".

#include <filesystem>
#include <tl/expected.hpp>

#include "base/failure.h"
#include "base/host_lock.h"

namespace kt {

// Takes the host's lock without waiting, or the one the program that
// started us holds and handed on: a run in progress, or a lock that someone
// else could hold, is a fatal stop.
tl::expected<HostLock, Stop> take_run_lock(const std::filesystem::path& dir = kHostLockDir);

}  // namespace kt
