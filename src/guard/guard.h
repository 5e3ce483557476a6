#pragma once

// kt-dahua-set-guard's commands: what a fleet does on a PBX host around a
// run of kt-dahua-set, each with the tool's own file rules, each giving a
// report in JSON for the fleet to judge. All but `status` work under the
// host's lock, the one the tool and the preview take: they wait for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "asterisk/files.h"
#include "base/console_output.h"
#include "base/host_lock.h"
#include "guard/checks.h"
#include "guard/expectations.h"
#include "guard/host.h"
#include "guard/state.h"
#include "preview/preview.h"
#include "settings/settings.h"

namespace kt::guard {

enum class SetChoice { known_good, before };

struct Options {
  std::filesystem::path state = kStateDir;
  std::filesystem::path lock_dir = kHostLockDir;
  std::filesystem::path asterisk_dir = kAsteriskDir;
  std::filesystem::path tool = tool::kPath;
  std::string id;  // the rollout's name for the run
  // What a run that leaves the building not working gets back; the files
  // from before the run where there is no known-good set yet.
  SetChoice put_back_from = SetChoice::known_good;
  bool mend_first = false;  // put the known-good set back before the run
  // Run even where, after waiting for the lock, nothing is left to change.
  bool force = false;
  // A door station other than the recorded one is the building's from now on.
  bool accept_station = false;
  // put-back: replace whatever another account planted at the three names.
  bool replace_planted = false;
  Expectations expect;
  std::chrono::seconds run_timeout{900};
  std::chrono::seconds lock_wait{60};
  std::chrono::seconds restart_limit{120};
  Limits limits;
};

// The guard's exit statuses.
inline constexpr int kExitDid = 0;       // the command did its work; the report says how it went
inline constexpr int kExitCouldNot = 1;  // it could not (the lock, the folder, no set to put back)
inline constexpr int kExitUsage = 2;

struct Report {
  std::string json;
  bool ok = false;  // the command did what it was asked; the report says how it went
};

// Looks: the mark of an unfinished run, the last run's report, whether there
// is a known-good set, whether the host's lock is held, and the building
// now. Changes nothing and takes no lock, so it can look at a host whose
// rollout is under way.
Report status(Host& host, const Options& options);

// What a rollout asks of a host before anything else, in one call: the
// package it has against the one rolled out, the settings (written when
// they differ, unless dry), the status, and a preview of a run.
struct LookOptions {
  std::optional<std::string> package_version;  // the rolled-out package's
  std::optional<std::string> package_sha256;
  std::string package_file;             // its name in the guard's folder, where it is kept
  std::optional<std::string> settings;  // what the settings file is to hold
  std::filesystem::path settings_path = kSettingsPath;
  bool preview = false;
  bool dry_run = false;  // write nothing (check mode)
};
Report look_over(Host& host, const Options& options, const LookOptions& asked);

// Keeps the files, runs the tool, checks the building, and puts a set back
// when the building does not work after the run; records the known-good set
// when it does.
Report run(Host& host, const Options& options);

// Puts the known-good set back, restarts Asterisk on it and checks.
Report put_back(Host& host, const Options& options);

// The rollout has seen the run's end: its mark goes.
Report acknowledge(const Options& options);

}  // namespace kt::guard
