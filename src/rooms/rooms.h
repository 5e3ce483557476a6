#pragma once

// What the door station's contact records say about the building's
// apartments: pure functions over record texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kt {

struct RoomPlan {
  std::vector<uint16_t> virtual_rooms;  // long numbers without "#"
  std::vector<uint16_t> real_rooms;     // long numbers carrying "#99"

  bool operator==(const RoomPlan&) const = default;
};

// An apartment number that does not parse: its text, and "empty",
// "invalid digit" or "too large".
struct BadNumber {
  std::string text;
  std::string fault;
};

// What one record says, and the log lines it earns after its echo.
struct RecordVerdict {
  std::string log;
  std::optional<uint16_t> room;  // the apartment of a monitor record
  bool real = false;             // whether `room` is a real apartment ("#99")
  std::optional<BadNumber> bad_number;
};

// How the station says that a record number holds no record: a line of its
// answer begins, after white space, with "Bad Request".
bool is_refusal(std::string_view record);

// Examines a record the station handed over (not one it refused): whether it
// is an indoor monitor's, and which apartment its long number names.
RecordVerdict examine_record(std::string_view record);

// An optional "+" and decimal digits, at most 65535; leading zeros allowed.
tl::expected<uint16_t, std::string_view> parse_room_number(std::string_view text);

// Files the verdict's apartment, if it has one, in its list.
void add_room(RoomPlan& plan, const RecordVerdict& verdict);

}  // namespace kt
