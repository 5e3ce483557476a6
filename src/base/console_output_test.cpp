#include "base/console_output.h"

#include <gtest/gtest.h>

#include "support/string_console.h"

namespace kt::tool {
namespace {

// A run's output as the tool prints it, the record walk's lines faked: what
// a record says may look like a heading or a list, and the tool prints its
// own at the end.
std::string printed_run(const std::vector<uint16_t>& virtual_rooms,
                        const std::vector<uint16_t>& real_rooms) {
  testing::StringConsole out;
  EXPECT_TRUE(
      out.write("Start Dahua config script Version:0.1.2\nПервый статус: 401 Unauthorized\n"));
  EXPECT_TRUE(out.write(challenge_line(R"(Digest realm="DH_00408CA5EA04", nonce="abc")")));
  EXPECT_TRUE(out.write("Второй статус: 200 OK\ndahua_room:0\nДилплан виртуальный:\n[666]\n"));
  EXPECT_TRUE(out.write(challenge_line(R"(Digest realm="someone else", nonce="x")")));
  EXPECT_TRUE(print_lists(out, virtual_rooms, real_rooms));
  EXPECT_TRUE(out.write("Done!\n"));
  return out.text();
}

TEST(ToolOutput, WhatThePrinterPrintsIsReadBack) {
  std::vector<uint16_t> building;  // several pieces of the printer's
  for (uint16_t n = 1; n <= 5000; ++n) building.push_back(n);
  struct Case {
    std::vector<uint16_t> virtual_rooms;
    std::vector<uint16_t> real_rooms;
  };
  const std::vector<Case> cases = {{{12, 5, 101}, {}}, {{}, {7}}, {building, {65535, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.virtual_rooms.size());
    const std::string out = printed_run(c.virtual_rooms, c.real_rooms);
    const Lists lists = printed_lists(out);
    EXPECT_EQ(lists.virtual_rooms, c.virtual_rooms);
    EXPECT_EQ(lists.real_rooms, c.real_rooms);
    EXPECT_EQ(printed_challenge(out), R"(Digest realm="DH_00408CA5EA04", nonce="abc")");
  }
  // Byte for byte what installers have always seen.
  testing::StringConsole out;
  ASSERT_TRUE(print_lists(out, {12, 5}, {}));
  EXPECT_EQ(out.text(), "Дилплан виртуальный:\n[12, 5]\nДилплан реальный:\n[]\n");
  EXPECT_EQ(challenge_line("Digest x"), "WWW-Authenticate: Digest x\n");
}

TEST(ToolOutput, ReadsNothingFromARunThatPrintedNoneOfIt) {
  const std::string out = "Start Dahua config script Version:0.1.2\nПервый статус: 200 OK\n";
  EXPECT_FALSE(printed_lists(out).virtual_rooms);
  EXPECT_FALSE(printed_lists(out).real_rooms);
  EXPECT_FALSE(printed_challenge(out));
  // A heading with no list after it, or a line that is no list.
  const Lists cut = printed_lists("Дилплан виртуальный:\n[1,2]\nДилплан реальный:\n");
  EXPECT_FALSE(cut.virtual_rooms);
  EXPECT_FALSE(cut.real_rooms);
}

TEST(ToolOutput, ThePrinterStopsAtTheFirstWriteThatFails) {
  testing::BrokenConsole out;
  auto printed = print_lists(out, {12}, {7});
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error(), "Broken pipe (os error 32, EPIPE)");
}

}  // namespace
}  // namespace kt::tool
