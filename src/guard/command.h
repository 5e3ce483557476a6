#pragma once

// What the guard's commands share: the one wrapper that holds the host's
// lock around them, the building as it is, and a set put back.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "asterisk/file_set.h"
#include "asterisk/wizard.h"
#include "base/host_lock.h"
#include "guard/checks.h"
#include "guard/guard.h"
#include "guard/host.h"
#include "guard/state.h"
#include "preview/preview.h"
#include "text/json_out.h"

namespace kt::guard {

// The apartment sections of the set's wizard file. Bounded however large
// the installed file was made: the count beyond stands for those left out.
ApartmentSections sections_of(const FileSet& set);

std::string set_name(SetChoice choice);
int64_t now_seconds();
json_out::Object mark_json(const RunMark& mark);
json_out::Object put_back_mark_json(const PutBackMark& mark);

// A preview of a run as the guard would start it, under the lock it holds.
preview::Options preview_options(const Options& options, const HostLock& lock);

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
  json_out::Object json() const;
};

// Puts `set` back, restarts Asterisk on it and looks until it works. Its
// mark stays from before the first file is replaced until the last one is:
// a put-back cut short leaves files of two sets.
PutBack put_back_and_check(Host& host, const Options& options, const StateFolder& state,
                           const FileSet& set, const std::string& name);

// How the building is: the state folder's mark, known-good set and
// recorded station, and Asterisk on the installed files.
struct BuildingNow {
  std::optional<RunMark> unfinished;
  bool known_good = false;
  std::optional<StationRecord> station;
  std::optional<std::string> installed_error;
  BuildingLook look;

  void add_to(json_out::Object& out) const;
};
BuildingNow building_now(Host& host, const Options& options, const StateFolder& state);

// How a command that needs the host's lock went: the lock, and what the
// command found and did under it.
template <typename Value>
struct Locked {
  std::string lock;                  // "taken", "busy" or "unusable"
  std::optional<std::string> error;  // neither the lock nor the state folder was had
  std::optional<Value> value;

  void add_lock(json_out::Object& out) const {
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

}  // namespace kt::guard
