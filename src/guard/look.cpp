// The guard's look: what a rollout asks of a host before anything else.

#include "guard/command.h"
#include "guard/expectations.h"
#include "guard/guard.h"
#include "guard/package.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "text/json_out.h"

namespace kt::guard {

using json_out::Object;

namespace {

// A station the operator accepted in place of the recorded one.
std::string accept_station(const StateFolder& state, const std::optional<std::string>& realm) {
  auto record = state.read_station();
  if (!realm || !record || !*record || (*record)->realm == *realm) return "kept";
  auto written = state.write_station(StationRecord{*realm, now_seconds()});
  return written ? "accepted" : "not accepted: " + written.error();
}

// The members of a settings file that are no secret, for a diff.
Object visible_settings(const std::optional<std::string>& text) {
  Object out;
  if (!text) return out;
  auto parsed = parse_settings(*text);
  if (!parsed) return out.add("unreadable", true);
  out.add("kta_uid", parsed->config.kta_uid).add("ip_intercom", parsed->config.ip_intercom);
  return out;
}

// The settings asked for against those in place, and what became of them.
struct SettingsOutcome {
  std::optional<std::string> error;  // those in place could not be read
  bool changed = false;
  bool open_to_others = false;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> withheld;                     // not written, and why
  std::optional<tl::expected<void, std::string>> written;  // none in check mode

  Object json() const {
    Object out;
    if (error) return out.add("error", *error);
    out.add("changed", changed);
    if (open_to_others) out.add("access", "not root's alone");
    if (!changed) return out;
    out.add("before", visible_settings(before)).add("after", visible_settings(after));
    if (withheld) {
      out.add("written", false).add("withheld", *withheld);
    } else if (written) {
      out.add("written", written->has_value());
      if (!*written) out.add("error", written->error());
    }
    return out;
  }
};

// Settings that a run would not use as the rollout meant (not a settings
// document, a preview that failed on them, a door station the inventory
// does not know) are not written: a later run by hand would fail on them or
// reach the wrong building.
SettingsOutcome settle_settings(const LookOptions& look,
                                const tl::expected<SettingsFile, std::string>& current,
                                const std::optional<std::string>& withhold) {
  SettingsOutcome outcome;
  if (!current) {
    outcome.error = current.error();
    return outcome;
  }
  // A file that others may read or replace is refused by every run: it is
  // written anew, root's alone, even where its content is right.
  outcome.open_to_others = current->bytes && !current->root_only;
  outcome.changed = current->bytes != look.settings || outcome.open_to_others;
  if (!outcome.changed) return outcome;
  outcome.before = current->bytes;
  outcome.after = look.settings;
  if (withhold) {
    outcome.withheld = withhold;
  } else if (!look.dry_run) {
    outcome.written = write_settings_file(look.settings_path, *look.settings);
  }
  return outcome;
}

// Settings that name another door station than the installed ones, on a
// building whose station is recorded: whose station it is must be found out
// (by a preview) before they are written, even by a look that was asked for
// no preview, or the next run by hand would reach the wrong building.
bool names_another_station(const Options& options, const StateFolder& state, const Settings& wanted,
                           const tl::expected<SettingsFile, std::string>& current) {
  if (options.accept_station) return false;
  auto record = state.read_station();
  if ((!record || !*record) && !options.expect.registered_realm) return false;
  if (!current || !current->bytes) return true;
  auto now = parse_settings(*current->bytes);
  return !now || now->config.ip_intercom != wanted.config.ip_intercom ||
         now->config.password_intercom != wanted.config.password_intercom;
}

struct LookSteps {
  BuildingNow building;
  std::optional<std::string> station_record;
  std::optional<preview::Preview> preview;
  std::optional<std::vector<std::string>> faults;  // where the preview's run passed
  std::optional<std::string> preview_error;
  std::optional<SettingsOutcome> settings;

