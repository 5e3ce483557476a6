/*
 * Builds the RoomPlan by handing walk_records a callback that examines one record at a time, files
 * its room and passes back the text to log. The plan is given out only when the whole walk
 * succeeds, so a stop halfway never yields a partial list.
 */
#include "driver/extract_rooms.h"

namespace kt {

tl::expected<RoomPlan, Stop> extract_rooms(RecordSource& source, Console& out,
                                           uint32_t refusal_limit) {
  RoomPlan plan;
  auto take = [&plan](uint32_t recno, std::string_view record) {
    RecordVerdict verdict = examine_record(record);
    // Only the log is moved out of the verdict; bad_number and what add_room reads are still
    // needed below.
    Taken taken{std::move(verdict.log), std::nullopt};
    if (verdict.bad_number) {
      taken.stop = Stop{"bad apartment number \"" + verdict.bad_number->text +
                            "\" in contact record " + std::to_string(recno),
                        verdict.bad_number->fault};
    }
    add_room(plan, verdict);
    return taken;
  };
  if (auto walked = walk_records(source, out, take, refusal_limit); !walked) {
    return tl::unexpected(walked.error());
  }
  return plan;
}

tl::expected<RoomPlan, Stop> extract_rooms(const Config& config, Console& out, Console& err,
                                           const ClientOptions& options) {
  StationRecords source(Station{config.ip_intercom, config.password_intercom, options}, out, err);
  return extract_rooms(source, out);
}

}  // namespace kt
