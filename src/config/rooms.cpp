/*
 * Reads a door station's contact records and sorts their apartment numbers into real and virtual
 * rooms. examine_record judges one record's text without any input or output. walk_records asks a
 * RecordSource for record numbers from 0 upwards, prints each text with its log, and acts on the
 * verdict until as many records are taken as the source counted. extract_rooms runs that walk
 * against the station through StationRecords.
 */
#include "config/rooms.h"

#include <algorithm>

#include "text/text.h"

namespace kt {
namespace {

constexpr std::string_view kLongNumberKey = "record.VTLongNumber=";

// Leading white space is ignored and the rest of the line is free: an indented "record.Type=VTH2"
// matches "record.Type=VTH", while "xrecord.Type=VTH" does not.
bool any_line_starts_with(const std::vector<std::string_view>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
    return text::trim_start(line).starts_with(prefix);
  });
}

// Takes 0 to 65535, so the cast loses nothing; 65536 is "too large". The fault's text becomes the
// cause of the Stop that ends the walk.
tl::expected<uint16_t, std::string> parse_room_number(std::string_view s) {
  auto number = text::parse_unsigned(s, UINT16_MAX);
  if (number) return static_cast<uint16_t>(*number);
  switch (number.error()) {
    case text::NumberFault::empty:
      return tl::unexpected(std::string("empty"));
    case text::NumberFault::invalid_digit:
      return tl::unexpected(std::string("invalid digit"));
    case text::NumberFault::too_large:
      break;
  }
  return tl::unexpected(std::string("too large"));
}

// Feeds the walk from the real station. It keeps its own Station but only refers to the two
// consoles, which must outlive it.
class StationRecords : public RecordSource {
 public:
  StationRecords(Station station, Console& out, Console& err)
      : station_(std::move(station)), out_(out), err_(err) {}

  tl::expected<std::optional<uint32_t>, Stop> record_count() override {
    return get_record_count(station_, out_, err_);
  }
  tl::expected<std::string, FetchError> record(uint32_t recno) override {
    return get_contact_record(station_, recno, out_, err_);
  }

 private:
  Station station_;
  Console& out_;
  Console& err_;
};

}  // namespace

RecordVerdict examine_record(std::string_view record) {
  RecordVerdict verdict;
  const std::vector<std::string_view> lines = text::split_lines(record);
  // Tested before the type, so a text holding both lines counts as refused.
  if (any_line_starts_with(lines, "Bad Request")) {
    verdict.kind = RecordVerdict::Kind::refused;
    verdict.log = "Find Bad Request!\n";
    return verdict;
  }
  // Not a monitor: the verdict stays "taken" with no room and no log, and the walk still counts
  // the record.
  if (!any_line_starts_with(lines, "record.Type=VTH")) return verdict;
  verdict.log = "Найден монитор\n";

  // Unlike the type, the key may stand anywhere in a line. Only the first line that holds it is
  // used.
  auto line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
    return l.find(kLongNumberKey) != std::string_view::npos;
  });
  if (line == lines.end()) {
    verdict.log += "Строка record.VTLongNumber= не найдена\n";
    return verdict;
  }
  // The value runs from the line's first "=" to the next one.
  std::string_view value = line->substr(line->find('=') + 1);
  // "12=34" gives "12". Without a second "=", find returns npos and the whole rest is kept.
  value = value.substr(0, value.find('='));

  std::string_view number;
  // "#99" may stand anywhere in the value, so "5#991" and "5#1#99" are real rooms too, both with
  // number 5.
  if (value.find("#99") != std::string_view::npos) {
    verdict.log += "Real room = " + std::string(value) + "\n";
    verdict.real = true;
    // Cut at the first "#" and not trimmed, so " 5#99" leaves " 5", which is refused as an invalid
    // digit. The virtual branch below does trim.
    number = value.substr(0, value.find('#'));
  } else if (value.find('#') == std::string_view::npos) {
    verdict.log += "virtual room = " + std::string(value) + "\n";
    number = text::trim(value);
  } else {
    // Some other "#" suffix: not an apartment line of ours.
    verdict.log += "VTLongNumber = " + std::string(value) + "\n";
    return verdict;
  }
  auto parsed = parse_room_number(number);
  // The closing VTLongNumber log line is added only after this check, so a bad number's log ends
  // with its "room =" line.
  if (!parsed) {
    verdict.kind = RecordVerdict::Kind::bad_number;
    verdict.number_text = std::string(number);
    verdict.number_fault = parsed.error();
    return verdict;
  }
  verdict.room = *parsed;
  verdict.log += "VTLongNumber = " + std::string(value) + "\n";
  return verdict;
}

tl::expected<RoomPlan, Stop> walk_records(RecordSource& source, Console& out,
                                          uint32_t refusal_limit) {
  auto count = source.record_count();
  if (!count) return tl::unexpected(count.error());
  // Two layers: the outer one failed above if the request did; an empty inner one means an answer
  // without a count.
  if (!*count) {
    return tl::unexpected(Stop{"failed to get the number of contact records",
                               "the door station's answer holds no line \"count=<number>\""});
  }
  RoomPlan plan;
  uint32_t remaining = **count;
  uint32_t refused_in_a_row = 0;
  // 64 bits wide, so that it can pass UINT32_MAX and be caught below; a 32-bit counter would wrap
  // to 0 and read the same records again.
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
    RecordVerdict verdict = examine_record(*record);
    // Printed before the verdict is acted on, so the record that stops the run can be seen in the
    // output.
    if (auto written = out.write(*record + "\n" + verdict.log); !written) {
      return tl::unexpected(output_stop(written.error()));
    }
    switch (verdict.kind) {
      case RecordVerdict::Kind::refused:
        // With a limit of 50 and record 2 the last one taken, numbers 3 to 52 are refused and the
        // walk stops at 52.
        if (++refused_in_a_row >= refusal_limit) {
          return tl::unexpected(
              Stop{"stopped reading contact records",
                   "the door station refused " + std::to_string(refused_in_a_row) +
                       " record numbers in a row (up to " + std::to_string(recno) + ") with " +
                       std::to_string(remaining) + " of the " + std::to_string(**count) +
                       " records it reported still to be found; check the contact list "
                       "(VideoTalkContact) on the door station, its record count may be stale"});
        }
        // Goes on to the next number without lowering remaining: a refused number is a gap, not
        // one of the counted records.
        continue;
      case RecordVerdict::Kind::bad_number:
        return tl::unexpected(Stop{"bad apartment number \"" + verdict.number_text +
                                       "\" in contact record " + std::to_string(recno),
                                   verdict.number_fault});
      case RecordVerdict::Kind::taken:
        break;
    }
    // Any taken record ends the run of refusals and uses up one of the count, even if it gave no
    // room.
    refused_in_a_row = 0;
    if (verdict.room)
      (verdict.real ? plan.real_rooms : plan.virtual_rooms).push_back(*verdict.room);
    --remaining;
  }
  return plan;
}

tl::expected<RoomPlan, Stop> extract_rooms(const Config& config, Console& out, Console& err,
                                           const ClientOptions& options) {
  StationRecords source(Station{config.ip_intercom, config.password_intercom, options}, out, err);
  return walk_records(source, out);
}

}  // namespace kt
