/*
 * Questions Asterisk through the host and judges from the answers whether the building works. A
 * look first copies what is known of the installed files, then asks in turn whether the service is
 * active, whether the console is fully booted, and which registrations and endpoints exist,
 * stopping at the first of the two opening questions that fails. The judgements, the fault list
 * and the JSON are all worked out from that one snapshot. The wait repeats whole looks, so no
 * state is carried from one to the next.
 */
#include "guard/checks.h"

#include "guard/console_views.h"

namespace kt::guard {
namespace {

// Holds for each command by itself; one look makes up to four, the systemctl query among them.
constexpr std::chrono::seconds kConsoleLimit{15};
constexpr std::string_view kRegistered = "Registered";
constexpr std::string_view kUnregistered = "Unregistered";

Outcome console(Host& host, const std::string& command) {
  return host.console(command, kConsoleLimit);
}

}  // namespace

// A missing trunk compares unequal to the text, so it counts as not registered. With no apartments
// the trunk alone decides, which is why working() also checks the files.
bool BuildingLook::registered() const {
  if (trunk != kRegistered) return false;
  for (const auto& [name, state] : apartments) {
    if (state != kRegistered) return false;
  }
  return true;
}

// An empty or "Unregistered" state may still change, and so may a missing trunk. With the trunk
// "Rejected" and each apartment "Registered" this is true while registered() is false, so a wait
// ends without success.
bool BuildingLook::settled() const {
  if (!up()) return false;
  auto done = [](const std::optional<std::string>& state) {
    return state && !state->empty() && *state != kUnregistered;
  };
  if (!done(trunk)) return false;
  for (const auto& [name, state] : apartments) {
    if (!done(state)) return false;
  }
  return true;
}

namespace {

std::string apartments_text(size_t n) {
  return std::to_string(n) + (n == 1 ? " apartment" : " apartments");
}

}  // namespace

std::vector<std::string> BuildingLook::faults() const {
  // The files first: they are wrong whatever Asterisk does.
  std::vector<std::string> found;
  if (unreadable) found.push_back(*unreadable);
  // Skipped for unreadable files: their section count is 0 only because nothing was read, and a
  // shortage would be a second, misleading fault.
  if (expected && !unreadable && sections < *expected)
    found.push_back(apartments_text(*expected) + " expected, " + std::to_string(sections) +
                    " installed");
  if (sections_beyond != 0) {
    found.push_back(std::to_string(sections_beyond) +
                    " apartment sections of the wizard file are not checked: beyond the first " +
                    std::to_string(sections_limit) + " or with names over " +
                    std::to_string(kMaxSectionName) + " bytes");
  }
  // A look that ends early leaves the trunk unset and the apartments' states empty, so going on
  // would list faults nobody has checked. The same holds for the console below.
  if (!active) {
    found.emplace_back("Asterisk is not active");
    return found;
  }
  if (!answers) {
    found.emplace_back("Asterisk does not answer on its console");
    return found;
  }
  if (trunk != kRegistered)
    found.push_back("the trunk to the cloud is " + (trunk ? *trunk : std::string("missing")));
  for (const auto& [name, state] : apartments) {
    if (state != kRegistered)
      found.push_back(name + " is " + (state.empty() ? std::string("not registering") : state));
  }
  for (const std::string& name : missing_endpoints) found.push_back(name + " has no endpoint");
  return found;
}

json_out::Object BuildingLook::json() const {
  json_out::Object registrations;
  for (const auto& [name, state] : apartments) registrations.add(name, state);
  json_out::Object out;
  out.add("active", active).add("answers", answers);
  // The key is always present: null tells a trunk without a registration from one in a bad state.
  if (trunk) {
    out.add("trunk", *trunk);
  } else {
    out.add_null("trunk");
  }
  out.add("apartments", registrations)
      .add_json("missing_endpoints", json_out::strings(missing_endpoints));
  if (sections_beyond != 0) out.add("sections_beyond", static_cast<int64_t>(sections_beyond));
  if (unreadable) out.add("unreadable", *unreadable);
  if (expected) out.add("expected_apartments", static_cast<int64_t>(*expected));
  out.add("working", working()).add_json("faults", json_out::strings(faults()));
  return out;
}

BuildingLook look(Host& host, const Installed& installed) {
  const ApartmentSections& sections = installed.sections;
  BuildingLook seen;
  // Every section starts with an empty state, so one that Asterisk does not list still appears in
  // the report, as "not registering".
  for (const std::string& name : sections.names) seen.apartments[name] = "";
  seen.sections_beyond = sections.beyond;
  seen.sections_limit = sections.limit;
  seen.sections = sections.count();
  seen.unreadable = installed.unreadable;
  seen.expected = installed.expected;
  // The facts about the files are filled in by now, so the early returns below still report them.
  Outcome active = host.command({"systemctl", "is-active", "asterisk"}, kConsoleLimit);
  seen.active = active.ok();
  if (!seen.active) return seen;
  Outcome booted = console(host, "core waitfullybooted");
  seen.answers = booted.ok() && fully_booted(booted.output);
  if (!seen.answers) return seen;
  Outcome registrations = console(host, "pjsip show registrations");
  const auto states = registration_states(registrations.output);
  if (auto it = states.find(kTrunkSection); it != states.end()) seen.trunk = it->second;
  // Only sections of the wizard file are looked up; other registrations that Asterisk lists are
  // ignored.
  for (auto& [name, state] : seen.apartments) {
    if (auto it = states.find(name); it != states.end()) state = it->second;
  }
  Outcome endpoints = console(host, "pjsip show endpoints");
  const auto names = endpoint_names(endpoints.output);
  for (const std::string& name : sections.names) {
    if (!names.contains(name)) seen.missing_endpoints.push_back(name);
  }
  return seen;
}

BuildingLook wait_until_working(Host& host, const Installed& installed, const Limits& limits) {
  const auto start = host.now();
  BuildingLook seen = look(host, installed);
  // First up, then registered: each has its own time from when it began.
  auto up_by = start + limits.health;
  // The deadline is tested between looks, so a look begun just before it can end after it.
  while (!seen.up() && host.now() < up_by) {
    host.pause(limits.interval);
    seen = look(host, installed);
  }
  if (!seen.up()) return seen;
  // Counted from when Asterisk came up, so a slow start takes nothing from the registrations: with
  // the default limits the two waits allow 60 and then another 60 seconds.
  const auto registered_by = host.now() + limits.registration;
  // If Asterisk goes down again here, the look is neither working nor settled, and the loop goes
  // on until the deadline.
  while (!seen.working() && !seen.settled() && host.now() < registered_by) {
    host.pause(limits.interval);
    seen = look(host, installed);
  }
  return seen;
}

std::optional<std::string> restart_asterisk(Host& host, std::chrono::seconds limit) {
  Outcome done = host.command({"systemctl", "restart", "asterisk"}, limit);
  if (done.ok()) return std::nullopt;
  // An outcome that is not ok and has no failure text must carry an exit status, which is read
  // below without a test. Status 1 with the output "Job failed\n" gives "systemctl restart
  // asterisk failed (1): Job failed".
  if (!done.failure.empty()) return done.failure;
  std::string said = done.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return "systemctl restart asterisk failed (" + std::to_string(*done.status) + ")" +
         (said.empty() ? "" : ": " + said);
}

}  // namespace kt::guard
