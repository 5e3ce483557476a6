// The door station as the walk's record source, against the simulator: what
// the walk and the exchanges print, together and in order.

#include "driver/station_source.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/station_process.h"
#include "support/string_console.h"

namespace kt {
namespace {

using testing::BrokenConsole;
using testing::StationProcess;
using testing::StringConsole;

// In the raw string \r\n stay backslash escapes, which become line ends only once the JSON is
// decoded.
const std::string kBuilding = R"({"records": ["record.Type=VTH\r\nrecord.VTLongNumber=12\r\n"]})";

// Only the last two settings matter here: the source takes just the intercom address and password
// from the config, so "u" and "p" have no effect.
tl::expected<RoomPlan, Stop> extract(const std::string& address, const std::string& password,
                                     Console& out, Console& err) {
  StationSource source(Config{"u", "p", address, password}, ClientOptions{}, err);
  return extract_rooms(source, out);
}

TEST(StationSource, ShowsEveryExchangeWithTheStationAsItHappens) {
  StationProcess station(kBuilding);
  StringConsole out;
  StringConsole err;
  auto plan = extract(station.address(), "admin-secret", out, err);
  ASSERT_TRUE(plan) << plan.error().cause;
  // A pattern, not plain text: the nonce is matched by its shape, 32 hex digits. One exchange is a
  // refused request followed by an accepted one.
  const std::string exchange =
      "Первый статус: 401 Unauthorized\n"
      "WWW-Authenticate: Digest realm=\"Login to VTO0000000000001\", nonce=\"[0-9a-f]{32}\", "
      "algorithm=MD5, qop=\"auth\"\n"
      "Второй статус: 200 OK\n";
  // The match must cover the whole output, so an extra or misplaced line fails it. The exchange
  // stands twice, once for the record count and once for the record itself.
  EXPECT_TRUE(std::regex_match(
      out.text(), std::regex(exchange + "dahua_room:0\n" + exchange +
                             "record.Type=VTH\r\nrecord.VTLongNumber=12\r\n\n"
                             "Найден монитор\nvirtual room = 12\nVTLongNumber = 12\n")))
      << out.text();
  EXPECT_EQ(err.text(), "");

  // A station that asks for no credentials earns the warning, on standard error.
  StationProcess open(R"({"records": []})", {"--fault", "no-challenge"});
  StringConsole open_out;
  StringConsole open_err;
  // The missing challenge is only a warning: the walk still gives a plan, and one status line is
  // all that reaches standard output.
  ASSERT_TRUE(extract(open.address(), "pw", open_out, open_err));
  EXPECT_EQ(open_out.text(), "Первый статус: 200 OK\n");
  EXPECT_EQ(open_err.text(),
            "Сервер не прислал WWW-Authenticate (возможно, там не Digest Auth?)\n");
}

TEST(StationSource, AFailedWriteOfAnExchangeIsAFailedWriteToStandardOutput) {
  StationProcess station(kBuilding);
  BrokenConsole out;
  StringConsole err;
  auto plan = extract(station.address(), "admin-secret", out, err);
  // The first status is the first thing written, so the observer gives false there and the walk
  // stops before a second request.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "printing to standard output failed");
  EXPECT_EQ(plan.error().cause, "Broken pipe (os error 32, EPIPE)");
  EXPECT_EQ(station.log_lines().size(), 1u);  // nothing more is asked
}

}  // namespace
}  // namespace kt