  void add_to(Object& out) const {
    building.add_to(out);
    if (station_record) out.add("station_record", *station_record);
    if (preview) {
      // What the inventory knows of the building, judged before any run.
      Object judged = preview->json();
      if (faults) judged.add_json("expectation_faults", json_out::strings(*faults));
      out.add("preview", judged);
    }
    if (preview_error) out.add("preview_error", *preview_error);
    if (settings) out.add("settings", settings->json());
  }
};

// What a sync's look concluded, where that is final: the preview failed,
// the station is not the building's, or nothing is to change on a building
// that works. None where a run is due, which records its own.
std::optional<SyncRecord> sync_of(const LookSteps& steps) {
  SyncRecord sync{now_seconds(), false, "look", ""};
  if (!steps.preview) {
    sync.cause = "no run could be previewed: " + steps.preview_error.value_or("");
  } else if (!steps.preview->ran()) {
    sync.cause = tool_failure(steps.preview->status, steps.preview->failure);
  } else if (steps.faults && !steps.faults->empty()) {
    std::string faults;
    for (const std::string& f : *steps.faults) faults += (faults.empty() ? "" : "; ") + f;
    sync.cause = "the door station is not the building's: " + faults;
  } else {
    const bool stopped = steps.building.unfinished && steps.building.unfinished->stage == "running";
    if (steps.preview->would_change() || stopped || !steps.building.look.working())
      return std::nullopt;
    sync.passed = true;
  }
  return sync;
}

LookSteps look_steps(Host& host, const Options& options, const LookOptions& asked,
                     const HostLock& lock, const StateFolder& state) {
  LookSteps steps;
  steps.building = building_now(host, options, state);
  std::optional<std::string> withhold;
  // The settings asked for and those in place, each read once.
  bool station_moves = false;
  tl::expected<SettingsFile, std::string> current;
  if (asked.settings) {
    current = read_settings_file(asked.settings_path);
    if (auto parsed = parse_settings(*asked.settings); !parsed) {
      withhold = "they are not a settings document (" + parsed.error() + ")";
    } else {
      station_moves = names_another_station(options, state, *parsed, current);
    }
  }
  if (asked.preview || station_moves) {
    preview::Options p = preview_options(options, lock, steps.building.known_good);
    // The run it previews would use the settings about to be written.
    p.settings = asked.settings;
    p.settings_path = asked.settings_path;
    auto seen = host.preview(p);
    if (seen && seen->ran()) {
      steps.faults = building_faults(options.expect, options.accept_station, state, seen->lists,
                                     seen->realm, steps.building.known_good);
      if (!steps.faults->empty() && !withhold) withhold = "the door station is not the building's";
      // A replaced station accepted on purpose is the building's from now
      // on, whether a run follows or nothing is left to change.
      if (steps.faults->empty() &&
          (options.accept_station || options.expect.accepts(seen->realm)) && !asked.dry_run)
        steps.station_record = accept_station(state, seen->realm);
    } else if (seen && !withhold) {
      withhold = "a run on them would fail";
    } else if (!seen) {
      steps.preview_error = seen.error();
      if (!withhold) withhold = "no run on them could be previewed";
    }
    if (seen) steps.preview = std::move(*seen);
  }
  if (asked.settings) steps.settings = settle_settings(asked, current, withhold);
  // A sync's look: its verdict stands where no run is to follow.
  if (asked.preview && !asked.dry_run) {
    auto sync = sync_of(steps);
    if (sync) (void)state.write_sync(*sync);
    // A host that lost its record (re-imaged) has it back from the fleet's
    // register once a sync on the register's station passes.
    if (sync && sync->passed && !steps.building.station && options.expect.registered_realm &&
        steps.preview->realm == options.expect.registered_realm) {
      auto written = state.write_station(StationRecord{*steps.preview->realm, now_seconds()});
      steps.station_record = written ? "restored" : "not restored: " + written.error();
    }
  }
  return steps;
}

}  // namespace

Report look_over(Host& host, const Options& options, const LookOptions& asked) {
  const PackageLook package =
      compare_package(host, options.state,
                      RolledOut{asked.package_version, asked.package_sha256, asked.package_file});
  // A sync leaves its verdict (and a re-imaged host's record) in the
  // guard's folder, making it as a run would; any other look makes nothing.
  const bool sync = asked.preview && !asked.dry_run;
  const Locked<LookSteps> done = locked(
      options,
      [&](const HostLock& lock, const StateFolder& state) {
        return look_steps(host, options, asked, lock, state);
      },
      sync ? StateFolder::Missing::make : StateFolder::Missing::absent);
  // Another rollout or a run by hand is at work: how the building is, as
  // far as can be seen without the lock, for the rollout to report.
  std::optional<BuildingNow> meanwhile;
  if (done.busy()) {
    if (auto state = StateFolder::open(options.state, StateFolder::Missing::absent))
      meanwhile = building_now(host, options, *state);
  }
  Object out;
  out.add("command", "look").add("package", package.json());
  done.add_lock(out);
  if (meanwhile) meanwhile->add_to(out);
  if (done.value) done.value->add_to(out);
  return Report{out.text(), done.value.has_value()};
}

}  // namespace kt::guard
