/*
 * Turns the text of one contact record into a verdict and files its room in the plan.
 * examine_record() looks for the monitor line, then for the first long-number line, cuts the value
 * out of it and hands the number part to parse_room_number(). The verdict gathers its log text
 * along the way, so an early return still carries what was found up to then. Nothing is kept
 * between records.
 */
#include "rooms/rooms.h"

#include <algorithm>

#include "base/console_texts.h"
#include "text/text.h"

namespace kt {
namespace {

constexpr std::string_view kLongNumberKey = "record.VTLongNumber=";

}  // namespace

bool is_refusal(std::string_view record) {
  return text::any_line_begins_with(record, "Bad Request");
}

tl::expected<uint16_t, std::string_view> parse_room_number(std::string_view text) {
  // The limit given to the parser keeps the result within 16 bits, so the cast loses nothing.
  return text::parse_unsigned(text, UINT16_MAX).map([](uint32_t n) {
    return static_cast<uint16_t>(n);
  });
}

RecordVerdict examine_record(std::string_view record) {
  RecordVerdict verdict;
  if (!text::any_line_begins_with(record, "record.Type=VTH")) return verdict;
  verdict.log = texts::kMonitor;

  const text::Lines lines(record);
  auto found = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
    return l.find(kLongNumberKey) != std::string_view::npos;
  });
  if (found == lines.end()) {
    verdict.log += texts::kNoLongNumber;
    return verdict;
  }
  // The value runs from the line's first "=" to the next one.
  const std::string_view line = *found;
  std::string_view value = line.substr(line.find('=') + 1);
  value = value.substr(0, value.find('='));

  std::string_view number;
  if (value.find("#99") != std::string_view::npos) {
    verdict.log += std::string(texts::kRealRoom) + std::string(value) + "\n";
    verdict.real = true;
    // The number ends at the first "#", so "5#1#99" gives 5. It is not trimmed, unlike a virtual
    // one: " 5#99" becomes a bad number.
    number = value.substr(0, value.find('#'));
  } else if (value.find('#') == std::string_view::npos) {
    verdict.log += std::string(texts::kVirtualRoom) + std::string(value) + "\n";
    number = text::trim(value);
  } else {
    // Some other "#" suffix: not an apartment line of ours.
    verdict.log += std::string(texts::kLongNumber) + std::string(value) + "\n";
    return verdict;
  }
  auto parsed = parse_room_number(number);
  if (!parsed) {
    // Returning here leaves out the closing long-number log line.
    verdict.bad_number = BadNumber{std::string(number), std::string(parsed.error())};
    return verdict;
  }
  verdict.room = *parsed;
  verdict.log += std::string(texts::kLongNumber) + std::string(value) + "\n";
  return verdict;
}

void add_room(RoomPlan& plan, const RecordVerdict& verdict) {
  if (verdict.room) (verdict.real ? plan.real_rooms : plan.virtual_rooms).push_back(*verdict.room);
}

}  // namespace kt
