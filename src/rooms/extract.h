#pragma once

// Room extraction: the walk over the door station's contact records, record
// numbers 0, 1, 2 and on until as many as the station counted have been
// taken, and the two apartment lists they give.

#include <cstdint>
#include <optional>
#include <tl/expected.hpp>

#include "base/console.h"
#include "base/failure.h"
#include "base/fetch.h"
#include "rooms/rooms.h"

namespace kt {

// Where the records come from; the door station in a real run. `out` is the
// console the walk prints on: a source that shows its work prints there, so
// that a failed write stops the walk as one of its own, not as a failed fetch.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // How many records there are; nothing when the answer holds no count.
  virtual tl::expected<std::optional<uint32_t>, FetchError> record_count(Console& out) = 0;
  // The answer for one record number, whatever its status.
  virtual tl::expected<Answer, FetchError> record(uint32_t recno, Console& out) = 0;
};

// No building holds more contacts than this; a station that counts more is
// broken, and walking its count could take days and all memory.
inline constexpr uint32_t kMaxRecordCount = 100'000;

// A station that keeps refusing record numbers (one whose count is stale, say)
// is given up on after this many refusals in a row.
inline constexpr uint32_t kRefusalLimit = 10'000;

// Walks the records of `source`, printing each one and what it says on
// `out`, and sorts the monitors' apartments into the two lists. A refused
// record ("Bad Request") is skipped and does not count; an answer that is
// neither a refusal nor a success, and every failure on the way, is a fatal
// stop.
tl::expected<RoomPlan, Stop> extract_rooms(RecordSource& source, Console& out,
                                           uint32_t refusal_limit = kRefusalLimit);

}  // namespace kt
