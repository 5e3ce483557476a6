/*
 * Gathers what the guard's commands need to know about a building and puts a stored file set back
 * in place. The known-good set gives the number of apartments to expect, and that number in turn
 * bounds how much of the installed wizard file is kept, so it has to be read before the installed
 * files are looked at. A put-back goes through mark, files, unmark, restart and checks, and
 * records each failure in its result. The remaining functions turn marks, sync records and results
 * into JSON.
 */
#include "guard/command.h"

#include <algorithm>
#include <ctime>

#include "asterisk/files.h"

namespace kt::guard {

using json_out::Object;

// A set without a wizard file, or with an entry that has no content, gives zero sections and not
// an error.
ApartmentSections sections_of(const FileSet& set, size_t limit) {
  auto wizard = set.files.find(kWizardFile);
  if (wizard == set.files.end() || !wizard->second) return {};
  return apartment_sections(*wizard->second, limit);
}

// A set that cannot be read counts the same as none. A set that is there but has no wizard file
// gives a value with zero sections, which is different: the building is then known to have had
// none.
std::optional<ApartmentSections> known_good_sections(const StateFolder& state) {
  auto set = state.read_set(kKnownGoodSet);
  if (!set || !*set) return std::nullopt;
  return sections_of(**set);
}

// 40 known apartments give 2 * 40 + 100 = 180, and 0 give 100, so a small building still has room
// to grow. The result never exceeds kMaxApartmentSections.
size_t sections_to_keep(const std::optional<size_t>& known) {
  constexpr size_t kGrowth = 100;
  if (!known) return kSectionsOfAnUnknownBuilding;
  return std::min(kMaxApartmentSections, 2 * *known + kGrowth);
}

Installed installed_now(const Options& options,
                        const std::optional<ApartmentSections>& known_good) {
  Installed installed;
  // Set before the files are read, so that a failed read still reports what was expected.
  if (known_good) installed.expected = known_good->count();
  auto set = read_installed_set(options.asterisk_dir);
  if (!set) {
    installed.unreadable = set.error().description;
    return installed;
  }
  installed.sections = sections_of(*set, sections_to_keep(installed.expected));
  return installed;
}

// No count is expected: the set being put back is itself the measure, even where it has fewer
// apartments than another set.
Installed installed_as(const FileSet& set) {
  Installed installed;
  installed.sections = sections_of(set);
  return installed;
}

// Any choice other than known_good gives the before set.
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

Object sync_json(const SyncRecord& sync) {
  Object out;
  out.add("looked", sync.looked).add("passed", sync.passed).add("by", sync.by);
  if (!sync.cause.empty()) out.add("cause", sync.cause);
  return out;
}

std::string tool_failure(const std::optional<int>& status, std::string_view said) {
  // A line: the tool's own stderr may run to many.
  constexpr size_t kLongest = 500;
  // Without a line break find gives npos, and the limit of 500 applies. Status 2 with "bad
  // key\nmore" becomes "kt-dahua-set failed (2): bad key".
  said = said.substr(0, std::min(said.find('\n'), kLongest));
  if (!status) return std::string(said);
  return "kt-dahua-set failed (" + std::to_string(*status) + ")" +
         (said.empty() ? "" : ": " + std::string(said));
}

Object put_back_mark_json(const PutBackMark& mark) {
  Object out;
  out.add("id", mark.id).add("started", mark.started).add("from", mark.from);
  return out;
}

Object PutBack::json() const {
  Object out;
  out.add("from", from);
  for (const std::string& e : mark_errors) out.add("mark_error", e);
  out.add("done", done);
  // An error means the put-back ended before the restart, so "restarted" is written only where
  // there is none.
  if (error) {
    out.add("error", *error);
  } else {
    out.add("restarted", restarted);
  }
  if (restart_failure) out.add("restart", *restart_failure);
  out.add("look", look.json());
  return out;
}

PutBack put_back_and_check(Host& host, const Options& options, const StateFolder& state,
                           const FileSet& set, const std::string& name) {
  PutBack put;
  put.from = name;
  const Installed building = installed_as(set);
  // Files that are those already, under an Asterisk that is up: nothing to
  // put back and no call to drop, only the checks.
  auto installed = read_installed_set(options.asterisk_dir);
  // If the installed set cannot be read, this fails and the put-back goes ahead. A mark left by an
  // earlier put-back is removed here, since the files are known to be whole; `restarted` stays
  // false.
  if (installed && *installed == set && look(host, building).up()) {
    if (auto unmarked = state.remove_put_back_mark(); !unmarked)
      put.mark_errors.push_back(unmarked.error());
    put.done = true;
    put.look = wait_until_working(host, building, options.limits);
    return put;
  }
  // Without its mark the put-back still goes on: the building needs it more.
  if (auto marked = state.write_put_back_mark(PutBackMark{options.id, now_seconds(), name});
      !marked)
    put.mark_errors.push_back(marked.error());
  if (auto done = put_back_set(options.asterisk_dir, set); !done) {
    // Some files may be in place already: the mark stays.
    put.error = done.error().description;
    // A single look, with no waiting: nothing was restarted, so no registration is expected to
    // come up.
    put.look = look(host, building);
    return put;
  }
  // The mark speaks only of files half replaced. They are whole now, so it goes before the
  // restart, whatever becomes of that.
  if (auto unmarked = state.remove_put_back_mark(); !unmarked)
    put.mark_errors.push_back(unmarked.error());
  put.done = true;
  put.restarted = true;
  // A failed restart is recorded but does not end the work: the wait below still finds out how the
  // building is.
  put.restart_failure = restart_asterisk(host, options.restart_limit);
  put.look = wait_until_working(host, building, options.limits);
  return put;
}

preview::Options preview_options(const Options& options, const HostLock& lock,
                                 const std::optional<ApartmentSections>& known_good) {
  preview::Options p;
  // The same bound as installed_now uses, so a preview and a look keep equally much of the wizard
  // file.
  p.installed_limit =
      sections_to_keep(known_good ? std::optional(known_good->count()) : std::nullopt);
  p.tool = options.tool;
  p.asterisk_dir = options.asterisk_dir;
  p.timeout = options.run_timeout;
  // The lock stays with the caller and has to be held for as long as the preview uses these
  // options.
  p.lock_fd = lock.fd();
  return p;
}

// Records that are absent leave their key out, while "known_good" is always written, as a plain
// yes or no.
void BuildingNow::add_to(Object& out) const {
  if (unfinished) out.add("unfinished", mark_json(*unfinished));
  out.add("known_good", known_good.has_value());
  if (station) {
    Object record;
    record.add("realm", station->realm).add("recorded", station->recorded);
    out.add("station", record);
  }
  if (sync) out.add("last_sync", sync_json(*sync));
  out.add("look", look.json());
}

// A mark, station or sync record that cannot be read is treated as absent, so one bad record does
// not keep the rest from being reported.
BuildingNow building_now(Host& host, const Options& options, const StateFolder& state) {
  BuildingNow now;
  if (auto mark = state.read_mark(); mark && *mark) now.unfinished = **mark;
  now.known_good = known_good_sections(state);
  if (auto station = state.read_station(); station && *station) now.station = **station;
  if (auto sync = state.read_sync(); sync && *sync) now.sync = **sync;
  // Needs the known-good sections read above, for both the expected count and the bound.
  now.look = look(host, installed_now(options, now.known_good));
  return now;
}

}  // namespace kt::guard
