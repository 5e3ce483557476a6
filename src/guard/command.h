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

// The apartment sections of the set's wizard file, no more than `limit`
// kept however large another account made it: the count beyond stands for
// those left out.
ApartmentSections sections_of(const FileSet& set, size_t limit = kMaxApartmentSections);

// What is kept of a building's wizard file where nothing says how many
// apartments it holds (no run has passed yet): a report stays small however
// large another account made the file.
inline constexpr size_t kSectionsOfAnUnknownBuilding = 1000;

// What is kept of the installed wizard file of a building that had `known`
// apartments when it last worked: room for the building to have grown since
// (a run by hand, a run stopped before its checks), none for another
// account's thousands.
size_t sections_to_keep(const std::optional<size_t>& known);

// The apartment sections of the known-good set, where there is one: the
// apartments the building had when it last worked.
std::optional<ApartmentSections> known_good_sections(const StateFolder& state);

// The installed files held to what the building holds: at least as many
// sections expected as the known-good set has, and no more kept than
// sections_to_keep of that.
Installed installed_now(const Options& options, const std::optional<ApartmentSections>& known_good);

// A set as a look after putting it back holds the building to it.
Installed installed_as(const FileSet& set);

std::string set_name(SetChoice choice);
int64_t now_seconds();
json_out::Object mark_json(const RunMark& mark);
json_out::Object put_back_mark_json(const PutBackMark& mark);
json_out::Object sync_json(const SyncRecord& sync);

// A tool's run that failed, in one line for a sync's record: its exit
// status and the first line of what it said (where it has no status, what
// ended it).
std::string tool_failure(const std::optional<int>& status, std::string_view said);

// A preview of a run as the guard would start it, under the lock it holds,
// keeping no more of the installed wizard file than the building holds.
preview::Options preview_options(const Options& options, const HostLock& lock,
                                 const std::optional<ApartmentSections>& known_good);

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

// How the building is: the state folder's mark, known-good set, recorded
// station and last sync, and Asterisk on the installed files, held to the
// known-good set.
struct BuildingNow {
  std::optional<RunMark> unfinished;
  std::optional<ApartmentSections> known_good;  // the known-good set's sections
  std::optional<StationRecord> station;
  std::optional<SyncRecord> sync;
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
