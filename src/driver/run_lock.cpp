/*
 * Asks for the host lock with a zero wait and words a refusal by its reason: held by another run,
 * or not obtainable at all.
 */
#include "driver/run_lock.h"

namespace kt {

tl::expected<HostLock, Stop> take_run_lock(const std::filesystem::path& dir) {
  auto lock = take_host_lock(std::chrono::milliseconds(0), dir);
  if (lock) return std::move(*lock);
  if (lock.error().held) {
    return tl::unexpected(
        Stop{"another run is in progress", lock.error().cause + "; start again once it has ended"});
  }
  return tl::unexpected(Stop{"cannot take the run lock", lock.error().cause});
}

}  // namespace kt
