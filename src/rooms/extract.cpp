/*
 * Asks the station how many contact records it holds, then reads record numbers from 0 upwards
 * until that many are found, adding each to a RoomPlan. Refused numbers are gaps and do not count
 * as found. The source and the walk print through one watched console, so a failed write is
 * reported as an output failure whichever of them met it. Any stop gives up the whole plan, never
 * a partial one.
 */
#include "rooms/extract.h"

#include <utility>

#include "base/console_texts.h"
#include "base/status_text.h"

namespace kt {
namespace {

// A console that remembers its first failed write, so the walk can tell a
// failure of its own output from one of the station.
class WatchedConsole : public Console {
 public:
  explicit WatchedConsole(Console& inner) : inner_(inner) {}
  tl::expected<void, std::string> write(std::string_view text) override {
    // After the first failure nothing more reaches the inner console, and the same error is
    // returned each time.
    if (failure_) return tl::unexpected(*failure_);
    auto written = inner_.write(text);
    if (!written) failure_ = written.error();
    return written;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  Console& inner_;
  std::optional<std::string> failure_;
};

constexpr std::string_view kCountStep = "failed to get the number of contact records";

std::string record_step(uint32_t recno) {
  return "failed to get contact record " + std::to_string(recno);
}

// The walk itself. `console` is also the one the source prints through, if
// it prints at all.
tl::expected<RoomPlan, Stop> walk(RecordSource& source, WatchedConsole& console,
                                  uint32_t refusal_limit) {
  // A failed write to our own output is that, whatever step it befell.
  auto stop = [&console](std::string_view step, std::string cause) {
    if (console.failure()) return tl::unexpected(output_stop(*console.failure()));
    return tl::unexpected(Stop{std::string(step), std::move(cause)});
  };

  auto count = source.record_count(console);
  if (!count) return stop(kCountStep, count.error().text);
  // The count has two layers: the request may fail, handled above, or succeed with an answer that
  // names no count.
  if (!*count)
    return stop(kCountStep, "the door station's answer holds no line \"count=<number>\"");
  if (**count > kMaxRecordCount) {
    return stop(kCountStep, "the door station counts " + std::to_string(**count) +
                                " contact records, more than the " +
                                std::to_string(kMaxRecordCount) + " that any building holds");
  }

  RoomPlan plan;
  // Falls only when a record is found. With a count of 3 and number 1 refused, numbers 0 to 3 are
  // read. A count of 0 skips the loop and gives an empty plan.
  uint32_t remaining = **count;
  uint32_t refused_in_a_row = 0;
  // The counter is wider than a record number so that passing the last one is noticed; a 32-bit
  // counter would wrap to 0 and read the same records again.
  for (uint64_t recno = 0; remaining > 0; ++recno) {
    if (recno > UINT32_MAX) {
      return stop("stopped reading contact records", "no record numbers left, " +
                                                         std::to_string(remaining) +
                                                         " of the reported records not found");
    }
    const auto number = static_cast<uint32_t>(recno);
    const std::string step = record_step(number);
    if (auto written =
            console.write(std::string(texts::kRecordNumber) + std::to_string(number) + "\n");
        !written) {
      return stop(step, written.error());
    }
    auto record = source.record(number, console);
    if (!record) return stop(step, record.error().text);

    const std::string& text = record->body;
    // A refusal is told by the body, so it counts as a gap whatever its HTTP status.
    const bool refused = is_refusal(text);
    // Whatever else a failed answer holds, it is no record: taking it would
    // drop an apartment from the building.
    const bool failed = !refused && (record->status < 200 || record->status > 299);
    RecordVerdict verdict;
    if (!refused && !failed) verdict = examine_record(text);
    const std::string_view log = refused ? texts::kRefused : std::string_view(verdict.log);
    // The answer is printed before it is judged, so the output also shows the one that stopped the
    // walk.
    if (auto written = console.write(text + "\n" + std::string(log)); !written) {
      return stop(step, written.error());
    }
    if (failed) return stop(step, "the door station answered " + status_text(record->status));
    if (verdict.bad_number) {
      return stop("bad apartment number \"" + verdict.bad_number->text + "\" in contact record " +
                      std::to_string(number),
                  verdict.bad_number->fault);
    }
    if (!refused) {
      add_room(plan, verdict);
      refused_in_a_row = 0;
      --remaining;
      continue;
    }
    // A found record resets this count, so gaps spread among records do not add up. With a limit
    // of 3, refusals of numbers 4, 5 and 6 stop the walk at 6.
    if (++refused_in_a_row >= refusal_limit) {
      return stop("stopped reading contact records",
                  "the door station refused " + std::to_string(refused_in_a_row) +
                      " record numbers in a row (up to " + std::to_string(number) + ") with " +
                      std::to_string(remaining) + " of the " + std::to_string(**count) +
                      " records it reported still to be found; check the contact list "
                      "(VideoTalkContact) on the door station, its record count may be stale");
    }
  }
  return plan;
}

}  // namespace

tl::expected<RoomPlan, Stop> extract_rooms(RecordSource& source, Console& out,
                                           uint32_t refusal_limit) {
  WatchedConsole console(out);
  return walk(source, console, refusal_limit);
}

}  // namespace kt
