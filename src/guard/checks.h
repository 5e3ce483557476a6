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

struct BuildingLook {
  bool active = false;                            // the service manager has Asterisk active
  bool answers = false;                           // its console answers, fully booted
  std::optional<std::string> trunk;               // the trunk's registration state
  std::map<std::string, std::string> apartments;  // each section's registration state
  std::vector<std::string> missing_endpoints;     // sections Asterisk has no endpoint for
  // Sections of the wizard file left unchecked (ApartmentSections::beyond):
  // a building not looked at whole is not said to work.
  size_t sections_beyond = 0;

  bool up() const { return active && answers; }
  bool registered() const;
  bool working() const {
    return up() && registered() && missing_endpoints.empty() && sections_beyond == 0;
  }
  // Nothing still on its way: every registration either registered or
  // refused, so waiting longer would not help.
  bool settled() const;
  // What is wrong, for a report: "Asterisk is not active", "the trunk is
  // Rejected", "kv_12 is Unregistered", ...
  std::vector<std::string> faults() const;
  json_out::Object json() const;
};

struct Limits {
  std::chrono::seconds health{60};        // for Asterisk to be active and answer
  std::chrono::seconds registration{60};  // then for the registrations
  std::chrono::milliseconds interval{1000};
};

// One look, now. `sections` are the apartment sections of the wizard file.
BuildingLook look(Host& host, const ApartmentSections& sections);

// Looks until the building works, or the limits are up, or the
// registrations have settled without working; gives the last look.
BuildingLook wait_until_working(Host& host, const ApartmentSections& sections,
                                const Limits& limits);

// Restarts Asterisk through the service manager; the failure text, if any.
std::optional<std::string> restart_asterisk(Host& host, std::chrono::seconds limit);

}  // namespace kt::guard
