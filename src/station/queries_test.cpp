/*
 * Checks the two pure functions of the queries, the count parser and the URL builder, with tables
 * of inputs and expected results. No station is contacted. The refusal texts are compared whole,
 * so rewording one in query_url means changing it here too.
 */
#include "station/queries.h"

#include <gtest/gtest.h>

namespace kt {
namespace {

TEST(RecordCount, TheFirstCountLineDecides) {
  struct Case {
    std::string body;
    std::optional<uint32_t> count;
  };
  // " count=5" is passed over because the prefix must open the line, whereas "count=x" matches and
  // so hides the good line after it. 4294967295 is the largest value taken. The literal with the
  // UTF-8 spaces is split because a hex escape would otherwise swallow the digits 12.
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

TEST(QueryUrl, RefusesAnAddressTheTwoSidesOfTheBridgeWouldReadApart) {
  const std::string target = "/cgi-bin/x.cgi?a=1";
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"10.0.0.5", "http://10.0.0.5/cgi-bin/x.cgi?a=1"},
      {"10.0.0.5:8080", "http://10.0.0.5:8080/cgi-bin/x.cgi?a=1"},
      {"intercom.lan", "http://intercom.lan/cgi-bin/x.cgi?a=1"},
      {"[fe80::1]:81", "http://[fe80::1]:81/cgi-bin/x.cgi?a=1"},
  };
  for (const auto& [address, url] : accepted) {
    auto made = query_url(address, target);
    ASSERT_TRUE(made) << address << ": " << made.error();
    EXPECT_EQ(*made, url);
  }
  // Shared by the six addresses with a blank or control character, including DEL (0x7F) and the
  // two-byte no-break space.
  const std::string blank =
      "URL rejected: the door station's address (ip_intercom) holds white"
      " space or a control character";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "URL rejected: the door station's address (ip_intercom) is empty"},
      {" 10.0.0.5", blank},
      {"10.0.0.5 ", blank},
      {"10.0.0.5\t", blank},
      {"10.0.0.5\r\n", blank},
      {"10.0.0.5\x7F", blank},
      {"10.0.0.5\xC2\xA0", blank},
      {"0x7f.1",
       "URL rejected: the door station's address (ip_intercom) names the host"
       " \"0x7f.1\" for the Asterisk files but \"127.0.0.1\" for the HTTP client"},
  };
  for (const auto& [address, error] : refused) {
    auto made = query_url(address, target);
    // Stops the test if a URL was made, since there would be no error to read below.
    ASSERT_FALSE(made) << address;
    EXPECT_EQ(made.error(), error) << address;
  }
}

}  // namespace
}  // namespace kt
