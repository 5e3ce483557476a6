#include "guard/expectations.h"

#include <algorithm>

#include "text/text.h"

namespace kt::guard {
namespace {

std::vector<uint16_t> sorted(std::vector<uint16_t> rooms) {
  std::sort(rooms.begin(), rooms.end());
  return rooms;
}

std::vector<std::string> station_faults(const StateFolder& state,
                                        const std::optional<std::string>& realm) {
  auto record = state.read_station();
  if (!record) return {record.error()};
  if (!*record || (*record)->realm == realm) return {};
  const std::string recorded = "\"" + (*record)->realm + "\" was recorded as this building's";
  return {(realm ? "its realm is \"" + *realm + "\", where " + recorded
                 : "it showed no realm, where " + recorded) +
          "; to accept it, run with --accept-station (the role's kt_dahua_set_accept_station)"
          " or name its realm in the inventory"};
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

std::vector<std::string> building_faults(const Expectations& expect, bool accept_station,
                                         const StateFolder& state, const tool::Lists& lists,
                                         const std::optional<std::string>& realm) {
  std::vector<std::string> faults =
      expectation_faults(expect, lists.virtual_rooms, lists.real_rooms, realm);
  if (!accept_station && !expect.realm) {
    for (std::string& fault : station_faults(state, realm)) faults.push_back(std::move(fault));
  }
  return faults;
}

}  // namespace kt::guard
