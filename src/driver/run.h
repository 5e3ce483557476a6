#pragma once

// The run from start to end, and the one place where failures become exit
// statuses: 0 for a complete run, 1 for a returned failure, 101 for a fatal
// stop.

#include <filesystem>
#include <string>
#include <vector>

#include "asterisk/install.h"
#include "base/console.h"
#include "driver/restart.h"
#include "driver/run_lock.h"
#include "settings/settings.h"
#include "station/queries.h"

namespace kt {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitFatal = 101;

// What a run reads, writes and runs; the shipped tool uses the defaults.
struct RunEnvironment {
  std::filesystem::path settings = kSettingsPath;
  std::filesystem::path lock_dir = kHostLockDir;
  PbxPaths pbx;
  std::vector<std::string> restart = kRestartCommand;
  ClientOptions client;
};

// Does the whole job once and gives the exit status.
int run(const RunEnvironment& env, Console& out, Console& err);

}  // namespace kt
