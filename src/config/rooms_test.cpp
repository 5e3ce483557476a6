/*
 * Checks the judging of single record texts through examine_record, and the walk over many of them
 * through walk_records with a station held in memory. The tables fix the exact log text as well as
 * the verdict, because the walk prints that log as it stands. The walk tests also look at which
 * record numbers were asked for, which shows where the walk stopped and that it asked for nothing
 * beyond.
 */
#include "config/rooms.h"

#include <gtest/gtest.h>

#include <map>

namespace kt {
namespace {

using Kind = RecordVerdict::Kind;

TEST(ExamineRecord, ClassifiesRecordsAndWritesTheirLog) {
  struct Case {
    std::string record;
    Kind kind;
    std::string log;
    std::optional<uint16_t> room;
    bool real = false;
  };
  const std::string monitor = "Найден монитор\n";
  const std::string vth = "record.Type=VTH\n";
  // Where the number follows a byte escape, the literal is split in two, since a hex escape takes
  // in every hex digit after it and would swallow the "12". The expected room shows that those
  // bytes are trimmed from the number, while the log keeps the value untrimmed.
  const std::vector<Case> cases = {
      {vth + "record.VTLongNumber=101\n", Kind::taken,
       monitor + "virtual room = 101\nVTLongNumber = 101\n", 101},
      {vth + "record.VTLongNumber= 101 \n", Kind::taken,
       monitor + "virtual room =  101 \nVTLongNumber =  101 \n", 101},
      {vth + "record.VTLongNumber=\xC2\xA0"
             "12\xE3\x80\x80",
       Kind::taken,
       monitor + "virtual room = \xC2\xA0"
                 "12\xE3\x80\x80\nVTLongNumber = \xC2\xA0"
                 "12\xE3\x80\x80\n",
       12},
      {"record.Type=VTH\r\nrecord.VTLongNumber=12\r\n", Kind::taken,
       monitor + "virtual room = 12\nVTLongNumber = 12\n", 12},
      {vth + "record.VTLongNumber=5#99", Kind::taken,
       monitor + "Real room = 5#99\nVTLongNumber = 5#99\n", 5, true},
      {vth + "record.VTLongNumber=5#991", Kind::taken,
       monitor + "Real room = 5#991\nVTLongNumber = 5#991\n", 5, true},
      {vth + "record.VTLongNumber=5#1#99", Kind::taken,
       monitor + "Real room = 5#1#99\nVTLongNumber = 5#1#99\n", 5, true},
      {vth + "record.VTLongNumber=12#1", Kind::taken, monitor + "VTLongNumber = 12#1\n",
       std::nullopt},
      {vth + "record.VTLongNumber=12=34", Kind::taken,
       monitor + "virtual room = 12\nVTLongNumber = 12\n", 12},
      {vth + "record.VTLongNumber=+7", Kind::taken,
       monitor + "virtual room = +7\nVTLongNumber = +7\n", 7},
      {vth + "record.VTLongNumber=000065535", Kind::taken,
       monitor + "virtual room = 000065535\nVTLongNumber = 000065535\n", 65535},
      {vth + "record.VTLongNumber=0", Kind::taken, monitor + "virtual room = 0\nVTLongNumber = 0\n",
       0},
      // the long number may come first; only the first long-number line counts
      {"record.VTLongNumber=8\r\n\trecord.Type=VTH\r\nrecord.VTLongNumber=9\r\n", Kind::taken,
       monitor + "virtual room = 8\nVTLongNumber = 8\n", 8},
      {"  record.Type=VTH2\nrecord.VTLongNumber=3", Kind::taken,
       monitor + "virtual room = 3\nVTLongNumber = 3\n", 3},
      {vth, Kind::taken, monitor + "Строка record.VTLongNumber= не найдена\n", std::nullopt},
      // not monitors: taken without a word
      {"record.Type=VTO\nrecord.VTLongNumber=1", Kind::taken, "", std::nullopt},
      {"xrecord.Type=VTH\nrecord.VTLongNumber=1", Kind::taken, "", std::nullopt},
      {"record.Type = VTH\nrecord.VTLongNumber=1", Kind::taken, "", std::nullopt},
      {"record.VTLongNumber=1", Kind::taken, "", std::nullopt},
      {"", Kind::taken, "", std::nullopt},
      // refused record numbers, tested before anything else
      {"Error\r\nBad Request!\r\n", Kind::refused, "Find Bad Request!\n", std::nullopt},
      {"Error\n\t  Bad Request!", Kind::refused, "Find Bad Request!\n", std::nullopt},
      {vth + "Bad Request\nrecord.VTLongNumber=1", Kind::refused, "Find Bad Request!\n",
       std::nullopt},
      {"Error: Bad Request\n" + vth + "record.VTLongNumber=4", Kind::taken,
       monitor + "virtual room = 4\nVTLongNumber = 4\n", 4},
      {"bad request\n", Kind::taken, "", std::nullopt},
  };
  for (const Case& c : cases) {
    RecordVerdict v = examine_record(c.record);
    EXPECT_EQ(v.kind, c.kind) << c.record;
    EXPECT_EQ(v.log, c.log) << c.record;
    EXPECT_EQ(v.room, c.room) << c.record;
    // Without a room, real chooses no list, so it is compared only for records that have one.
    if (c.room) {
      EXPECT_EQ(v.real, c.real) << c.record;
    }
  }
}

// For a bad number the log stops after the "room =" line, and number_text holds what was given to
// the parser, after the cut at "#" or the trimming.
TEST(ExamineRecord, NamesTheFaultOfABadNumberAfterItsFirstLine) {
  struct Case {
    std::string value;
    std::string log;
    std::string number;
    std::string fault;
  };
  // Digits are judged from left to right, and the first fault wins: "65536x" is already too large
  // when the "x" comes, while "6553x" is still in range there and fails on the digit. "#99" has
  // nothing before its "#" and so counts as empty.
  const std::vector<Case> cases = {
      {"", "virtual room = \n", "", "empty"},
      {"#99", "Real room = #99\n", "", "empty"},
      {" 5#99", "Real room =  5#99\n", " 5", "invalid digit"},
      {"-7", "virtual room = -7\n", "-7", "invalid digit"},
      {"+", "virtual room = +\n", "+", "invalid digit"},
      {"7a", "virtual room = 7a\n", "7a", "invalid digit"},
      {"1 2", "virtual room = 1 2\n", "1 2", "invalid digit"},
      {"65536", "virtual room = 65536\n", "65536", "too large"},
      {"65536x", "virtual room = 65536x\n", "65536x", "too large"},
      {"6553x", "virtual room = 6553x\n", "6553x", "invalid digit"},
  };
  for (const Case& c : cases) {
    RecordVerdict v = examine_record("record.Type=VTH\nrecord.VTLongNumber=" + c.value + "\n");
    EXPECT_EQ(v.kind, Kind::bad_number) << c.value;
    EXPECT_EQ(v.log, "Найден монитор\n" + c.log) << c.value;
    EXPECT_EQ(v.number_text, c.number) << c.value;
    EXPECT_EQ(v.number_fault, c.fault) << c.value;
  }
  // The key found inside a line: the value is what stands between its first two "=".
  RecordVerdict v = examine_record("record.Type=VTH\nprefix=x record.VTLongNumber=7");
  // The value has no "#", so it is taken for a virtual room and fails as a number; the 7 after the
  // second "=" is never looked at.
  EXPECT_EQ(v.kind, Kind::bad_number);
  EXPECT_EQ(v.number_text, "x record.VTLongNumber");
}

// A door station in memory: record texts by number, everything else refused.
class Records : public RecordSource {
 public:
  Records(std::optional<uint32_t> count, std::map<uint32_t, std::string> records)
      : count_(count), records_(std::move(records)) {}

