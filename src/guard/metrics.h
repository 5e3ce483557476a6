#pragma once

// `metrics`: the building as `status` sees it, in Prometheus's text
// exposition format, for node_exporter's textfile collector. It takes no
// lock and changes nothing but its own file, so a timer can run it every
// minute, a rollout under way or not.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guard/checks.h"
#include "guard/guard.h"
#include "guard/host.h"

namespace kt::guard {

// Where Debian's prometheus-node-exporter reads textfiles from.
inline constexpr const char* kTextfileDir = "/var/lib/prometheus/node-exporter";
inline constexpr const char* kMetricsFile = "kt_dahua_set.prom";

// What one look found.
struct Health {
  BuildingLook look;        // held to the known-good set
  bool state_read = false;  // the state folder could be opened (a missing one is empty)
  std::optional<ApartmentSections> known_good;
  std::optional<int64_t> last_run_end;  // seconds since the epoch
  bool last_run_passed = false;
  // The last sync's verdict; a host that last synced under a release that
  // kept none has its last run's.
  std::optional<int64_t> last_sync;
  bool last_sync_passed = false;
  bool run_unfinished = false;
  bool put_back_unfinished = false;
  std::optional<int64_t> known_good_recorded;
  bool station_recorded = false;
  int64_t looked = 0;
};

// One look at the building, at `now` (seconds since the epoch).
Health look_at_health(Host& host, const Options& options, int64_t now);

// The exposition: one HELP, one TYPE and the samples of each metric.
std::string exposition(const Health& health);

// Looks and replaces DIR/kt_dahua_set.prom whole (mode 0644). DIR's parent
// is reached through folders no other account can change; DIR itself,
// which its parent's owner could swap, is never followed as a link.
Report metrics(Host& host, const Options& options, const std::filesystem::path& textfile_dir,
               int64_t now);

// Takes `--textfile-dir DIR` out of the command's arguments; none when it
// lacks its value.
std::optional<std::filesystem::path> take_textfile_dir(std::vector<std::string>& args);

}  // namespace kt::guard
