#pragma once

// What is known of the building before a run, against what the tool found
// there: the inventory's word and the door station recorded on this host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asterisk/wizard.h"
#include "base/console_output.h"
#include "guard/state.h"

namespace kt::guard {

// What the inventory knows of the building; each part is checked when given.
struct Expectations {
  std::optional<std::vector<uint16_t>> virtual_rooms;
  std::optional<std::vector<uint16_t>> real_rooms;
  std::optional<uint32_t> count;     // apartments of both kinds
  std::optional<std::string> realm;  // the door station's Digest realm
  // The realm the fleet's register (on the controller, which sees every
  // building) gives this building: the station must show it, and this
  // host's own record, where it has one, must say the same.
  std::optional<std::string> registered_realm;
  // Realms the operator accepts in place of the recorded or registered one:
  // a replaced station, named.
  std::vector<std::string> accepted_realms;

  bool accepts(const std::optional<std::string>& realm) const;
};

// What differs between what the tool found and what the inventory expects.
std::vector<std::string> expectation_faults(
    const Expectations& expect, const std::optional<std::vector<uint16_t>>& virtual_rooms,
    const std::optional<std::vector<uint16_t>>& real_rooms,
    const std::optional<std::string>& realm);

// The same, then the door station against the one the fleet's register
// gives the building and the one recorded on this host. A realm the
// inventory names is the operator's word and needs no record; so is
// `accept_station`, the switch that accepts a replaced one. A station
// refused says how its apartments compare with those the building had
// (`had`, its known-good set's), so that a firmware update that renamed the
// building's own station is told from another building's.
std::vector<std::string> building_faults(const Expectations& expect, bool accept_station,
                                         const StateFolder& state, const tool::Lists& lists,
                                         const std::optional<std::string>& realm,
                                         const std::optional<ApartmentSections>& had);

}  // namespace kt::guard
