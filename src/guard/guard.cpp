#include "guard/guard.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "asterisk/file_set.h"
#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "base/expected.h"
#include "base/fd.h"
#include "base/posix_acl.h"
#include "base/sys_error.h"
#include "base/trusted_path.h"
#include "base/whole_file.h"
#include "preview/preview.h"
#include "preview/tool_output.h"
#include "settings/settings.h"
#include "station/hash.h"
#include "text/json_out.h"
#include "text/text.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using json_out::Object;

std::vector<uint16_t> sorted(std::vector<uint16_t> rooms) {
  std::sort(rooms.begin(), rooms.end());
  return rooms;
}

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

Object mark_json(const RunMark& mark) {
  Object out;
  out.add("id", mark.id).add("started", mark.started).add("stage", mark.stage);
  if (!mark.outcome.empty()) out.add("outcome", mark.outcome);
  return out;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

Object put_back_mark_json(const PutBackMark& mark) {
  Object out;
  out.add("id", mark.id).add("started", mark.started).add("from", mark.from);
  return out;
}

struct PutBack {
  Object json;
  bool in_place = false;  // the whole set is the installed files
  bool working = false;
};

// Puts `set` back, restarts Asterisk on it and looks until it works. Its
// mark stays from before the first file is replaced until the last one is:
// a put-back cut short leaves files of two sets.
PutBack put_back_and_check(Host& host, const Options& options, const StateFolder& state,
                           const FileSet& set, const std::string& name) {
  PutBack result;
  Object& out = result.json;
  out.add("from", name);
  // Files that are those already, under an Asterisk that is up: nothing to
  // put back and no call to drop, only the checks.
  auto installed = read_installed_set(options.asterisk_dir);
  if (installed && *installed == set && look(host, sections_of(set)).up()) {
    if (auto unmarked = state.remove_put_back_mark(); !unmarked)
      out.add("mark_error", unmarked.error());
    out.add("done", true).add("restarted", false);
    const BuildingLook seen = wait_until_working(host, sections_of(set), options.limits);
    result.in_place = true;
    result.working = seen.working();
    out.add("look", seen.json());
    return result;
  }
  // Without its mark the put-back still goes on: the building needs it more.
  if (auto marked = state.write_put_back_mark(PutBackMark{options.id, now_seconds(), name});
      !marked)
    out.add("mark_error", marked.error());
  if (auto done = put_back_set(options.asterisk_dir, set); !done) {
    // Some files may be in place already: the mark stays.
    out.add("done", false).add("error", done.error().description);
    const BuildingLook seen = look(host, sections_of(set));
    out.add("look", seen.json());
    return result;
  }
  if (auto unmarked = state.remove_put_back_mark(); !unmarked)
    out.add("mark_error", unmarked.error());
  result.in_place = true;
  out.add("done", true).add("restarted", true);
  if (auto failed = restart_asterisk(host, options.restart_limit)) out.add("restart", *failed);
  const BuildingLook seen = wait_until_working(host, sections_of(set), options.limits);
  result.working = seen.working();
  out.add("look", seen.json());
  return result;
}

Report finish(Object& out, bool ok) { return Report{out.text(), ok}; }

// A preview of a run as the guard would start it, under the lock it holds.
preview::Options preview_options(const Options& options, const HostLock& lock) {
  preview::Options p;
  p.tool = options.tool;
  p.asterisk_dir = options.asterisk_dir;
  p.timeout = options.run_timeout;
  p.lock_fd = lock.fd();
  return p;
}

// Every command that reads or changes the building runs in here: under the
// host's lock, which a run of the tool, another guard and the preview take
// too, with the state folder open. None can forget the lock.
// `busy` adds what can be known without the lock, when another holds it.
// A command that only reads (look) opens a missing state folder as empty.
template <typename Body, typename Busy>
Report locked(const Options& options, Object& out, Body body, Busy busy,
              StateFolder::Missing missing = StateFolder::Missing::make) {
  auto lock = take_host_lock(options.lock_wait, options.lock_dir);
  if (!lock) {
    const LockFailure& failed = lock.error();
    out.add("lock", failed.held ? "busy" : "unusable")
        .add("error", failed.held ? "this host is busy: " + failed.cause +
                                        ", and it was not let go within " +
                                        std::to_string(options.lock_wait.count()) + " s"
                                  : "cannot take the host's lock: " + failed.cause);
    if (failed.held) busy();
    return finish(out, false);
  }
  out.add("lock", "taken");
  auto state = StateFolder::open(options.state, missing);
  if (!state) {
    out.add("error", state.error());
    return finish(out, false);
  }
  return body(*lock, *state);
}

template <typename Body>
Report locked(const Options& options, Object& out, Body body) {
  return locked(options, out, body, [] {});
}

}  // namespace

