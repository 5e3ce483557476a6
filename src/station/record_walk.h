#pragma once

// The walk over the door station's contact records: record numbers 0, 1, 2
// and on, until as many records as the station counted have been taken.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/console.h"
#include "base/failure.h"
#include "station/queries.h"

namespace kt {

// Where the walk gets its records from; the door station in a real run.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual tl::expected<std::optional<uint32_t>, Stop> record_count() = 0;
  virtual tl::expected<Answer, FetchError> record(uint32_t recno) = 0;
};

// The records of a real door station, with the queries' progress texts.
class StationRecords : public RecordSource {
 public:
  StationRecords(Station station, Console& out, Console& err)
      : station_(std::move(station)), out_(out), err_(err) {}

  tl::expected<std::optional<uint32_t>, Stop> record_count() override {
    return get_record_count(station_, out_, err_);
  }
  tl::expected<Answer, FetchError> record(uint32_t recno) override {
    return get_contact_record(station_, recno, out_, err_);
  }

 private:
  Station station_;
  Console& out_;
  Console& err_;
};

// No building holds more contacts than this; a station that counts more is
// broken, and walking its count could take days and all memory.
inline constexpr uint32_t kMaxRecordCount = 100'000;

// A station that keeps refusing record numbers (one whose count is stale, say)
// is given up on after this many refusals in a row.
inline constexpr uint32_t kRefusalLimit = 10'000;

// What the caller makes of one record that the station did not refuse.
struct Taken {
  std::string log;           // written after the record's echo
  std::optional<Stop> stop;  // ends the walk once the log is out
};
using TakeRecord = std::function<Taken(uint32_t recno, std::string_view record)>;

// Echoes every record fetched on `out`. A refused one earns "Find Bad
// Request!" and does not count; an answer whose status is not 2xx stops the
// walk; every other one goes to `take`.
tl::expected<void, Stop> walk_records(RecordSource& source, Console& out, const TakeRecord& take,
                                      uint32_t refusal_limit = kRefusalLimit);

}  // namespace kt
