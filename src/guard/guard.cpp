#include "guard/guard.h"

#include <algorithm>
#include <ctime>

#include "asterisk/file_set.h"
#include "asterisk/files.h"
#include "asterisk/wizard.h"
#include "guard/tool_output.h"
#include "text/json_out.h"

namespace kt::guard {
namespace {

using json_out::Object;

std::string list_text(std::vector<uint16_t> rooms) {
  std::string out = "[";
  for (size_t i = 0; i < rooms.size(); ++i) out += (i ? ", " : "") + std::to_string(rooms[i]);
  return out + "]";
}

std::vector<uint16_t> sorted(std::vector<uint16_t> rooms) {
  std::sort(rooms.begin(), rooms.end());
  return rooms;
}

std::vector<std::string> sections_of(const FileSet& set) {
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

// Puts `set` back, restarts Asterisk on it and looks until it works.
Object put_back_and_check(Host& host, const Options& options, const FileSet& set,
                          const std::string& name, bool* working) {
  Object out;
  out.add("from", name);
  *working = false;
  // Files that are those already, under an Asterisk that is up: nothing to
  // put back and no call to drop, only the checks.
  auto installed = read_installed_set(options.asterisk_dir);
  if (installed && *installed == set && look(host, sections_of(set)).up()) {
    out.add("done", true).add("restarted", false);
    const BuildingLook seen = wait_until_working(host, sections_of(set), options.limits);
    *working = seen.working();
    out.add("look", seen.json());
    return out;
  }
  if (auto done = put_back_set(options.asterisk_dir, set); !done) {
    out.add("done", false).add("error", done.error().description);
    const BuildingLook seen = look(host, sections_of(set));
    out.add("look", seen.json());
    return out;
  }
  out.add("done", true).add("restarted", true);
  if (auto failed = restart_asterisk(host, options.restart_limit)) out.add("restart", *failed);
  const BuildingLook seen = wait_until_working(host, sections_of(set), options.limits);
  *working = seen.working();
  out.add("look", seen.json());
  return out;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

Report finish(Object& out, bool ok) { return Report{out.text(), ok}; }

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
                       list_text(*wanted));
    } else if (sorted(*found) != sorted(*wanted)) {
      faults.push_back(std::string("the ") + kind + " apartments are " + list_text(sorted(*found)) +
                       ", not " + list_text(sorted(*wanted)) + " as the inventory says");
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

Report status(Host& host, const Options& options) {
  Object out;
  out.add("command", "status");
  auto state = StateFolder::open(options.state);
  if (!state) {
    out.add("error", state.error());
    return finish(out, false);
  }
  out.add("lock", state->locked() ? "held" : "free");
  if (auto mark = state->read_mark(); mark && *mark) out.add("unfinished", mark_json(**mark));
  if (auto report = state->read_report(); report && *report) out.add_json("last_run", **report);
  auto known_good = state->read_set(kKnownGoodSet);
  out.add("known_good", known_good && *known_good);
  std::vector<std::string> sections;
  if (auto installed = read_installed_set(options.asterisk_dir); installed) {
    sections = sections_of(*installed);
  } else {
    out.add("installed_error", installed.error().description);
  }
  out.add("look", look(host, sections).json());
  return finish(out, true);
}

Report run(Host& host, const Options& options) {
  Object out;
  out.add("command", "run").add("id", options.id);
  auto state = StateFolder::open(options.state);
  if (!state) {
    out.add("error", state.error());
    return finish(out, false);
  }
  auto lock = state->lock(options.lock_wait);
  if (!lock) {
    out.add("lock", "busy").add("error", lock.error());
    return finish(out, false);
  }
  out.add("lock", "taken");
  if (auto mark = state->read_mark(); mark && *mark) out.add("unfinished", mark_json(**mark));
  auto known_good = state->read_set(kKnownGoodSet);
  if (!known_good) {
    out.add("error", known_good.error());
    return finish(out, false);
  }

  if (options.mend_first && *known_good) {
    bool working = false;
    out.add("mended", put_back_and_check(host, options, **known_good,
                                         set_name(SetChoice::known_good), &working));
    if (!working) {
      out.add("ran", false).add("reason", "the building does not work on its known-good files");
      return finish(out, true);
    }
  }

  auto before = read_installed_set(options.asterisk_dir);
  if (!before) {
    out.add("ran", false).add("reason", before.error().description);
    return finish(out, true);
  }
  if (auto kept = state->write_set(kBeforeSet, *before); !kept) {
    out.add("ran", false).add("reason", "the files could not be kept: " + kept.error());
    return finish(out, true);
  }
  RunMark mark{options.id, now_seconds(), "running", ""};
  if (auto marked = state->write_mark(mark); !marked) {
    out.add("ran", false).add("reason", marked.error());
    return finish(out, true);
  }
  auto workdir = state->run_dir();
  if (!workdir) {
    out.add("ran", false).add("reason", workdir.error());
    return finish(out, true);
  }
  out.add("ran", true);

  const ToolOutcome tool = host.tool(options.tool, *workdir, options.run_timeout);
  Object tool_json;
  if (tool.status) {
    tool_json.add("status", static_cast<int64_t>(*tool.status));
  } else {
    tool_json.add_null("status").add("failure", tool.failure);
  }
  tool_json.add("stderr", tool.err);
  const ToolLists lists = printed_lists(tool.out);
  const auto realm = station_realm(tool.out);
  if (lists.virtual_rooms) tool_json.add_json("virtual", json_out::numbers(*lists.virtual_rooms));
  if (lists.real_rooms) tool_json.add_json("real", json_out::numbers(*lists.real_rooms));
  if (realm) tool_json.add("realm", *realm);
  out.add("tool", tool_json);

  auto after = read_installed_set(options.asterisk_dir);
  const bool changed = !after || *after != *before;
  out.add("changed", changed);
  if (!after) out.add("after_error", after.error().description);
  const auto faults =
      expectation_faults(options.expect, lists.virtual_rooms, lists.real_rooms, realm);
  out.add_json("expectation_faults", json_out::strings(faults));

  const bool tool_done = tool.status && *tool.status == 0;
  const std::vector<std::string> sections = sections_of(after ? *after : *before);
  const BuildingLook seen =
      tool_done ? wait_until_working(host, sections, options.limits) : look(host, sections);
  out.add("look", seen.json());

  const bool passed = tool_done && seen.working() && faults.empty() && after.has_value();
  if (passed) {
    auto recorded = state->write_set(kKnownGoodSet, *after);
    out.add("known_good", recorded ? "updated" : "not recorded: " + recorded.error());
    mark.outcome = "done";
  } else if (changed || !seen.up()) {
    // What the run changed goes back, unless nothing did and Asterisk is as it was.
    const bool good = options.put_back_from == SetChoice::known_good && *known_good;
    bool working = false;
    out.add("put_back", put_back_and_check(
                            host, options, good ? **known_good : *before,
                            set_name(good ? SetChoice::known_good : SetChoice::before), &working));
    mark.outcome = working ? "failed; put back, working" : "failed; put back, not working";
  } else {
    mark.outcome = "failed; nothing changed";
  }
  out.add("passed", passed);
  mark.stage = "ended";
  (void)state->write_mark(mark);
  (void)state->write_report(out.text());
  return finish(out, true);
}

Report put_back(Host& host, const Options& options) {
  Object out;
  out.add("command", "put-back");
  auto state = StateFolder::open(options.state);
  if (!state) {
    out.add("error", state.error());
    return finish(out, false);
  }
  auto lock = state->lock(options.lock_wait);
  if (!lock) {
    out.add("lock", "busy").add("error", lock.error());
    return finish(out, false);
  }
  auto known_good = state->read_set(kKnownGoodSet);
  if (!known_good || !*known_good) {
    out.add("error", known_good ? "there is no known-good set yet: no run has passed its checks"
                                : known_good.error());
    return finish(out, false);
  }
  bool working = false;
  out.add("put_back", put_back_and_check(host, options, **known_good,
                                         set_name(SetChoice::known_good), &working));
  out.add("working", working);
  return finish(out, true);
}

Report acknowledge(const Options& options) {
  Object out;
  out.add("command", "ack").add("id", options.id);
  auto state = StateFolder::open(options.state);
  if (!state) {
    out.add("error", state.error());
    return finish(out, false);
  }
  auto lock = state->lock(options.lock_wait);
  if (!lock) {
    out.add("lock", "busy").add("error", lock.error());
    return finish(out, false);
  }
  auto mark = state->read_mark();
  const bool ours = mark && *mark && (*mark)->id == options.id;
  if (ours) (void)state->remove_mark();
  out.add("acknowledged", ours);
  return finish(out, ours);
}

}  // namespace kt::guard
