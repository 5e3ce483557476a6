// The walk over the records and the sorting of apartments together, against
// a door station in memory.

#include "rooms/extract.h"

#include <gtest/gtest.h>

#include <map>

#include "base/status_text.h"
#include "support/string_console.h"

namespace kt {
namespace {

using testing::StringConsole;

// A door station in memory: record texts by number, everything else refused.
class Records : public RecordSource {
 public:
  Records(std::optional<uint32_t> count, std::map<uint32_t, std::string> records)
      : count_(count), records_(std::move(records)) {}

  tl::expected<std::optional<uint32_t>, FetchError> record_count(Console& out) override {
    if (!show(out)) return tl::unexpected(FetchError{"stopped"});
    return count_;
  }
  tl::expected<Answer, FetchError> record(uint32_t recno, Console& out) override {
    asked.push_back(recno);
    if (!show(out)) return tl::unexpected(FetchError{"stopped"});
    if (fail_at && recno == *fail_at) return tl::unexpected(FetchError{"gone"});
    auto it = records_.find(recno);
    if (it == records_.end()) return Answer{400, "Error\r\nBad Request!\r\n"};
    auto status = statuses.find(recno);
    return Answer{status != statuses.end() ? status->second : 200, it->second};
  }

  std::vector<uint32_t> asked;
  std::optional<uint32_t> fail_at;
  std::map<uint32_t, long> statuses;  // of answers that are not 200
  // Printed on the walk's console before each answer, as the door station's
  // exchanges are; a fetch whose write fails gives up, as they do.
  std::string shows;

 private:
  bool show(Console& out) { return shows.empty() || out.write(shows).has_value(); }
  std::optional<uint32_t> count_;
  std::map<uint32_t, std::string> records_;
};

std::string monitor(const std::string& number) {
  return "record.Type=VTH\r\nrecord.VTLongNumber=" + number + "\r\n";
}

TEST(ExtractRooms, TakesAsManyRecordsAsCountedSkippingRefusedOnes) {
  Records station(2, {{1, monitor("12")}, {3, monitor("7#99")}});
  StringConsole out;
  auto plan = extract_rooms(station, out);
  ASSERT_TRUE(plan);
  EXPECT_EQ(station.asked, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(*plan, (RoomPlan{{12}, {7}}));
  EXPECT_EQ(out.text(),
            "dahua_room:0\nError\r\nBad Request!\r\n\nFind Bad Request!\n"
            "dahua_room:1\n" +
                monitor("12") +
                "\nНайден монитор\nvirtual room = 12\nVTLongNumber = 12\n"
                "dahua_room:2\nError\r\nBad Request!\r\n\nFind Bad Request!\n"
                "dahua_room:3\n" +
                monitor("7#99") + "\nНайден монитор\nReal room = 7#99\nVTLongNumber = 7#99\n");
}

TEST(ExtractRooms, KeepsRecordOrderAndDuplicatesAndCountsEveryTakenRecord) {
  Records station(6, {{0, monitor("5")},
                      {1, "record.Type=VTO\n"},
                      {2, monitor("5")},
                      {3, ""},
                      {4, monitor("3#99")},
                      {5, monitor("1")},
                      {6, monitor("99")}});
  StringConsole out;
  auto plan = extract_rooms(station, out);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (RoomPlan{{5, 5, 1}, {3}}));
  EXPECT_EQ(station.asked.size(), 6u);
}

TEST(ExtractRooms, ACountOfZeroAsksForNothing) {
  Records station(0, {{0, monitor("5")}});
  StringConsole out;
  auto plan = extract_rooms(station, out);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, RoomPlan{});
  EXPECT_TRUE(station.asked.empty());
  EXPECT_EQ(out.text(), "");
}

TEST(ExtractRooms, StopsTheRunOnEveryFailure) {
  {
    Records station(std::nullopt, {});
    StringConsole out;
    auto plan = extract_rooms(station, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "failed to get the number of contact records");
    EXPECT_TRUE(station.asked.empty());
  }
  {
    // More contacts than any building holds: a broken station, not a walk
    // of days. The bound itself is a count like any other.
    Records broken(kMaxRecordCount + 1, {{0, monitor("1")}});
    StringConsole out;
    auto plan = extract_rooms(broken, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "failed to get the number of contact records");
    EXPECT_EQ(plan.error().cause,
              "the door station counts 100001 contact records, more than the 100000 that any "
              "building holds");
    EXPECT_TRUE(broken.asked.empty());
    Records full(kMaxRecordCount, {{0, monitor("1")}});
    EXPECT_EQ(extract_rooms(full, out, 5).error().message, "stopped reading contact records");
  }
  {
    Records station(3, {{0, monitor("1")}});
    station.fail_at = 1;
    StringConsole out;
    auto plan = extract_rooms(station, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "failed to get contact record 1");
    EXPECT_EQ(plan.error().cause, "gone");
  }
  {
    Records station(3, {{0, monitor("1")}, {1, monitor("70000")}, {2, monitor("2")}});
    StringConsole out;
    auto plan = extract_rooms(station, out);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "bad apartment number \"70000\" in contact record 1");
    EXPECT_EQ(plan.error().cause, "too large");
    EXPECT_TRUE(out.text().ends_with("Найден монитор\nvirtual room = 70000\n")) << out.text();
    EXPECT_EQ(station.asked.size(), 2u);
  }
}