std::vector<std::string> expectation_faults(
    const Expectations& expect, const std::optional<std::vector<uint16_t>>& virtual_rooms,
    const std::optional<std::vector<uint16_t>>& real_rooms,
    const std::optional<std::string>& realm) {
  std::vector<std::string> faults;
  if (expect.realm && realm != expect.realm) {
    faults.push_back((realm ? "the door station's realm is \"" + *realm + "\""
                            : std::string("the door station showed no realm")) +
                     ", not \"" + *expect.realm + "\" as the inventory says");
  }
  auto compare = [&](const char* kind, const std::optional<std::vector<uint16_t>>& wanted,
                     const std::optional<std::vector<uint16_t>>& found) {
    if (!wanted) return;
    if (!found) {
      faults.push_back(std::string("no ") + kind +
                       " apartments were found, where the inventory"
                       " expects " +
                       text::room_list(*wanted));
    } else if (sorted(*found) != sorted(*wanted)) {
      faults.push_back(std::string("the ") + kind + " apartments are " +
                       text::room_list(sorted(*found)) + ", not " +
                       text::room_list(sorted(*wanted)) + " as the inventory says");
    }
  };
  compare("virtual", expect.virtual_rooms, virtual_rooms);
  compare("real", expect.real_rooms, real_rooms);
  if (expect.count) {
    const size_t found =
        (virtual_rooms ? virtual_rooms->size() : 0) + (real_rooms ? real_rooms->size() : 0);
    if (found != *expect.count) {
      faults.push_back("the door station has " + std::to_string(found) + " apartments, not " +
                       std::to_string(*expect.count) + " as the inventory says");
    }
  }
  return faults;
}

