#include "station/queries.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(RecordCount, TheFirstCountLineDecides) {
  struct Case {
    std::string body;
    std::optional<uint32_t> count;
  };
  const std::vector<Case> cases = {
      {"count=12", 12},
      {"found=1\r\ncount=12\r\n", 12},
      {"count= \t12 \r\n", 12},
      {"count=\xC2\xA0"
       "12\xE3\x80\x80",
       12},
      {"count=+12", 12},
      {"count=0", 0},
      {"count=4294967295", 4294967295u},
      {"count=4294967296", std::nullopt},
      {"count=99999999999999999999", std::nullopt},
      {"count=", std::nullopt},
      {"count=-1", std::nullopt},
      {"count=+", std::nullopt},
      {"count=12a", std::nullopt},
      {"count=1 2", std::nullopt},
      {"Count=5\ncount=7", 7},
      {" count=5\ncount=7", 7},
      {"count=x\ncount=7", std::nullopt},
      {"\n\ncount=3", 3},
      {"Error\r\nBad Request!\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_record_count(c.body), c.count) << c.body;
}

TEST(IsRefusal, ALineBeginningWithBadRequestAfterWhiteSpace) {
  struct Case {
    std::string record;
    bool refused;
  };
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

}  // namespace
}  // namespace kt