TEST(ExtractRooms, AnAnswerThatFailedIsNoRecord) {
  // A station that fails on records must not have its apartments dropped.
  for (long status : {500L, 401L, 404L, 503L, 302L, 100L}) {
    Records station(2, {{0, monitor("12")}, {1, "Error\r\nInternal Error\r\n"}});
    station.statuses[1] = status;
    StringConsole out;
    auto plan = extract_rooms(station, out);
    ASSERT_FALSE(plan) << status;
    EXPECT_EQ(plan.error().message, "failed to get contact record 1") << status;
    EXPECT_EQ(plan.error().cause, "the door station answered " + status_text(status));
    EXPECT_TRUE(
        out.text().ends_with("VTLongNumber = 12\ndahua_room:1\nError\r\nInternal Error\r\n\n"))
        << out.text();
  }
  // The station's refusal is known by its text, whatever the status.
  Records station(1, {{0, "Error\r\nBad Request!\r\n"}, {1, monitor("5")}});
  station.statuses[0] = 500;
  StringConsole out;
  auto plan = extract_rooms(station, out);
  ASSERT_TRUE(plan) << plan.error().cause;
  EXPECT_EQ(*plan, (RoomPlan{{5}, {}}));
  // Any 2xx carries a record.
  Records accepted(1, {{0, monitor("6")}});
  accepted.statuses[0] = 299;
  ASSERT_TRUE(extract_rooms(accepted, out));
}

TEST(ExtractRooms, GivesUpOnAStationThatKeepsRefusing) {
  Records station(3, {{0, monitor("1")}, {2, monitor("2")}});
  StringConsole out;
  auto plan = extract_rooms(station, out, 50);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "stopped reading contact records");
  EXPECT_EQ(plan.error().cause,
            "the door station refused 50 record numbers in a row (up to 52) with 1 of the 3 "
            "records it reported still to be found; check the contact list (VideoTalkContact) on "
            "the door station, its record count may be stale");
  EXPECT_EQ(station.asked.size(), 53u);

  // A refusal run that ends before the bound resets it.
  std::map<uint32_t, std::string> sparse;
  for (uint32_t n = 0; n < 5; ++n) sparse[n * 40] = monitor(std::to_string(n));
  Records patient(5, sparse);
  auto patient_plan = extract_rooms(patient, out, 50);
  ASSERT_TRUE(patient_plan) << patient_plan.error().cause;
  EXPECT_EQ(patient_plan->virtual_rooms, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
}

// Fails every write from the `ok`th on (counting from 0).
class FailingConsole : public StringConsole {
 public:
  explicit FailingConsole(int ok) : ok_(ok) {}
  tl::expected<void, std::string> write(std::string_view text) override {
    if (writes_++ >= ok_) return tl::unexpected(std::string("Broken pipe (os error 32, EPIPE)"));
    return StringConsole::write(text);
  }

 private:
  int ok_;
  int writes_ = 0;
};

TEST(ExtractRooms, AFailedWriteToStandardOutputIsThatWhateverTheStep) {
  // The source's count, the walk's record number, the source's record, the
  // walk's echo of it: whoever wrote, the walk stops as its output failed.
  for (int ok = 0; ok < 4; ++ok) {
    Records station(1, {{0, monitor("1")}});
    station.shows = "exchange\n";
    FailingConsole out(ok);
    auto plan = extract_rooms(station, out);
    ASSERT_FALSE(plan) << ok;
    EXPECT_EQ(plan.error().message, "printing to standard output failed") << ok;
    EXPECT_EQ(plan.error().cause, "Broken pipe (os error 32, EPIPE)") << ok;
    EXPECT_EQ(station.asked.size(), ok < 2 ? 0u : 1u) << ok;
  }
}

}  // namespace
}  // namespace kt
