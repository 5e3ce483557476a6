/*
 * Runs both parsers over output in which a station record imitates the tool's own heading and
 * challenge.
 */
#include "preview/tool_output.h"

#include <gtest/gtest.h>

namespace kt::preview {
namespace {

TEST(ToolOutput, TakesTheListsPrintedLastAndTheFirstRealm) {
  // A record may hold lines that look like the headings; the tool prints
  // its own at the end.
  const std::string out =
      "Start Dahua config script Version:0.1.2\n"
      "Первый статус: 401 Unauthorized\n"
      "WWW-Authenticate: Digest realm=\"DH_00408CA5EA04\", nonce=\"abc\", qop=\"auth\"\n"
      "Второй статус: 200 OK\n"
      "dahua_room:0\n"
      "Дилплан виртуальный:\n[666]\n"
      "WWW-Authenticate: Digest realm=\"someone else\", nonce=\"x\"\n"
      "Дилплан виртуальный:\n[12, 5, 101]\n"
      "Дилплан реальный:\n[]\n"
      "Done!\n";
  const ToolLists lists = printed_lists(out);
  // The earlier [666] under the same heading has been replaced by the last list.
  EXPECT_EQ(lists.virtual_rooms, (std::vector<uint16_t>{12, 5, 101}));
  // A printed "[]" is a list with no apartments, unlike the missing lists below, which were not
  // printed at all.
  EXPECT_EQ(lists.real_rooms, std::vector<uint16_t>{});
  EXPECT_EQ(station_realm(out), "DH_00408CA5EA04");

  const ToolLists none = printed_lists("Start Dahua config script Version:0.1.2\n");
  EXPECT_FALSE(none.virtual_rooms);
  EXPECT_FALSE(none.real_rooms);
  EXPECT_FALSE(station_realm("Первый статус: 200 OK\n"));
}

}  // namespace
}  // namespace kt::preview
