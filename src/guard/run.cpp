// The guard's run: the tool between a kept copy of the files and the building's checks.

#include "base/console_output.h"
#include "guard/command.h"
#include "guard/expectations.h"
#include "guard/guard.h"
#include "station/digest.h"
#include "text/json_out.h"

namespace kt::guard {

using json_out::Object;

namespace {

// After a run that passed: the station it reached is the building's. A
// host that lost its record (re-imaged) has it back from the fleet's
// register, which the run was held to.
std::string record_station(const StateFolder& state, const std::optional<std::string>& realm,
                           const Expectations& expect) {
  if (!realm) return "none shown";
  auto record = state.read_station();
  if (record && *record && (*record)->realm == *realm) return "kept";
  auto written = state.write_station(StationRecord{*realm, now_seconds()});
  if (!written) return "not recorded: " + written.error();
  return record && !*record && expect.registered_realm == realm ? "restored" : "recorded";
}

// What the tool did and printed.
struct ToolRun {
  ToolOutcome outcome;
  tool::Lists lists;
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
  run.lists = tool::printed_lists(run.outcome.out);
  run.realm = digest::printed_realm(run.outcome.out);
  return run;
}

// After the tool: what was recorded or put back, and how the run ended.
struct Settled {
  std::optional<std::string> known_good_record;
  std::optional<std::string> station_record;
  std::optional<PutBack> put_back;
  std::string outcome;  // for the run's mark
};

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
  Settled settled;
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
    if (settled.known_good_record) out.add("known_good_record", *settled.known_good_record);
    if (settled.station_record) out.add("station_record", *settled.station_record);
    if (settled.put_back) out.add("put_back", settled.put_back->json());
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
                                            const HostLock& lock, const StateFolder& state) {
  const auto known_good = known_good_sections(state);
  auto seen = host.preview(preview_options(options, lock, known_good));
  if (!seen || !seen->ran() || seen->would_change()) return std::nullopt;
  BuildingLook now = look(host, installed_now(options, known_good));
  // A building that does not work is never "nothing left".
  if (!now.working()) return std::nullopt;
  return now;
}

// How many apartments the tool printed: what the files it wrote must hold.
std::optional<size_t> printed_apartments(const tool::Lists& lists) {
  if (!lists.virtual_rooms || !lists.real_rooms) return std::nullopt;
  return lists.virtual_rooms->size() + lists.real_rooms->size();
}

// After the tool: the known-good set and the station recorded where the
// building passed, else a set put back where the run changed something or
// left Asterisk down.
Settled settle(Host& host, const Options& options, const StateFolder& state,
               const std::optional<FileSet>& known_good, const FileSet& before,
               const tl::expected<FileSet, Failure>& after, const RunSteps& steps) {
  Settled settled;
  if (steps.passed) {
    auto recorded = state.write_set(kKnownGoodSet, *after);
    settled.known_good_record = recorded ? "updated" : "not recorded: " + recorded.error();
    settled.station_record = record_station(state, steps.tool->realm, options.expect);
    settled.outcome = "done";
    return settled;
  }
  // What the run changed goes back, unless nothing did and Asterisk is as it was.
  if (!steps.changed && steps.look->up()) {
    settled.outcome = "failed; nothing changed";
    return settled;
  }
  const bool good = options.put_back_from == SetChoice::known_good && known_good;
  const PutBack& put = settled.put_back.emplace(
      put_back_and_check(host, options, state, good ? *known_good : before,
                         set_name(good ? SetChoice::known_good : SetChoice::before)));
  settled.outcome = !put.done       ? "failed; put back cut short"
                    : put.working() ? "failed; put back, working"
                                    : "failed; put back, not working";
  return settled;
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
    if ((steps.look = left_up_to_date(host, options, lock, state))) {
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
  const std::optional<ApartmentSections> had =
      *known_good ? std::optional(sections_of(**known_good)) : std::nullopt;
  steps.faults = building_faults(options.expect, options.accept_station, state, steps.tool->lists,
                                 steps.tool->realm, had);
  // The files the tool wrote hold the apartments it printed; where it
  // printed none, the building is held to what it had.
  const auto printed = printed_apartments(steps.tool->lists);
  Installed installed;
  if (printed) {
    installed.expected = printed;
  } else if (had) {
    installed.expected = had->count();
  }
  if (after) {
    installed.sections =
        sections_of(*after, installed.expected.value_or(kSectionsOfAnUnknownBuilding));
  } else {
    installed.unreadable = after.error().description;
  }
  steps.look = steps.tool->done() ? wait_until_working(host, installed, options.limits)
                                  : look(host, installed);
  steps.passed =
      steps.tool->done() && steps.look->working() && steps.faults.empty() && after.has_value();
  steps.settled = settle(host, options, state, *known_good, *before, after, steps);
  mark.outcome = steps.settled.outcome;

  mark.stage = "ended";
  (void)state.write_mark(mark);
  steps.report = run_report(options, Locked<RunSteps>{"taken", std::nullopt, steps}).text();
  (void)state.write_report(*steps.report);
  return steps;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : std::string(between)) + part;
  return out;
}

// What the run concluded of the building, as the sync's verdict.
SyncRecord sync_of(const RunSteps& steps) {
  SyncRecord sync{now_seconds(), false, "run", ""};
  if (steps.error) {
    sync.cause = *steps.error;
  } else if (steps.nothing_left || steps.passed) {
    sync.passed = true;
  } else if (!steps.ran) {
    sync.cause = steps.reason.value_or("not run");
  } else if (!steps.tool->done()) {
    const ToolOutcome& tool = steps.tool->outcome;
    sync.cause = tool.status ? tool_failure(tool.status, tool.err)
                             : tool_failure(std::nullopt, "kt-dahua-set " + tool.failure);
  } else if (!steps.faults.empty()) {
    sync.cause = "the door station is not the building's: " + joined(steps.faults, "; ");
  } else {
    sync.cause = "the building did not work after the run (" +
                 joined(steps.look ? steps.look->faults() : std::vector<std::string>{}, ", ") + ")";
  }
  return sync;
}

}  // namespace

Report run(Host& host, const Options& options) {
  const bool waited = host_lock_held(options.lock_dir);
  const Locked<RunSteps> done =
      locked(options, [&](const HostLock& lock, const StateFolder& state) {
        RunSteps steps = run_steps(host, options, lock, state, waited);
        (void)state.write_sync(sync_of(steps));
        return steps;
      });
  if (done.value && done.value->report) return Report{*done.value->report, true};
  return Report{run_report(options, done).text(), done.value && !done.value->error};
}

}  // namespace kt::guard
