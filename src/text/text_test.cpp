#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kt::text {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) out.emplace_back(line);
  return out;
}

TEST(SplitLines, EndsAtLfAndDropsOnlyTheCrBeforeIt) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},      // a lone CR at the very end stays
      {"a\r\r\n", {"a\r"}},  // only the CR right before LF goes
      {"\r\n", {""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lines_of(c.text), c.lines) << testing::PrintToString(c.text);
}

TEST(WhiteSpace, TrimsAllTwentyFiveWhiteSpaceCharacters) {
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                           "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                                           "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                           "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                           "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                           "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                           "\xE3\x80\x80"};
  ASSERT_EQ(spaces.size(), 25u);
  for (const std::string& s : spaces) {
    EXPECT_EQ(trim(s + s + "12" + s), "12") << testing::PrintToString(s);
    EXPECT_EQ(trim_start(s + "a" + s), "a" + s);
    EXPECT_EQ(trim_end(s + "a" + s), s + "a");
  }
}

TEST(WhiteSpace, LeavesLookalikesAndInnerSpaceAlone) {
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "1"),
            "\xE2\x80\x8B"
            "1");  // zero-width space is not White_Space
  EXPECT_EQ(trim("\xC2\xA1"), "\xC2\xA1");
  EXPECT_EQ(trim(" 1 2 "), "1 2");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},  // C0 never starts a sequence
      {"\xE2\x82", r},      // truncated at the end: one
      {"\xF0\x9F\x98"
       "x",
       r + "x"},                            // truncated before ASCII: one
      {"\xE0\x80\x80", r + r + r},          // overlong: the second byte is out of range
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5", r},
      {"caf\xE9 \xF0\x9F\x98\r\n", "caf" + r + " " + r + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace kt::text