  tl::expected<std::optional<uint32_t>, Stop> record_count() override { return count_; }
  tl::expected<std::string, FetchError> record(uint32_t recno) override {
    // Noted before the failure check, so a request that fails is in the list as well.
    asked.push_back(recno);
    if (fail_at && recno == *fail_at)
      return tl::unexpected(FetchError{FetchError::Kind::client, "gone"});
    auto it = records_.find(recno);
    // "Bad Request!" starts the second line of this text, which is what examine_record looks for
    // in a refusal.
    return it != records_.end() ? it->second : "Error\r\nBad Request!\r\n";
  }

  // Every record number requested, in order; the tests read from it how far the walk went.
  std::vector<uint32_t> asked;
  // When set, the request for this number fails as a fetch error instead of giving a text.
  std::optional<uint32_t> fail_at;

 private:
  std::optional<uint32_t> count_;
  std::map<uint32_t, std::string> records_;
};

// The text of a monitor record with the given long number, with CRLF line ends: "7#99" makes a
// real room, "12" a virtual one.
std::string monitor(const std::string& number) {
  return "record.Type=VTH\r\nrecord.VTLongNumber=" + number + "\r\n";
}

TEST(WalkRecords, TakesAsManyRecordsAsCountedSkippingRefusedOnes) {
  // Two records are counted, but they stand at 1 and 3. Numbers 0 and 2 are refused and use up
  // none of the count, so the walk needs four requests.
  Records station(2, {{1, monitor("12")}, {3, monitor("7#99")}});
  StringConsole out;
  auto plan = walk_records(station, out);
  ASSERT_TRUE(plan);
  EXPECT_EQ(station.asked, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(*plan, (RoomPlan{{12}, {7}}));
  // The blank line after each echo comes from the "\n" that the walk adds to a text already ending
  // in a line break.
  EXPECT_EQ(out.text(), "Error\r\nBad Request!\r\n\nFind Bad Request!\n" + monitor("12") +
                            "\nНайден монитор\nvirtual room = 12\nVTLongNumber = 12\n"
                            "Error\r\nBad Request!\r\n\nFind Bad Request!\n" +
                            monitor("7#99") +
                            "\nНайден монитор\nReal room = 7#99\nVTLongNumber = 7#99\n");
}

TEST(WalkRecords, KeepsRecordOrderAndDuplicatesAndCountsEveryTakenRecord) {
  // Seven records against a count of 6. The one of another type and the empty one give no room but
  // are counted, so record 6 is never asked for and 99 is not in the plan.
  Records station(6, {{0, monitor("5")},
                      {1, "record.Type=VTO\n"},
                      {2, monitor("5")},
                      {3, ""},
                      {4, monitor("3#99")},
                      {5, monitor("1")},
                      {6, monitor("99")}});
  StringConsole out;
  auto plan = walk_records(station, out);
  ASSERT_TRUE(plan);
  // Room 5 appears twice: the walk neither sorts nor drops duplicates.
  EXPECT_EQ(*plan, (RoomPlan{{5, 5, 1}, {3}}));
  EXPECT_EQ(station.asked.size(), 6u);
}

TEST(WalkRecords, ACountOfZeroAsksForNothing) {
  // Record 0 is there to be found, so an empty plan shows that the loop did not start.
  Records station(0, {{0, monitor("5")}});
  StringConsole out;
  auto plan = walk_records(station, out);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, RoomPlan{});
  EXPECT_TRUE(station.asked.empty());
  EXPECT_EQ(out.text(), "");
}

TEST(WalkRecords, StopsTheRunOnEveryFailure) {
  {
    // The request for the count succeeds but brings no number, which stops the run before any
    // record is asked for.
    Records station(std::nullopt, {});
    StringConsole out;
    auto plan = walk_records(station, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "failed to get the number of contact records");
    EXPECT_TRUE(station.asked.empty());
  }
  {
    Records station(3, {{0, monitor("1")}});
    // Record 0 has been taken by then; the failure still gives a Stop and not a partial plan.
    station.fail_at = 1;
    StringConsole out;
    auto plan = walk_records(station, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "failed to get contact record 1");
    EXPECT_EQ(plan.error().cause, "gone");
  }
  {
    // 70000 is above 65535. Record 2 would be good, but the walk stops at record 1, hence two
    // requests.
    Records station(3, {{0, monitor("1")}, {1, monitor("70000")}, {2, monitor("2")}});
    StringConsole out;
    auto plan = walk_records(station, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "bad apartment number \"70000\" in contact record 1");
    EXPECT_EQ(plan.error().cause, "too large");
    // The bad record's echo and first log line are already printed when the run stops.
    EXPECT_TRUE(out.text().ends_with("Найден монитор\nvirtual room = 70000\n")) << out.text();
    EXPECT_EQ(station.asked.size(), 2u);
  }
}

TEST(WalkRecords, GivesUpOnAStationThatKeepsRefusing) {
  // Three records are counted but only two exist. The single refusal at 1 is wiped out by record
  // 2; then 3 to 52 are refused, which makes the 50. Numbers 0 to 52 are 53 requests.
  Records station(3, {{0, monitor("1")}, {2, monitor("2")}});
  StringConsole out;
  auto plan = walk_records(station, out, 50);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "stopped reading contact records");
  EXPECT_EQ(plan.error().cause,
            "the door station refused 50 record numbers in a row (up to 52) with 1 of the 3 "
            "records it reported still to be found; check the contact list (VideoTalkContact) on "
            "the door station, its record count may be stale");
  EXPECT_EQ(station.asked.size(), 53u);

  // A refusal run that ends before the bound resets it.
  std::map<uint32_t, std::string> sparse;
  // Records at 0, 40, 80, 120 and 160 leave gaps of 39 refusals. Together that is 156, well over
  // the limit of 50, but no single run reaches it.
  for (uint32_t n = 0; n < 5; ++n) sparse[n * 40] = monitor(std::to_string(n));
  Records patient(5, sparse);
  auto patient_plan = walk_records(patient, out, 50);
  ASSERT_TRUE(patient_plan) << patient_plan.error().cause;
  EXPECT_EQ(patient_plan->virtual_rooms, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace kt
