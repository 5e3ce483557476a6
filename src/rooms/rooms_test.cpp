/*
 * Tests the record functions with tables of input texts and expected results, with no door station
 * behind them. One table covers refusals, one the records that give a room or none, and one the
 * numbers that do not parse. Both record tables compare the log whole, so a change in its wording,
 * spacing or line order fails here. The table checks print their input, which tells the failing
 * row.
 */
#include "rooms/rooms.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(IsRefusal, ALineBeginningWithBadRequestAfterWhiteSpace) {
  struct Case {
    std::string record;
    bool refused;
  };
  // White space includes the no-break space, bytes C2 A0. Its literal is split because the hex
  // escape would otherwise run on into the "B" of "Bad", itself a hex digit. "Error: Bad Request"
  // is no refusal, as the words stand mid-line, and neither is the lower-case form.
  const std::vector<Case> cases = {
      {"Error\r\nBad Request!\r\n", true},
      {"Error\n\t  Bad Request!", true},
      {"record.Type=VTH\nBad Request\nrecord.VTLongNumber=1", true},
      {"\xC2\xA0"
       "Bad Request",
       true},
      {"Error: Bad Request\nrecord.Type=VTH\n", false},
      {"bad request\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_refusal(c.record), c.refused) << c.record;
}

TEST(ExamineRecord, ClassifiesRecordsAndWritesTheirLog) {
  struct Case {
    std::string record;
    std::string log;
    std::optional<uint16_t> room;
    // False by default, so only the rows with "#99" have to set it.
    bool real = false;
  };
  const std::string monitor = "Найден монитор\n";
  const std::string vth = "record.Type=VTH\n";
  // The log keeps the value as it stood while the room comes from the trimmed text: " 101 " is
  // logged with both spaces and gives 101. "5#991" counts as real because "#99" is looked for
  // anywhere in the value, and "12#1" gives neither a room nor a bad number. For "12=34" the value
  // stops at the second "=", giving 12.
  const std::vector<Case> cases = {
      {vth + "record.VTLongNumber=101\n", monitor + "virtual room = 101\nVTLongNumber = 101\n",
       101},
      {vth + "record.VTLongNumber= 101 \n",
       monitor + "virtual room =  101 \nVTLongNumber =  101 \n", 101},
      {vth + "record.VTLongNumber=\xC2\xA0"
             "12\xE3\x80\x80",
       monitor + "virtual room = \xC2\xA0"
                 "12\xE3\x80\x80\nVTLongNumber = \xC2\xA0"
                 "12\xE3\x80\x80\n",
       12},
      {"record.Type=VTH\r\nrecord.VTLongNumber=12\r\n",
       monitor + "virtual room = 12\nVTLongNumber = 12\n", 12},
      {vth + "record.VTLongNumber=5#99", monitor + "Real room = 5#99\nVTLongNumber = 5#99\n", 5,
       true},
      {vth + "record.VTLongNumber=5#991", monitor + "Real room = 5#991\nVTLongNumber = 5#991\n", 5,
       true},
      {vth + "record.VTLongNumber=5#1#99", monitor + "Real room = 5#1#99\nVTLongNumber = 5#1#99\n",
       5, true},
      {vth + "record.VTLongNumber=12#1", monitor + "VTLongNumber = 12#1\n", std::nullopt},
      {vth + "record.VTLongNumber=12=34", monitor + "virtual room = 12\nVTLongNumber = 12\n", 12},
      {vth + "record.VTLongNumber=+7", monitor + "virtual room = +7\nVTLongNumber = +7\n", 7},
      {vth + "record.VTLongNumber=000065535",
       monitor + "virtual room = 000065535\nVTLongNumber = 000065535\n", 65535},
      {vth + "record.VTLongNumber=0", monitor + "virtual room = 0\nVTLongNumber = 0\n", 0},
      // the long number may come first; only the first long-number line counts
      {"record.VTLongNumber=8\r\n\trecord.Type=VTH\r\nrecord.VTLongNumber=9\r\n",
       monitor + "virtual room = 8\nVTLongNumber = 8\n", 8},
      {"  record.Type=VTH2\nrecord.VTLongNumber=3",
       monitor + "virtual room = 3\nVTLongNumber = 3\n", 3},
      {vth, monitor + "Строка record.VTLongNumber= не найдена\n", std::nullopt},
      // not monitors: taken without a word
      {"record.Type=VTO\nrecord.VTLongNumber=1", "", std::nullopt},
      {"xrecord.Type=VTH\nrecord.VTLongNumber=1", "", std::nullopt},
      {"record.Type = VTH\nrecord.VTLongNumber=1", "", std::nullopt},
      {"record.VTLongNumber=1", "", std::nullopt},
      {"", "", std::nullopt},
      // a refusal is the station's business; what reaches here is a record
      {"Error: Bad Request\n" + vth + "record.VTLongNumber=4",
       monitor + "virtual room = 4\nVTLongNumber = 4\n", 4},
  };
  for (const Case& c : cases) {
    RecordVerdict v = examine_record(c.record);
    // A row without a room must not be a parse failure either; those belong to the next test.
    EXPECT_FALSE(v.bad_number) << c.record;
    EXPECT_EQ(v.log, c.log) << c.record;
    EXPECT_EQ(v.room, c.room) << c.record;
    // The flag describes the room, so it is not compared where there is none.
    if (c.room) {
      EXPECT_EQ(v.real, c.real) << c.record;
    }
  }
}

TEST(ExamineRecord, NamesTheFaultOfABadNumberAfterItsFirstLine) {
  struct Case {
    std::string value;
    std::string log;
    std::string number;
    std::string fault;
  };
  // "65536x" is too large but "6553x" has an invalid digit: the fault met first from the left is
  // the one named. " 5#99" fails on its space because real numbers are not trimmed.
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
    // Ends the test on failure, since the checks below read through the optional.
    ASSERT_TRUE(v.bad_number) << c.value;
    EXPECT_EQ(v.log, "Найден монитор\n" + c.log) << c.value;
    EXPECT_EQ(v.bad_number->text, c.number) << c.value;
    EXPECT_EQ(v.bad_number->fault, c.fault) << c.value;
    EXPECT_FALSE(v.room) << c.value;
  }
  // The key found inside a line: the value is what stands between its first two "=".
  RecordVerdict v = examine_record("record.Type=VTH\nprefix=x record.VTLongNumber=7");
  ASSERT_TRUE(v.bad_number);
  EXPECT_EQ(v.bad_number->text, "x record.VTLongNumber");
}

}  // namespace
}  // namespace kt
