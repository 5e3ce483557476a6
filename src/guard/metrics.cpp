/*
 * Takes one look at the building, turns it into text and puts that text in one file. metrics
 * drives it: look_at_health gathers the host's live answers and the state folder's records into a
 * Health, exposition words that without touching the host, and replace_whole_file writes it
 * through the descriptor open_textfile_dir returns. The look comes before the folder is opened, so
 * a refused folder still leaves a verdict on the building for the report. take_textfile_dir stands
 * apart: it finds the folder in the argument list and shortens the list.
 */
#include "guard/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "asterisk/file_set.h"
#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "base/fd.h"
#include "base/sys_error.h"
#include "base/trusted_path.h"
#include "base/whole_file.h"
#include "guard/command.h"
#include "guard/state.h"
#include "settings/json.h"
#include "text/json_out.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistered = "Registered";
// Asterisk's own states of an outbound registration, the only ones the
// console views keep: the label's values can be no other.
constexpr std::array<std::string_view, 4> kTrunkStates = {"Registered", "Unregistered", "Rejected",
                                                          "Stopped"};

// The suffix alone decides the kind: kv_7#99 counts as real, kv_7 as virtual.
bool real_section(std::string_view name) { return name.ends_with("#99"); }

// The report is the guard's own, in root's folder: only its top-level
// "passed" is wanted, and anything unreadable did not pass.
bool report_passed(std::string_view json_text) {
  json::Reader in(json_text);
  auto opener = in.open_document("a run's report");
  if (!opener || *opener != '{') return false;
  in.advance();
  // An empty object has no "passed", so it did not pass.
  if (in.close_if_empty('}')) return false;
  bool passed = false;
  for (;;) {
    auto key = in.member_key();
    if (!key) return false;
    in.skip_white_space();
    // Peeking leaves the value in place for skip_value, which must pass over it whatever the key.
    // A nested object goes by whole, so a "passed" inside "look" is not taken for the top-level
    // one.
    if (*key == "passed") passed = in.peek() == 't';
    if (!in.skip_value()) return false;
    auto closed = in.closes_after_element('}');
    if (!closed) return false;
    // The verdict is given only at the closing brace: a report cut short after "passed": true
    // fails an earlier step and did not pass.
    if (*closed) return passed;
  }
}

// Builds the text by appending, so calls must come in the order the lines are to appear. gauge
// sets the name that the samples after it are written under, until the next gauge.
class Exposition {
 public:
  // A metric's HELP and TYPE; its samples follow.
  Exposition& gauge(std::string_view name, std::string_view help) {
    name_ = name;
    text_ += "# HELP kt_dahua_set_" + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE kt_dahua_set_" + std::string(name) + " gauge\n";
    return *this;
  }
  // Label values are ours alone (a kind, Asterisk's state names): nothing
  // to escape.
  Exposition& sample(int64_t value, std::string_view label = {}, std::string_view value_of = {}) {
    text_ += "kt_dahua_set_" + name_;
    // With a label the line reads kt_dahua_set_apartments{kind="real"} 1; without one the value
    // follows the bare name.
    if (!label.empty()) text_ += "{" + std::string(label) + "=\"" + std::string(value_of) + "\"}";
    text_ += " " + std::to_string(value) + "\n";
    return *this;
  }
  // The cast picks the overload above: a plain int would convert to bool and to int64_t equally
  // well, and the call would be ambiguous. Callers cast their sizes and 0-or-1 values for the same
  // reason.
  Exposition& sample(bool value) { return sample(static_cast<int64_t>(value ? 1 : 0)); }
  const std::string& text() const { return text_; }

 private:
  std::string name_;
  std::string text_;
};

