/*
 * Holds the guard's commands for looking at a host, putting a set of files back and acknowledging
 * a run, each ending in a JSON report. status takes no lock and opens the state folder without
 * making it. The other two do their work inside locked(), and report on the lock even when the
 * work never ran. The report's ok tells whether the command could act, so the state of the
 * building has to be read from the JSON.
 */
#include "guard/guard.h"

#include "guard/command.h"
#include "text/json_out.h"

namespace kt::guard {

using json_out::Object;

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
  // A mark or report that cannot be read is left out, and the look still succeeds.
  if (auto pending = state->read_put_back_mark(); pending && *pending)
    out.add("unfinished_put_back", put_back_mark_json(**pending));
  if (auto report = state->read_report(); report && *report) out.add_json("last_run", **report);
  return Report{out.text(), true};
}

namespace {

// Members are filled in the order of the steps, so those that are set show how far the put-back
// got.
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
  // With the mark unreadable it is unknown which set was under way, so this stops before touching
  // a file.
  if (!pending) {
    steps.error = pending.error();
    return steps;
  }
  if (*pending) steps.unfinished_put_back = **pending;
  // The known-good set; before there is one, the set a put-back cut short
  // was putting back, done again.
  std::string from(kKnownGoodSet);
  auto set = state.read_set(from);
  // The files from before a run are used only if the known-good set is truly absent, not merely
  // unreadable, and the mark names them.
  if (set && !*set && *pending && (*pending)->from == kBeforeSet) {
    from = kBeforeSet;
    set = state.read_set(from);
  }
  if (!set || !*set) {
    steps.error =
        set ? "there is no known-good set yet: no run has passed its checks" : set.error();
    return steps;
  }
  // Comes after the set has been read, so nothing is taken away unless there are files to put in
  // its place.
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
  // Also ok when put_back_and_check ran but did not finish: error covers only the steps before it,
  // so callers must read "put_back" and "working".
  return Report{out.text(), done.value && !done.value->error};
}

Report acknowledge(const Options& options) {
  const Locked<bool> done = locked(options, [&](const HostLock&, const StateFolder& state) {
    auto mark = state.read_mark();
    // A missing or unreadable mark, or one with another run's id, is not ours and stays as it is;
    // the report then says false.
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

}  // namespace kt::guard
