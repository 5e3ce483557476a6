#pragma once

// Turns the door station's contact records into the two apartment lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/config_record.h"
#include "common/console.h"
#include "common/failure.h"
#include "dahua_api/records.h"

namespace kt {

struct RoomPlan {
  std::vector<uint16_t> virtual_rooms;  // long numbers without "#"
  std::vector<uint16_t> real_rooms;     // long numbers carrying "#99"

  bool operator==(const RoomPlan&) const = default;
};

// A station that keeps refusing record numbers (one whose count is stale, say)
// is given up on after this many refusals in a row.
inline constexpr uint32_t kRefusalLimit = 10'000;

// What one record text says, and the log lines it earns after its echo.
struct RecordVerdict {
  enum class Kind { refused, taken, bad_number };
  Kind kind = Kind::taken;
  std::string log;
  bool real = false;             // which list `room` goes to
  std::optional<uint16_t> room;  // for taken records with a number
  std::string number_text;       // for bad_number: the text that failed
  std::string number_fault;      // for bad_number: empty, invalid digit or too large
};
RecordVerdict examine_record(std::string_view record);

// Where the walk gets its records from; the door station in a real run.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual tl::expected<std::optional<uint32_t>, Stop> record_count() = 0;
  virtual tl::expected<std::string, FetchError> record(uint32_t recno) = 0;
};

// Takes records 0, 1, 2 ... until as many as the count are taken, echoing
// each one and its verdict on `out`.
tl::expected<RoomPlan, Stop> walk_records(RecordSource& source, Console& out,
                                          uint32_t refusal_limit = kRefusalLimit);

// The whole extraction against the door station that `config` names.
tl::expected<RoomPlan, Stop> extract_rooms(const Config& config, Console& out, Console& err,
                                           const ClientOptions& options = {});

}  // namespace kt
