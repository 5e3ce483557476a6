#include "guard/guard.h"

#include <ctime>
#include <type_traits>

#include "asterisk/file_set.h"
#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "guard/expectations.h"
#include "guard/package.h"
#include "preview/preview.h"
#include "preview/tool_output.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "text/json_out.h"

namespace kt::guard {
namespace {

using json_out::Object;

// Bounded however large the installed file was made: the count beyond
// stands for the sections left out.
ApartmentSections sections_of(const FileSet& set) {
  auto wizard = set.files.find(kWizardFile);
  if (wizard == set.files.end() || !wizard->second) return {};
  return apartment_sections(*wizard->second);
}

std::string set_name(SetChoice choice) {
  return std::string(choice == SetChoice::known_good ? kKnownGoodSet : kBeforeSet);
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

Object mark_json(const RunMark& mark) {
  Object out;
  out.add("id", mark.id).add("started", mark.started).add("stage", mark.stage);
  if (!mark.outcome.empty()) out.add("outcome", mark.outcome);
  return out;
}

Object put_back_mark_json(const PutBackMark& mark) {
  Object out;
  out.add("id", mark.id).add("started", mark.started).add("from", mark.from);
  return out;
}

// A set put back and the building's look on it.
struct PutBack {
  std::string from;
  std::vector<std::string> mark_errors;  // the mark could not be written or removed
  bool done = false;                     // the whole set is the installed files
  std::optional<std::string> error;      // why not
  bool restarted = false;
  std::optional<std::string> restart_failure;
  BuildingLook look;

  bool working() const { return done && look.working(); }
  Object json() const {
    Object out;
    out.add("from", from);
    for (const std::string& e : mark_errors) out.add("mark_error", e);
    out.add("done", done);
    if (error) {
      out.add("error", *error);
    } else {
      out.add("restarted", restarted);
    }
    if (restart_failure) out.add("restart", *restart_failure);
    out.add("look", look.json());
    return out;
  }
};

// Puts `set` back, restarts Asterisk on it and looks until it works. Its
// mark stays from before the first file is replaced until the last one is:
// a put-back cut short leaves files of two sets.
PutBack put_back_and_check(Host& host, const Options& options, const StateFolder& state,
                           const FileSet& set, const std::string& name) {
  PutBack put;
  put.from = name;
  // Files that are those already, under an Asterisk that is up: nothing to
  // put back and no call to drop, only the checks.
  auto installed = read_installed_set(options.asterisk_dir);
  if (installed && *installed == set && look(host, sections_of(set)).up()) {
    if (auto unmarked = state.remove_put_back_mark(); !unmarked)
      put.mark_errors.push_back(unmarked.error());
    put.done = true;
    put.look = wait_until_working(host, sections_of(set), options.limits);
    return put;
  }
  // Without its mark the put-back still goes on: the building needs it more.
  if (auto marked = state.write_put_back_mark(PutBackMark{options.id, now_seconds(), name});
      !marked)
    put.mark_errors.push_back(marked.error());
  if (auto done = put_back_set(options.asterisk_dir, set); !done) {
    // Some files may be in place already: the mark stays.
    put.error = done.error().description;
    put.look = look(host, sections_of(set));
    return put;
  }
  if (auto unmarked = state.remove_put_back_mark(); !unmarked)
    put.mark_errors.push_back(unmarked.error());
  put.done = true;
  put.restarted = true;
  put.restart_failure = restart_asterisk(host, options.restart_limit);
  put.look = wait_until_working(host, sections_of(set), options.limits);
  return put;
}

// A preview of a run as the guard would start it, under the lock it holds.
preview::Options preview_options(const Options& options, const HostLock& lock) {
  preview::Options p;
  p.tool = options.tool;
  p.asterisk_dir = options.asterisk_dir;
  p.timeout = options.run_timeout;
  p.lock_fd = lock.fd();
  return p;
}

// How a command that needs the host's lock went: the lock, and what the
// command found and did under it.
template <typename Value>
struct Locked {
  std::string lock;                  // "taken", "busy" or "unusable"
  std::optional<std::string> error;  // neither the lock nor the state folder was had
  std::optional<Value> value;

  void add_lock(Object& out) const {
    out.add("lock", lock);
    if (error) out.add("error", *error);
  }
  bool busy() const { return lock == "busy"; }
};

// Every command that reads or changes the building runs in here: under the
// host's lock, which a run of the tool, another guard and the preview take
// too, with the state folder open. None can forget the lock.
// A command that only reads (look) opens a missing state folder as empty.
template <typename Body>
auto locked(const Options& options, Body body,
            StateFolder::Missing missing = StateFolder::Missing::make)
    -> Locked<std::invoke_result_t<Body, const HostLock&, const StateFolder&>> {
  Locked<std::invoke_result_t<Body, const HostLock&, const StateFolder&>> done;
  auto lock = take_host_lock(options.lock_wait, options.lock_dir);
  if (!lock) {
    const LockFailure& failed = lock.error();
    done.lock = failed.held ? "busy" : "unusable";
    done.error = failed.held
                     ? "this host is busy: " + failed.cause + ", and it was not let go within " +
                           std::to_string(options.lock_wait.count()) + " s"
                     : "cannot take the host's lock: " + failed.cause;
    return done;
  }
  done.lock = "taken";
  auto state = StateFolder::open(options.state, missing);
  if (!state) {
    done.error = state.error();
    return done;
  }
  done.value = body(*lock, *state);
  return done;
}

// A station the operator accepted in place of the recorded one.
std::string accept_station(const StateFolder& state, const std::optional<std::string>& realm) {
  auto record = state.read_station();
  if (!realm || !record || !*record || (*record)->realm == *realm) return "kept";
  auto written = state.write_station(StationRecord{*realm, now_seconds()});
  return written ? "accepted" : "not accepted: " + written.error();
}

// After a run that passed: the station it reached is the building's.
std::string record_station(const StateFolder& state, const std::optional<std::string>& realm) {
  if (!realm) return "none shown";
  auto record = state.read_station();
  if (record && *record && (*record)->realm == *realm) return "kept";
  auto written = state.write_station(StationRecord{*realm, now_seconds()});
  return written ? "recorded" : "not recorded: " + written.error();
}

// How the building is: the state folder's mark, known-good set and
// recorded station, and Asterisk on the installed files.
struct BuildingNow {
  std::optional<RunMark> unfinished;
  bool known_good = false;
  std::optional<StationRecord> station;
  std::optional<std::string> installed_error;
  BuildingLook look;

  void add_to(Object& out) const {
    if (unfinished) out.add("unfinished", mark_json(*unfinished));
    out.add("known_good", known_good);
    if (station) {
      Object record;
      record.add("realm", station->realm).add("recorded", station->recorded);
      out.add("station", record);
    }
    if (installed_error) out.add("installed_error", *installed_error);
    out.add("look", look.json());
  }
};

BuildingNow building_now(Host& host, const Options& options, const StateFolder& state) {
  BuildingNow now;
  if (auto mark = state.read_mark(); mark && *mark) now.unfinished = **mark;
  auto known_good = state.read_set(kKnownGoodSet);
  now.known_good = known_good && *known_good;
  if (auto station = state.read_station(); station && *station) now.station = **station;
  ApartmentSections sections;
  if (auto installed = read_installed_set(options.asterisk_dir); installed) {
    sections = sections_of(*installed);
  } else {
    now.installed_error = installed.error().description;
  }
  now.look = look(host, sections);
  return now;
}

}  // namespace

Report status(Host& host, const Options& options) {
  Object out;
  out.add("command", "status");
  out.add("lock", host_lock_held(options.lock_dir) ? "held" : "free");
  // Looking makes nothing: a missing folder is a host with no run yet.
  auto state = StateFolder::open(options.state, StateFolder::Missing::absent);
  if (!state) {
    out.add("error", state.error());
    return Report{out.text(), false};
  }
  building_now(host, options, *state).add_to(out);
  if (auto pending = state->read_put_back_mark(); pending && *pending)
    out.add("unfinished_put_back", put_back_mark_json(**pending));
  if (auto report = state->read_report(); report && *report) out.add_json("last_run", **report);
  return Report{out.text(), true};
}

namespace {

// What the tool did and printed.
struct ToolRun {
  ToolOutcome outcome;
  preview::ToolLists lists;
  std::optional<std::string> realm;

