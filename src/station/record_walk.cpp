/*
 * Reads contact records by rising number until the reported count has been taken, handing each
 * usable one to the caller's function. Refused numbers are gaps that leave the count untouched, so
 * the walk may run well past it. With a count of 2 and number 1 refused, it fetches 0, 1 and 2.
 * Each answer is echoed before the walk acts on a failure or a requested stop.
 */
#include "station/record_walk.h"

#include "station/status.h"

namespace kt {

tl::expected<void, Stop> walk_records(RecordSource& source, Console& out, const TakeRecord& take,
                                      uint32_t refusal_limit) {
  auto count = source.record_count();
  if (!count) return tl::unexpected(count.error());
  if (!*count) {
    return tl::unexpected(Stop{"failed to get the number of contact records",
                               "the door station's answer holds no line \"count=<number>\""});
  }
  if (**count > kMaxRecordCount) {
    return tl::unexpected(Stop{"failed to get the number of contact records",
                               "the door station counts " + std::to_string(**count) +
                                   " contact records, more than the " +
                                   std::to_string(kMaxRecordCount) + " that any building holds"});
  }
  // Counts records still to be taken, not numbers to try; a reported count of 0 ends the walk
  // without a fetch.
  uint32_t remaining = **count;
  uint32_t refused_in_a_row = 0;
  // The 64-bit counter can pass UINT32_MAX and be caught below; a 32-bit one would wrap to 0 and
  // read the same records again.
  for (uint64_t recno = 0; remaining > 0; ++recno) {
    if (recno > UINT32_MAX) {
      return tl::unexpected(Stop{"stopped reading contact records",
                                 "no record numbers left, " + std::to_string(remaining) +
                                     " of the reported records not found"});
    }
    auto record = source.record(static_cast<uint32_t>(recno));
    if (!record) {
      return tl::unexpected(
          fetch_stop("failed to get contact record " + std::to_string(recno), record.error()));
    }
    const std::string& text = record->body;
    // The refusal text is tested before the status, so a refusal sent with an error status is
    // still a gap and does not stop the walk.
    const bool refused = is_refusal(text);
    // Whatever else a failed answer holds, it is no record: taking it would
    // drop an apartment from the building.
    const bool failed = !refused && (record->status < 200 || record->status > 299);
    Taken taken;
    if (refused) {
      taken.log = "Find Bad Request!\n";
    } else if (!failed) {
      taken = take(static_cast<uint32_t>(recno), text);
    }
    // Written before the checks below, so the answer that ends the walk is in the output too. If
    // the write itself fails, that error is the one returned.
    if (auto written = out.write(text + "\n" + taken.log); !written) {
      return tl::unexpected(output_stop(written.error()));
    }
    if (failed) {
      return tl::unexpected(Stop{"failed to get contact record " + std::to_string(recno),
                                 "the door station answered " + status_text(record->status)});
    }
    if (taken.stop) return tl::unexpected(*taken.stop);
    if (!refused) {
      // Only an unbroken run of refusals counts towards the limit. With a limit of 3, two
      // refusals, a record and two more refusals do not end the walk.
      refused_in_a_row = 0;
      --remaining;
      continue;
    }
    if (++refused_in_a_row >= refusal_limit) {
      return tl::unexpected(
          Stop{"stopped reading contact records",
               "the door station refused " + std::to_string(refused_in_a_row) +
                   " record numbers in a row (up to " + std::to_string(recno) + ") with " +
                   std::to_string(remaining) + " of the " + std::to_string(**count) +
                   " records it reported still to be found; check the contact list "
                   "(VideoTalkContact) on the door station, its record count may be stale"});
    }
  }
  return {};
}

}  // namespace kt