namespace {

// The door station against the one recorded for the building. A realm the
// inventory names is the operator's word and needs no record; so is the
// switch that accepts a replaced station.
std::vector<std::string> station_faults(const Options& options, const StateFolder& state,
                                        const std::optional<std::string>& realm) {
  if (options.accept_station || options.expect.realm) return {};
  auto record = state.read_station();
  if (!record) return {record.error()};
  if (!*record || (*record)->realm == realm) return {};
  const std::string recorded = "\"" + (*record)->realm + "\" was recorded as this building's";
  return {(realm ? "its realm is \"" + *realm + "\", where " + recorded
                 : "it showed no realm, where " + recorded) +
          "; to accept it, run with --accept-station (the role's kt_dahua_set_accept_station)"
          " or name its realm in the inventory"};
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

// How the building is: the state folder's lock, mark and known-good set, and
// Asterisk on the installed files.
void add_building(Object& out, Host& host, const Options& options, const StateFolder& state) {
  if (auto mark = state.read_mark(); mark && *mark) out.add("unfinished", mark_json(**mark));
  auto known_good = state.read_set(kKnownGoodSet);
  out.add("known_good", known_good && *known_good);
  if (auto station = state.read_station(); station && *station) {
    Object record;
    record.add("realm", (*station)->realm).add("recorded", (*station)->recorded);
    out.add("station", record);
  }
  ApartmentSections sections;
  if (auto installed = read_installed_set(options.asterisk_dir); installed) {
    sections = sections_of(*installed);
  } else {
    out.add("installed_error", installed.error().description);
  }
  out.add("look", look(host, sections).json());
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
    return finish(out, false);
  }
  add_building(out, host, options, *state);
  if (auto pending = state->read_put_back_mark(); pending && *pending)
    out.add("unfinished_put_back", put_back_mark_json(**pending));
  if (auto report = state->read_report(); report && *report) out.add_json("last_run", **report);
  return finish(out, true);
}

namespace {

Report run_locked(Host& host, const Options& options, Object& out, const HostLock& lock,
                  const StateFolder& state, bool waited) {
  if (auto mark = state.read_mark(); mark && *mark) out.add("unfinished", mark_json(**mark));
  auto known_good = state.read_set(kKnownGoodSet);
  if (!known_good) {
    out.add("error", known_good.error());
    return finish(out, false);
  }

  auto pending = state.read_put_back_mark();
  if (!pending) {
    out.add("error", pending.error());
    return finish(out, false);
  }
  // A put-back cut short left files of two sets: that set goes in first.
  std::optional<bool> known_good_working;
  if (*pending) {
    out.add("unfinished_put_back", put_back_mark_json(**pending));
    const std::string from((*pending)->from == kBeforeSet ? kBeforeSet : kKnownGoodSet);
    auto set = state.read_set(from);
    if (!set || !*set) {
      out.add("ran", false)
          .add("reason", "a put-back of the " + from + " set was cut short, and that set " +
                             (set ? std::string("is gone") : "cannot be read: " + set.error()));
      return finish(out, true);
    }
    PutBack redone = put_back_and_check(host, options, state, **set, from);
    out.add("put_back_redone", redone.json);
    if (!redone.in_place) {
      out.add("ran", false)
          .add("reason", "a put-back of the " + from + " set was cut short and cannot be finished");
      return finish(out, true);
    }
    if (from == kKnownGoodSet) known_good_working = redone.working;
  }

  if (waited && !options.force) {
    // Whoever held the lock may have done what the rollout previewed: a run
    // now would only restart Asterisk for nothing.
    auto seen = host.preview(preview_options(options, lock));
    if (seen && seen->ran() && !seen->would_change()) {
      ApartmentSections sections;
      if (auto installed = read_installed_set(options.asterisk_dir))
        sections = sections_of(*installed);
      if (const BuildingLook now = look(host, sections); now.working()) {
        out.add("ran", false)
            .add("nothing_left", true)
            .add("reason",
                 "another holder of the host's lock brought the building up to date meanwhile")
            .add("look", now.json());
        return finish(out, true);
      }
    }
  }

  if (options.mend_first && *known_good) {
    if (!known_good_working) {
      PutBack mended =
          put_back_and_check(host, options, state, **known_good, set_name(SetChoice::known_good));
      out.add("mended", mended.json);
      known_good_working = mended.working;
    }
    if (!*known_good_working) {
      out.add("ran", false).add("reason", "the building does not work on its known-good files");
      return finish(out, true);
    }
  }

  auto before = read_installed_set(options.asterisk_dir);
  if (!before) {
    out.add("ran", false).add("reason", before.error().description);
    return finish(out, true);
  }
  if (auto kept = state.write_set(kBeforeSet, *before); !kept) {
    out.add("ran", false).add("reason", "the files could not be kept: " + kept.error());
    return finish(out, true);
  }
  RunMark mark{options.id, now_seconds(), "running", ""};
  if (auto marked = state.write_mark(mark); !marked) {
    out.add("ran", false).add("reason", marked.error());
    return finish(out, true);
  }
  auto workdir = state.run_dir();
  if (!workdir) {
    out.add("ran", false).add("reason", workdir.error());
    return finish(out, true);
  }
  out.add("ran", true);

  const ToolOutcome tool = host.tool(options.tool, workdir->get(), options.run_timeout, lock.fd());
  Object tool_json;
  if (tool.status) {
    tool_json.add("status", static_cast<int64_t>(*tool.status));
  } else {
    tool_json.add_null("status").add("failure", tool.failure);
  }
  tool_json.add("stderr", tool.err);
  const preview::ToolLists lists = preview::printed_lists(tool.out);
  const auto realm = preview::station_realm(tool.out);
  if (lists.virtual_rooms) tool_json.add_json("virtual", json_out::numbers(*lists.virtual_rooms));
  if (lists.real_rooms) tool_json.add_json("real", json_out::numbers(*lists.real_rooms));
  if (realm) tool_json.add("realm", *realm);
  out.add("tool", tool_json);

  auto after = read_installed_set(options.asterisk_dir);
  const bool changed = !after || *after != *before;
  out.add("changed", changed);
  if (!after) out.add("after_error", after.error().description);
  auto faults = expectation_faults(options.expect, lists.virtual_rooms, lists.real_rooms, realm);
  for (std::string& fault : station_faults(options, state, realm)) faults.push_back(fault);
  out.add_json("expectation_faults", json_out::strings(faults));

  const bool tool_done = tool.status && *tool.status == 0;
  const ApartmentSections sections = sections_of(after ? *after : *before);
  const BuildingLook seen =
      tool_done ? wait_until_working(host, sections, options.limits) : look(host, sections);
  out.add("look", seen.json());

  const bool passed = tool_done && seen.working() && faults.empty() && after.has_value();
  if (passed) {
    auto recorded = state.write_set(kKnownGoodSet, *after);
    out.add("known_good_record", recorded ? "updated" : "not recorded: " + recorded.error());
    out.add("station_record", record_station(state, realm));
    mark.outcome = "done";
  } else if (changed || !seen.up()) {
    // What the run changed goes back, unless nothing did and Asterisk is as it was.
    const bool good = options.put_back_from == SetChoice::known_good && *known_good;
    PutBack put = put_back_and_check(host, options, state, good ? **known_good : *before,
                                     set_name(good ? SetChoice::known_good : SetChoice::before));
    out.add("put_back", put.json);
    mark.outcome = !put.in_place ? "failed; put back cut short"
                   : put.working ? "failed; put back, working"
                                 : "failed; put back, not working";
  } else {
    mark.outcome = "failed; nothing changed";
  }
  out.add("passed", passed);
  mark.stage = "ended";
  (void)state.write_mark(mark);
  (void)state.write_report(out.text());
  return finish(out, true);
}

}  // namespace

Report run(Host& host, const Options& options) {
  Object out;
  out.add("command", "run").add("id", options.id);
  const bool waited = host_lock_held(options.lock_dir);
  return locked(options, out, [&](const HostLock& lock, const StateFolder& folder) {
    return run_locked(host, options, out, lock, folder, waited);
  });
}

Report put_back(Host& host, const Options& options) {
  Object out;
  out.add("command", "put-back");
  return locked(options, out, [&](const HostLock&, const StateFolder& state) {
    auto pending = state.read_put_back_mark();
    if (!pending) {
      out.add("error", pending.error());
      return finish(out, false);
    }
    if (*pending) out.add("unfinished_put_back", put_back_mark_json(**pending));
    // The known-good set; before there is one, the set a put-back cut short
    // was putting back, done again.
    std::string from(kKnownGoodSet);
    auto set = state.read_set(from);
    if (set && !*set && *pending && (*pending)->from == kBeforeSet) {
      from = kBeforeSet;
      set = state.read_set(from);
    }
    if (!set || !*set) {
      out.add("error",
              set ? "there is no known-good set yet: no run has passed its checks" : set.error());
      return finish(out, false);
    }
    if (options.replace_planted) {
      // Asked for by name: whatever stands where the files go is shown,
      // then taken away, never followed.
      auto cleared = clear_planted_names(options.asterisk_dir);
      if (!cleared) {
        out.add("error", cleared.error().description);
        return finish(out, false);
      }
      // Each name and what stood there, as one object.
      Object list;
      for (const Cleared& c : *cleared) list.add(c.name, c.found);
      out.add("cleared", list);
    }
    PutBack put = put_back_and_check(host, options, state, **set, from);
    out.add("put_back", put.json);
    out.add("working", put.working);
    return finish(out, true);
  });
}

Report acknowledge(const Options& options) {
  Object out;
  out.add("command", "ack").add("id", options.id);
  return locked(options, out, [&](const HostLock&, const StateFolder& state) {
    auto mark = state.read_mark();
    const bool ours = mark && *mark && (*mark)->id == options.id;
    if (ours) (void)state.remove_mark();
    out.add("acknowledged", ours);
    return finish(out, ours);
  });
}

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package rolled out against the one installed: which is newer, and
// whether a package of the same version is the same build (its kept copy).
Object package_json(Host& host, const Options& options, const LookOptions& look) {
  Object out;
  Outcome installed =
      host.command({"dpkg-query", "-W", "-f", "${Version} ${db:Status-Abbrev}", "kt-dahua-set"},
                   std::chrono::seconds(30));
  std::string version;
  if (installed.ok()) {
    const std::string said = trimmed(installed.output);
    if (said.size() > 4 && said.ends_with("ii")) version = said.substr(0, said.find(' '));
  }
  if (version.empty()) {
    out.add_null("installed");
  } else {
    out.add("installed", version);
  }
  if (!look.package_version) return out;
  out.add("wanted", *look.package_version);
  std::string order = "none";
  if (!version.empty()) {
    if (version == *look.package_version) {
      order = "same";
    } else {
      Outcome older =
          host.command({"dpkg", "--compare-versions", *look.package_version, "lt", version},
                       std::chrono::seconds(30));
      order = older.ok() ? "older" : "newer";
    }
  }
  out.add("order", order);
  if (order == "same" && look.package_sha256 && !look.package_file.empty()) {
    // The copy kept when it was installed tells a rebuild under the same version.
    Fd kept(::open((options.state / look.package_file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    auto bytes = kept.valid() ? read_all(kept.get(), 512 << 20, "too large")
                              : tl::expected<std::string, std::string>(tl::unexpect, "");
    auto sha = bytes ? digest::hex_hash(digest::Algorithm::sha256, *bytes)
                     : tl::expected<std::string, std::string>(tl::unexpect, "");
    if (sha) {
      out.add("same_build", *sha == *look.package_sha256);
    } else {
      out.add_null("same_build");
    }
  }
  return out;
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

// The settings file as it is, and whether it is root's alone: owner root,
// mode 0600, no ACL beyond it.
struct CurrentSettings {
  std::optional<std::string> bytes;
  bool root_only = false;
};

tl::expected<CurrentSettings, std::string> read_settings(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return CurrentSettings{};
    return tl::unexpected(path.string() + ": " + describe_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return tl::unexpected(path.string() + ": " + describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(path.string() + " is not a regular file");
  KT_TRY_ASSIGN(auto bytes, read_all(fd.get(), kMaxSettingsSize, path.string() + " is too large"));
  auto acl = access_acl(fd.get());
  const bool root_only =
      trusted_account(st.st_uid) && (st.st_mode & 07777) == 0600 && acl && acl->empty();
  return CurrentSettings{std::move(bytes), root_only};
}

// Writes the settings as a whole, root's alone (0600), into a folder that
// no other account can change: reached through such folders alone, and
// itself writable by root alone. One that is missing is made root's, 0700.
tl::expected<void, std::string> write_settings(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected(folder.string() + ": " + describe_errno(errno));
  auto dir = open_trusted(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return tl::unexpected("not written: " + dir.error().text);
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0 || !trusted_account(st.st_uid) || (st.st_mode & 022) != 0) {
    return tl::unexpected("not written: " + folder.string() +
                          " is not root's alone, so another account could replace the file;"
                          " run chown root:root " +
                          folder.string() + " and chmod 700 " + folder.string());
  }
  return replace_whole_file(dir->get(), path.filename().string(), bytes, 0600, path.string());
}

// Settings that a run would not use as the rollout meant (not a settings
// document, a preview that failed on them, a door station the inventory
// does not know) are not written: a later run by hand would fail on them or
// reach the wrong building.
Object settings_json(const LookOptions& look,
                     const tl::expected<CurrentSettings, std::string>& current,
                     const std::optional<std::string>& withhold) {
  Object out;
  if (!current) return out.add("error", current.error());
  // A file that others may read or replace is refused by every run: it is
  // written anew, root's alone, even where its content is right.
  const bool open_to_others = current->bytes && !current->root_only;
  const bool differ = current->bytes != look.settings || open_to_others;
  out.add("changed", differ);
  if (open_to_others) out.add("access", "not root's alone");
  if (differ) {
    out.add("before", visible_settings(current->bytes))
        .add("after", visible_settings(look.settings));
    if (withhold) {
      out.add("written", false).add("withheld", *withhold);
    } else if (!look.dry_run) {
      auto written = write_settings(look.settings_path, *look.settings);
      out.add("written", written.has_value());
      if (!written) out.add("error", written.error());
    }
  }
  return out;
}

// Settings that name another door station than the installed ones, on a
// building whose station is recorded: whose station it is must be found out
// (by a preview) before they are written, even by a look that was asked for
// no preview, or the next run by hand would reach the wrong building.
bool names_another_station(const Options& options, const StateFolder& state, const Settings& wanted,
                           const tl::expected<CurrentSettings, std::string>& current) {
  if (options.accept_station) return false;
  auto record = state.read_station();
  if (!record || !*record) return false;
  if (!current || !current->bytes) return true;
  auto now = parse_settings(*current->bytes);
  return !now || now->config.ip_intercom != wanted.config.ip_intercom ||
         now->config.password_intercom != wanted.config.password_intercom;
}

}  // namespace

Report look_over(Host& host, const Options& options, const LookOptions& asked) {
  Object out;
  out.add("command", "look");
  out.add("package", package_json(host, options, asked));
  return locked(
      options, out,
      [&](const HostLock& lock, const StateFolder& state) {
        add_building(out, host, options, state);
        std::optional<std::string> withhold;
        // The settings asked for and those in place, each read once.
        bool station_moves = false;
        tl::expected<CurrentSettings, std::string> current;
        if (asked.settings) {
          current = read_settings(asked.settings_path);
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
          if (seen) {
            // What the inventory knows of the building, judged before any run.
            Object judged = seen->json();
            if (seen->ran()) {
              auto faults = expectation_faults(options.expect, seen->lists.virtual_rooms,
                                               seen->lists.real_rooms, seen->realm);
              for (std::string& fault : station_faults(options, state, seen->realm))
                faults.push_back(fault);
              if (!faults.empty() && !withhold) withhold = "the door station is not the building's";
              // A replaced station accepted on purpose is the building's from now
              // on, whether a run follows or nothing is left to change.
              if (faults.empty() && options.accept_station && !asked.dry_run)
                out.add("station_record", accept_station(state, seen->realm));
              judged.add_json("expectation_faults", json_out::strings(faults));
            } else if (!withhold) {
              withhold = "a run on them would fail";
            }
            out.add("preview", judged);
          } else {
            out.add("preview_error", seen.error());
            if (!withhold) withhold = "no run on them could be previewed";
          }
        }
        if (asked.settings) out.add("settings", settings_json(asked, current, withhold));
        return finish(out, true);
      },
      [&] {
        // Another rollout or a run by hand is at work: how the building is, as
        // far as can be seen without the lock, for the rollout to report.
        if (auto state = StateFolder::open(options.state, StateFolder::Missing::absent))
          add_building(out, host, options, *state);
      },
      StateFolder::Missing::absent);
}

}  // namespace kt::guard