  bool done() const { return outcome.status && *outcome.status == 0; }
  Object json() const {
    Object out;
    if (outcome.status) {
      out.add("status", static_cast<int64_t>(*outcome.status));
    } else {
      out.add_null("status").add("failure", outcome.failure);
    }
    out.add("stderr", outcome.err);
    if (lists.virtual_rooms) out.add_json("virtual", json_out::numbers(*lists.virtual_rooms));
    if (lists.real_rooms) out.add_json("real", json_out::numbers(*lists.real_rooms));
    if (realm) out.add("realm", *realm);
    return out;
  }
};

ToolRun run_tool(Host& host, const Options& options, int workdir, const HostLock& lock) {
  ToolRun run{host.tool(options.tool, workdir, options.run_timeout, lock.fd()), {}, {}};
  run.lists = preview::printed_lists(run.outcome.out);
  run.realm = preview::station_realm(run.outcome.out);
  return run;
}

// A run's steps, in the order its report tells them. Where `ran` is false,
// `reason` says why; an `error` ends it before (the guard could not work).
struct RunSteps {
  std::optional<RunMark> unfinished;
  std::optional<std::string> error;
  std::optional<PutBackMark> unfinished_put_back;
  std::optional<PutBack> put_back_redone;
  std::optional<PutBack> mended;
  bool ran = false;
  bool nothing_left = false;
  std::optional<std::string> reason;
  std::optional<ToolRun> tool;
  bool changed = false;
  std::optional<std::string> after_error;
  std::vector<std::string> faults;
  std::optional<BuildingLook> look;
  std::optional<std::string> known_good_record;
  std::optional<std::string> station_record;
  std::optional<PutBack> put_back;
  bool passed = false;
  std::optional<std::string> report;  // the report as kept in the state folder

