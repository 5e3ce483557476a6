#pragma once

// Whether the building works: Asterisk up, its trunk to the cloud and every
// apartment's registration at the door station registered, an endpoint for
// every apartment section of the wizard file.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "asterisk/wizard.h"
#include "guard/host.h"
#include "text/json_out.h"

namespace kt::guard {

// The installed files as a look holds the building to them.
struct Installed {
  ApartmentSections sections;             // of the installed wizard file
  std::optional<std::string> unreadable;  // why the installed files could not be read
  std::optional<size_t> expected;         // apartments the building holds, where known
};

struct BuildingLook {
  bool active = false;                            // the service manager has Asterisk active
  bool answers = false;                           // its console answers, fully booted
  std::optional<std::string> trunk;               // the trunk's registration state
  std::map<std::string, std::string> apartments;  // each section's registration state
  std::vector<std::string> missing_endpoints;     // sections Asterisk has no endpoint for
  // Sections of the wizard file left unchecked (ApartmentSections::beyond):
  // a building not looked at whole is not said to work.
  size_t sections_beyond = 0;
  size_t sections_limit = kMaxApartmentSections;
  // With no section read, "every apartment registered" holds of none: files
  // that cannot be read, or fewer sections than the building holds, are no
  // working building.
  std::optional<std::string> unreadable;
  size_t sections = 0;  // apartment sections of the installed wizard file
  std::optional<size_t> expected;

  bool up() const { return active && answers; }
  bool registered() const;
  bool files_hold_the_building() const {
    return !unreadable && sections_beyond == 0 && (!expected || sections >= *expected);
  }
  bool working() const {
    return up() && registered() && missing_endpoints.empty() && files_hold_the_building();
  }
  // Nothing still on its way: every registration either registered or
  // refused, so waiting longer would not help.
  bool settled() const;
  // What is wrong, for a report: "Asterisk is not active", "the trunk is
  // Rejected", "kv_12 is Unregistered", "2 apartments expected, 0 installed", ...
  std::vector<std::string> faults() const;
  json_out::Object json() const;
};

struct Limits {
  std::chrono::seconds health{60};        // for Asterisk to be active and answer
  std::chrono::seconds registration{60};  // then for the registrations
  std::chrono::milliseconds interval{1000};
};

// One look, now, at the building `installed` says it has.
BuildingLook look(Host& host, const Installed& installed);

// Looks until the building works, or the limits are up, or the
// registrations have settled without working; gives the last look.
BuildingLook wait_until_working(Host& host, const Installed& installed, const Limits& limits);

// Restarts Asterisk through the service manager; the failure text, if any.
std::optional<std::string> restart_asterisk(Host& host, std::chrono::seconds limit);

}  // namespace kt::guard
