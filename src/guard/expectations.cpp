/*
 * Compares what a run or preview found of a building with what was known before, and words each
 * difference as a fault; no fault means the building is accepted. building_faults first gathers
 * the inventory's differences, then, unless the station is accepted or vouched for by the
 * inventory alone, those against the fleet's register or this host's record. The record is read
 * from the state folder and nothing is written here. Absent optionals carry meaning throughout: an
 * expectation not given is not checked, while a realm or list not found fails one that is.
 */
#include "guard/expectations.h"

#include <algorithm>
#include <set>

#include "text/text.h"

namespace kt::guard {
namespace {

// Works on its own copy, so the caller's list keeps its order. Duplicates stay: {12, 12} still
// differs from {12}.
std::vector<uint16_t> sorted(std::vector<uint16_t> rooms) {
  std::sort(rooms.begin(), rooms.end());
  return rooms;
}

const std::string kToAccept =
    "; to accept it, run with --accept-station (the role's kt_dahua_set_accept_station)"
    " or name its realm in the inventory";

// How the station's apartments compare with those the building had.
std::string apartments_compared(const tool::Lists& lists,
                                const std::optional<ApartmentSections>& had) {
  // Without a known-good set, or with neither list printed, there is nothing to compare and the
  // fault gets no ending. A list printed empty is still compared.
  if (!had || had->names.empty() || (!lists.virtual_rooms && !lists.real_rooms)) return "";
  std::set<std::string> known;
  // Drops the three-character prefix: "kv_12" becomes "12" and "kv_7#99" becomes "7#99". A name
  // must have at least three characters, as substr throws on a shorter one.
  for (const std::string& section : had->names) known.insert(section.substr(3));
  std::set<std::string> found;
  if (lists.virtual_rooms) {
    for (uint16_t n : *lists.virtual_rooms) found.insert(std::to_string(n));
  }
  if (lists.real_rooms) {
    // The suffix matches the section names, and keeps real apartment 7 ("7#99") apart from virtual
    // apartment 7 ("7").
    for (uint16_t n : *lists.real_rooms) found.insert(std::to_string(n) + "#99");
  }
  size_t same = 0;
  for (const std::string& a : found) same += known.contains(a) ? 1 : 0;
  const std::string building = " (it had " + std::to_string(known.size()) + ")";
  if (found.empty()) return "; it holds no apartments" + building;
  // Both sizes must match, or a station with only some of the building's apartments would count as
  // its own. With 12 known and 12 and 13 found, same is 1 of 2, and the last return says "1 of its
  // 2".
  if (same == found.size() && same == known.size())
    return "; its " + std::to_string(same) + " apartments are the building's own";
  if (same == 0)
    return "; none of its " + std::to_string(found.size()) + " apartments is the building's" +
           building;
  return "; " + std::to_string(same) + " of its " + std::to_string(found.size()) +
         " apartments are the building's" + building;
}

std::vector<std::string> station_faults(const Expectations& expect, const StateFolder& state,
                                        const tool::Lists& lists,
                                        const std::optional<std::string>& realm,
                                        const std::optional<ApartmentSections>& had) {
  auto record = state.read_station();
  // A record that cannot be read is itself the fault; it must not pass for a host that has no
  // record.
  if (!record) return {record.error()};
  const std::string compared = apartments_compared(lists, had);
  std::vector<std::string> faults;
  if (expect.registered_realm) {
    const std::string& registered = *expect.registered_realm;
    // This check and the next are independent, so a wrong record and a wrong station are both
    // told. A host without a record passes this one.
    if (*record && (*record)->realm != registered) {
      faults.push_back("this host recorded \"" + (*record)->realm +
                       "\" as the building's door station, where the fleet's register gives it \"" +
                       registered + "\"" + kToAccept);
    }
    // An optional without a value equals no string, so a station that showed no realm is refused
    // here as well.
    if (realm != registered) {
      faults.push_back(
          (realm ? "its realm is \"" + *realm + "\", where" : "it showed no realm, where") +
          std::string(" the fleet's register gives this building \"") + registered + "\"" +
          kToAccept + compared);
    }
    return faults;
  }
  // With no register and no record there is nothing to hold the station to, so a first station
  // passes.
  if (!*record || (*record)->realm == realm) return {};
  const std::string recorded = "\"" + (*record)->realm + "\" was recorded as this building's";
  return {(realm ? "its realm is \"" + *realm + "\", where " + recorded
                 : "it showed no realm, where " + recorded) +
          kToAccept + compared};
}

}  // namespace

bool Expectations::accepts(const std::optional<std::string>& realm) const {
  return realm &&
         std::find(accepted_realms.begin(), accepted_realms.end(), *realm) != accepted_realms.end();
}

std::vector<std::string> expectation_faults(
    const Expectations& expect, const std::optional<std::vector<uint16_t>>& virtual_rooms,
    const std::optional<std::vector<uint16_t>>& real_rooms,
    const std::optional<std::string>& realm) {
  std::vector<std::string> faults;
  // Compares two optionals: since the expected one is set here, a missing realm counts as
  // different.
  if (expect.realm && realm != expect.realm) {
    faults.push_back((realm ? "the door station's realm is \"" + *realm + "\""
                            : std::string("the door station showed no realm")) +
                     ", not \"" + *expect.realm + "\" as the inventory says");
  }
  auto compare = [&](const char* kind, const std::optional<std::vector<uint16_t>>& wanted,
                     const std::optional<std::vector<uint16_t>>& found) {
    // No expectation means no check, but an expected empty list is one: it needs a list that was
    // found and is empty.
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
    // A list that was not found counts as none: two virtual apartments and no real list make 2.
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
                                         const std::optional<std::string>& realm,
                                         const std::optional<ApartmentSections>& had) {
  std::vector<std::string> faults =
      expectation_faults(expect, lists.virtual_rooms, lists.real_rooms, realm);
  // A realm named by the inventory was already compared above and replaces the station check,
  // unless the register gives one too. The list of accepted realms helps only if the station shows
  // one of them.
  if (!accept_station && !expect.accepts(realm) && (!expect.realm || expect.registered_realm)) {
    for (std::string& fault : station_faults(expect, state, lists, realm, had))
      faults.push_back(std::move(fault));
  }
  return faults;
}

}  // namespace kt::guard