// Opens the folder in two steps, parent first and then the last name relative to it, so that the
// last name can be held to a stricter rule than the path above it.
tl::expected<Fd, std::string> open_textfile_dir(const fs::path& dir) {
  fs::path clean = dir.lexically_normal();
  // A trailing slash leaves an empty last component: "/t/node/" has to become "/t/node" before its
  // name can be split off.
  if (!clean.has_filename()) clean = clean.parent_path();
  const std::string name = clean.filename().string();
  // "/", "." and ".." end here, having no name that could be opened inside a parent.
  if (name.empty() || name == "." || name == "..")
    return tl::unexpected(dir.string() + " names no folder of its own");
  // A bare relative name such as "out" has no parent part, so it is looked up in the working
  // directory.
  const fs::path parent = clean.has_parent_path() ? clean.parent_path() : fs::path(".");
  auto above = open_trusted(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!above) return tl::unexpected(above.error().text);
  // Whoever owns the parent (the prometheus account, on Debian) can put a
  // link at the name: it is refused, never followed.
  Fd fd(::openat(above->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Kept before fstatat, which may set errno anew.
    const int error = errno;
    // The open has already failed; this second look only chooses the wording, so that a link is
    // named as such.
    struct stat st {};
    if (::fstatat(above->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return tl::unexpected(clean.string() + " is a symbolic link, which is not followed");
    return tl::unexpected(clean.string() + ": " + describe_errno(error));
  }
  return fd;
}

}  // namespace

// Gathers the records and the live look into one Health. What cannot be read stays at its default,
// which the exposition shows as 0.
Health look_at_health(Host& host, const Options& options, int64_t now) {
  Health health;
  health.looked = now;
  // With Missing::absent a folder that does not exist is not created, so a look leaves a fresh
  // host as it was.
  auto state = StateFolder::open(options.state, StateFolder::Missing::absent);
  if (state) {
    health.state_read = true;
    health.known_good = known_good_sections(*state);
  }
  // Comes after the state folder because the installed files are held to the known-good sections;
  // without those the look is still taken.
  health.look = look(host, installed_now(options, health.known_good));
  if (!state) return health;
  // The first test is for a read that failed, the second for a record that is not there. The same
  // pair guards the reads below.
  if (auto end = state->report_time(); end && *end) {
    health.last_run_end = **end;
    auto report = state->read_report();
    health.last_run_passed = report && *report && report_passed(**report);
  }
  if (auto sync = state->read_sync(); sync && *sync) {
    health.last_sync = (*sync)->looked;
    health.last_sync_passed = (*sync)->passed;
  } else {
    // Needs the run's two fields filled in already, so this block has to stay below the one that
    // reads the report.
    health.last_sync = health.last_run_end;
    health.last_sync_passed = health.last_run_passed;
  }
  // A mark outlives its run: one with the stage "ended" stays behind without meaning that anything
  // is unfinished.
  if (auto mark = state->read_mark(); mark && *mark)
    health.run_unfinished = (*mark)->stage == "running";
  // Here the mark's presence is enough, whatever it holds.
  if (auto pending = state->read_put_back_mark(); pending && *pending)
    health.put_back_unfinished = true;
  if (auto recorded = state->set_time(kKnownGoodSet); recorded && *recorded)
    health.known_good_recorded = **recorded;
  if (auto station = state->read_station(); station && *station) health.station_recorded = true;
  return health;
}

// Depends on its argument alone, so one Health gives one text. Every gauge is written each time,
// with 0 where nothing is known, so no series drops out when Asterisk or the state folder cannot
// be read.
std::string exposition(const Health& health) {
  const BuildingLook& seen = health.look;
  int64_t virtual_rooms = 0, real_rooms = 0, virtual_registered = 0, real_registered = 0;
  for (const auto& [name, state] : seen.apartments) {
    // The conditional names the counter itself, not its value. With kv_12, kv_15 and kv_7#99 all
    // Registered, the counts end at 2 virtual and 1 real, both as rooms and as registered.
    const bool real = real_section(name);
    (real ? real_rooms : virtual_rooms) += 1;
    if (state == kRegistered) (real ? real_registered : virtual_registered) += 1;
  }
  Exposition out;
  out.gauge("asterisk_active", "Whether the service manager has Asterisk active (1) or not (0).")
      .sample(seen.active);
  out.gauge("asterisk_answers", "Whether Asterisk's console answers, fully booted (1) or not (0).")
      .sample(seen.answers);
  out.gauge("trunk_registered",
            "Whether the trunk to the cloud intercom service is registered (1) or not (0).")
      .sample(seen.trunk == kRegistered);
  out.gauge("trunk_state",
            "The trunk's registration state as Asterisk names it: 1 for the state it is in, "
            "0 for the others; all 0 when Asterisk does not answer or shows no trunk.");
  // At most one state can match; a trunk in none of the four leaves four zeros.
  for (std::string_view state : kTrunkStates)
    out.sample(static_cast<int64_t>(seen.trunk == state ? 1 : 0), "state", state);
  out.gauge("apartments",
            "Apartment sections of the installed wizard file, by kind (virtual: kv_N, real: "
            "kv_N#99).")
      .sample(virtual_rooms, "kind", "virtual")
      .sample(real_rooms, "kind", "real");
  out.gauge("apartments_registered",
            "Apartments whose registration at the door station is Registered, by kind.")
      .sample(virtual_registered, "kind", "virtual")
      .sample(real_registered, "kind", "real");
  // Both stay 0 without a known-good set.
  int64_t known_virtual = 0, known_real = 0;
  if (health.known_good) {
    for (const std::string& name : health.known_good->names)
      (real_section(name) ? known_real : known_virtual) += 1;
  }
  out.gauge("known_good_apartments",
            "Apartment sections of the known-good set's wizard file, by kind: the apartments the "
            "building had when it last worked; 0 when there is no such set.")
      .sample(known_virtual, "kind", "virtual")
      .sample(known_real, "kind", "real");
  out.gauge("apartments_without_endpoint", "Apartment sections Asterisk has no endpoint for.")
      .sample(static_cast<int64_t>(seen.missing_endpoints.size()));
  out.gauge("apartment_sections_beyond",
            "Apartment sections of the wizard file beyond the bound, left unchecked.")
      .sample(static_cast<int64_t>(seen.sections_beyond));
  out.gauge("working",
            "Whether the building works (1): the installed files readable and holding at least "
            "the known-good set's apartments, Asterisk up, the trunk and every apartment "
            "registered, an endpoint for each, none left unchecked.")
      .sample(seen.working());
  out.gauge(
         "wizard_file_readable",
         "Whether the installed Asterisk files could be read by the tool's rules (1) or not (0).")
      .sample(!seen.unreadable);
  out.gauge("state_readable", "Whether the guard's state folder could be read (1) or not (0).")
      .sample(health.state_read);
  out.gauge("last_run_end_timestamp_seconds",
            "When the last run of the guard ended, in seconds since the epoch; 0 when none has.")
      .sample(health.last_run_end.value_or(0));
  out.gauge("last_run_passed",
            "Whether the last run passed its checks (1) or not (0); 0 when none has run.")
      .sample(health.last_run_passed);
  out.gauge("last_sync_timestamp_seconds",
            "When the last sync looked at the building (a rollout's preview, or its run), in "
            "seconds since the epoch; 0 when none has.")
      .sample(health.last_sync.value_or(0));
  out.gauge("last_sync_passed",
            "Whether the last sync passed (1): nothing to change on a working building, or a "
            "run that passed its checks; 0 when it failed or none has been.")
      .sample(health.last_sync_passed);
  out.gauge("run_unfinished", "Whether a run was started and not finished (1) or not (0).")
      .sample(health.run_unfinished);
  out.gauge("put_back_unfinished",
            "Whether a put-back of a set was started and not finished (1) or not (0).")
      .sample(health.put_back_unfinished);
  out.gauge("known_good_timestamp_seconds",
            "When the known-good set was recorded, in seconds since the epoch; 0 when there is "
            "none.")
      .sample(health.known_good_recorded.value_or(0));
  out.gauge("station_recorded",
            "Whether the door station's identity is recorded for the building (1) or not (0).")
      .sample(health.station_recorded);
  out.gauge("last_look_timestamp_seconds", "When this look was taken, in seconds since the epoch.")
      .sample(health.looked);
  return out.text();
}

// The report's ok tells whether the file was written, not whether the building works: a building
// that is down, written out properly, is still ok and has "working" false.
Report metrics(Host& host, const Options& options, const fs::path& textfile_dir, int64_t now) {
  json_out::Object out;
  const std::string file = (textfile_dir / kMetricsFile).string();
  out.add("command", "metrics").add("file", file);
  const Health health = look_at_health(host, options, now);
  auto dir = open_textfile_dir(textfile_dir);
  // A folder that could not be opened is turned into the same kind of result as a failed write, so
  // one path below reports both.
  auto written = dir ? replace_whole_file(dir->get(), kMetricsFile, exposition(health), 0644, file)
                     : tl::expected<void, std::string>(tl::unexpected(dir.error()));
  out.add("written", written.has_value());
  if (!written) out.add("error", written.error());
  out.add("working", health.look.working());
  return Report{out.text(), written.has_value()};
}

// Removes each pair as it finds it, so the last folder given wins and the caller sees only its own
// options. With no such option the default folder is returned.
std::optional<fs::path> take_textfile_dir(std::vector<std::string>& args) {
  fs::path dir = kTextfileDir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--textfile-dir") continue;
    // Checked before the erase, which needs both elements to exist.
    if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
    dir = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    // The next element has moved into this place, so the index must stay. At 0 the unsigned index
    // wraps round and the loop's increment brings it back to 0.
    --i;
  }
  return dir;
}

}  // namespace kt::guard