  RunSteps& stop(std::string why) {
    reason = std::move(why);
    return *this;
  }
  void add_to(Object& out) const {
    if (unfinished) out.add("unfinished", mark_json(*unfinished));
    if (error) {
      out.add("error", *error);
      return;
    }
    if (unfinished_put_back)
      out.add("unfinished_put_back", put_back_mark_json(*unfinished_put_back));
    if (put_back_redone) out.add("put_back_redone", put_back_redone->json());
    if (mended) out.add("mended", mended->json());
    out.add("ran", ran);
    if (nothing_left) out.add("nothing_left", true);
    if (reason) out.add("reason", *reason);
    if (tool) {
      out.add("tool", tool->json()).add("changed", changed);
      if (after_error) out.add("after_error", *after_error);
      out.add_json("expectation_faults", json_out::strings(faults));
    }
    if (look) out.add("look", look->json());
    if (known_good_record) out.add("known_good_record", *known_good_record);
    if (station_record) out.add("station_record", *station_record);
    if (put_back) out.add("put_back", put_back->json());
    if (tool) out.add("passed", passed);
  }
};

Object run_report(const Options& options, const Locked<RunSteps>& done) {
  Object out;
  out.add("command", "run").add("id", options.id);
  done.add_lock(out);
  if (done.value) done.value->add_to(out);
  return out;
}

// Whoever held the lock may have done what the rollout previewed: a run
// now would only restart Asterisk for nothing. The building, if so.
std::optional<BuildingLook> left_up_to_date(Host& host, const Options& options,
                                            const HostLock& lock) {
  auto seen = host.preview(preview_options(options, lock));
  if (!seen || !seen->ran() || seen->would_change()) return std::nullopt;
  ApartmentSections sections;
  if (auto installed = read_installed_set(options.asterisk_dir)) sections = sections_of(*installed);
  BuildingLook now = look(host, sections);
  if (!now.working()) return std::nullopt;
  return now;
}

// After the tool: the known-good set and the station recorded where the
// building passed, else a set put back where the run changed something or
// left Asterisk down. How the run ended, for its mark.
std::string settle(Host& host, const Options& options, const StateFolder& state,
                   const std::optional<FileSet>& known_good, const FileSet& before,
                   const tl::expected<FileSet, Failure>& after, RunSteps& steps) {
  if (steps.passed) {
    auto recorded = state.write_set(kKnownGoodSet, *after);
    steps.known_good_record = recorded ? "updated" : "not recorded: " + recorded.error();
    steps.station_record = record_station(state, steps.tool->realm);
    return "done";
  }
  // What the run changed goes back, unless nothing did and Asterisk is as it was.
  if (!steps.changed && steps.look->up()) return "failed; nothing changed";
  const bool good = options.put_back_from == SetChoice::known_good && known_good;
  steps.put_back = put_back_and_check(host, options, state, good ? *known_good : before,
                                      set_name(good ? SetChoice::known_good : SetChoice::before));
  return !steps.put_back->done       ? "failed; put back cut short"
         : steps.put_back->working() ? "failed; put back, working"
                                     : "failed; put back, not working";
}

RunSteps run_steps(Host& host, const Options& options, const HostLock& lock,
                   const StateFolder& state, bool waited) {
  RunSteps steps;
  if (auto mark = state.read_mark(); mark && *mark) steps.unfinished = **mark;
  auto known_good = state.read_set(kKnownGoodSet);
  if (!known_good) {
    steps.error = known_good.error();
    return steps;
  }
  auto pending = state.read_put_back_mark();
  if (!pending) {
    steps.error = pending.error();
    return steps;
  }

  // A put-back cut short left files of two sets: that set goes in first.
  std::optional<bool> known_good_working;
  if (*pending) {
    steps.unfinished_put_back = **pending;
    const std::string from((*pending)->from == kBeforeSet ? kBeforeSet : kKnownGoodSet);
    auto set = state.read_set(from);
    if (!set || !*set) {
      return steps.stop("a put-back of the " + from + " set was cut short, and that set " +
                        (set ? std::string("is gone") : "cannot be read: " + set.error()));
    }
    steps.put_back_redone = put_back_and_check(host, options, state, **set, from);
    if (!steps.put_back_redone->done)
      return steps.stop("a put-back of the " + from + " set was cut short and cannot be finished");
    if (from == kKnownGoodSet) known_good_working = steps.put_back_redone->working();
  }

  if (waited && !options.force) {
    if ((steps.look = left_up_to_date(host, options, lock))) {
      steps.nothing_left = true;
      return steps.stop(
          "another holder of the host's lock brought the building up to date meanwhile");
    }
  }

  if (options.mend_first && *known_good) {
    if (!known_good_working) {
      steps.mended =
          put_back_and_check(host, options, state, **known_good, set_name(SetChoice::known_good));
      known_good_working = steps.mended->working();
    }
    if (!*known_good_working)
      return steps.stop("the building does not work on its known-good files");
  }

  auto before = read_installed_set(options.asterisk_dir);
  if (!before) return steps.stop(before.error().description);
  if (auto kept = state.write_set(kBeforeSet, *before); !kept)
    return steps.stop("the files could not be kept: " + kept.error());
  RunMark mark{options.id, now_seconds(), "running", ""};
  if (auto marked = state.write_mark(mark); !marked) return steps.stop(marked.error());
  auto workdir = state.run_dir();
  if (!workdir) return steps.stop(workdir.error());
  steps.ran = true;

  steps.tool = run_tool(host, options, workdir->get(), lock);
  auto after = read_installed_set(options.asterisk_dir);
  steps.changed = !after || *after != *before;
  if (!after) steps.after_error = after.error().description;
  steps.faults = building_faults(options.expect, options.accept_station, state, steps.tool->lists,
                                 steps.tool->realm);
  const ApartmentSections sections = sections_of(after ? *after : *before);
  steps.look = steps.tool->done() ? wait_until_working(host, sections, options.limits)
                                  : look(host, sections);
  steps.passed =
      steps.tool->done() && steps.look->working() && steps.faults.empty() && after.has_value();
  mark.outcome = settle(host, options, state, *known_good, *before, after, steps);

  mark.stage = "ended";
  (void)state.write_mark(mark);
  steps.report = run_report(options, Locked<RunSteps>{"taken", std::nullopt, steps}).text();
  (void)state.write_report(*steps.report);
  return steps;
}

}  // namespace

Report run(Host& host, const Options& options) {
  const bool waited = host_lock_held(options.lock_dir);
  const Locked<RunSteps> done =
      locked(options, [&](const HostLock& lock, const StateFolder& state) {
        return run_steps(host, options, lock, state, waited);
      });
  if (done.value && done.value->report) return Report{*done.value->report, true};
  return Report{run_report(options, done).text(), done.value && !done.value->error};
}

namespace {

struct PutBackSteps {
  std::optional<PutBackMark> unfinished_put_back;
  std::optional<std::vector<Cleared>> cleared;
  std::optional<std::string> error;
  std::optional<PutBack> put_back;

  void add_to(Object& out) const {
    if (unfinished_put_back)
      out.add("unfinished_put_back", put_back_mark_json(*unfinished_put_back));
    if (cleared) {
      // Each name and what stood there, as one object.
      Object list;
      for (const Cleared& c : *cleared) list.add(c.name, c.found);
      out.add("cleared", list);
    }
    if (error) out.add("error", *error);
    if (put_back) out.add("put_back", put_back->json()).add("working", put_back->working());
  }
};

PutBackSteps put_back_steps(Host& host, const Options& options, const StateFolder& state) {
  PutBackSteps steps;
  auto pending = state.read_put_back_mark();
  if (!pending) {
    steps.error = pending.error();
    return steps;
  }
  if (*pending) steps.unfinished_put_back = **pending;
  // The known-good set; before there is one, the set a put-back cut short
  // was putting back, done again.
  std::string from(kKnownGoodSet);
  auto set = state.read_set(from);
  if (set && !*set && *pending && (*pending)->from == kBeforeSet) {
    from = kBeforeSet;
    set = state.read_set(from);
  }
  if (!set || !*set) {
    steps.error =
        set ? "there is no known-good set yet: no run has passed its checks" : set.error();
    return steps;
  }
  if (options.replace_planted) {
    // Asked for by name: whatever stands where the files go is shown,
    // then taken away, never followed.
    auto cleared = clear_planted_names(options.asterisk_dir);
    if (!cleared) {
      steps.error = cleared.error().description;
      return steps;
    }
    steps.cleared = std::move(*cleared);
  }
  steps.put_back = put_back_and_check(host, options, state, **set, from);
  return steps;
}

}  // namespace

Report put_back(Host& host, const Options& options) {
  const Locked<PutBackSteps> done = locked(options, [&](const HostLock&, const StateFolder& state) {
    return put_back_steps(host, options, state);
  });
  Object out;
  out.add("command", "put-back");
  done.add_lock(out);
  if (done.value) done.value->add_to(out);
  return Report{out.text(), done.value && !done.value->error};
}

Report acknowledge(const Options& options) {
  const Locked<bool> done = locked(options, [&](const HostLock&, const StateFolder& state) {
    auto mark = state.read_mark();
    const bool ours = mark && *mark && (*mark)->id == options.id;
    if (ours) (void)state.remove_mark();
    return ours;
  });
  Object out;
  out.add("command", "ack").add("id", options.id);
  done.add_lock(out);
  if (done.value) out.add("acknowledged", *done.value);
  return Report{out.text(), done.value.value_or(false)};
}

namespace {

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
  if (!record || !*record) return false;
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
    preview::Options p = preview_options(options, lock);
    // The run it previews would use the settings about to be written.
    p.settings = asked.settings;
    p.settings_path = asked.settings_path;
    auto seen = host.preview(p);
    if (seen && seen->ran()) {
      steps.faults =
          building_faults(options.expect, options.accept_station, state, seen->lists, seen->realm);
      if (!steps.faults->empty() && !withhold) withhold = "the door station is not the building's";
      // A replaced station accepted on purpose is the building's from now
      // on, whether a run follows or nothing is left to change.
      if (steps.faults->empty() && options.accept_station && !asked.dry_run)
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
  return steps;
}

}  // namespace

Report look_over(Host& host, const Options& options, const LookOptions& asked) {
  const PackageLook package =
      compare_package(host, options.state,
                      RolledOut{asked.package_version, asked.package_sha256, asked.package_file});
  const Locked<LookSteps> done = locked(
      options,
      [&](const HostLock& lock, const StateFolder& state) {
        return look_steps(host, options, asked, lock, state);
      },
      StateFolder::Missing::absent);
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
