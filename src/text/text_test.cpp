/*
 * Checks the text helpers mostly through tables: each case pairs an input with the exact result,
 * and the loop below the table prints the failing case. The cases sit on the edges of the rules,
 * such as a lone CR, the first number beyond a limit or a truncated character. Writers are checked
 * against their readers where both exist, as with room lists and UTF-8.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kt::text {
namespace {

// Copies the views into strings, so that they compare directly with the expected vectors.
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
  // "" and "\n" differ: the first has no line at all, the second has one empty line.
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
  // Guards the table itself: a character lost from it would otherwise go untested without notice.
  ASSERT_EQ(spaces.size(), 25u);
  for (const std::string& s : spaces) {
    // Two characters in front show that trimming repeats instead of removing just one.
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
  // U+00A1 shares its lead byte 0xC2 with U+0085 and U+00A0, so a match on the lead byte alone
  // would fail here.
  EXPECT_EQ(trim("\xC2\xA1"), "\xC2\xA1");
  EXPECT_EQ(trim(" 1 2 "), "1 2");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // U+FFFD in UTF-8, the replacement expected for each ill-formed subpart.
  const std::string r = "\xEF\xBF\xBD";
  // Where a hex digit follows an escape the literal is split, as "\x80b" would be read as one
  // escape. In the overlong case 0xE0 needs 0xA0 to 0xBF next, so it is replaced alone, and then
  // each stray 0x80 is too: three replacements.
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
    // Comparing input and expected text stands in for validity: no input holds U+FFFD itself, so
    // the two are equal exactly when nothing was replaced.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

TEST(ParseUnsigned, NamesTheFirstOffendingPosition) {
  // Wraps a fault name so that a table row can hold either a number or a fault.
  auto fault = [](std::string_view kind) { return tl::unexpected(kind); };
  struct Case {
    std::string text;
    uint32_t max;
    tl::expected<uint32_t, std::string_view> result;
  };
  // The twenty nines would not fit 64 bits either; parsing stops at the tenth, where the value
  // first exceeds UINT32_MAX.
  const std::vector<Case> cases = {
      {"0", 9, 0u},
      {"+00012", 65535, 12u},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"", 9, fault("empty")},
      {"+", 9, fault("invalid digit")},
      {"++1", 9, fault("invalid digit")},
      {"-1", 9, fault("invalid digit")},
      {" 1", 9, fault("invalid digit")},
      {"65536x", 65535, fault("too large")},
      {"6553x", 65535, fault("invalid digit")},
      {"99999999999999999999", UINT32_MAX, fault("too large")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.result) << c.text;
}

TEST(Ascii, HeaderHelpers) {
  EXPECT_TRUE(iequals("WWW-Authenticate", "www-authenticate"));
  EXPECT_FALSE(iequals("Digest", "Digest "));
  // The second bytes, 0x89 and 0xA9, differ by 0x20 just as ASCII cases do, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
  EXPECT_EQ(to_lower_ascii("QoP-Ä"), "qop-Ä");
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(without_line_end("Host: x\r\n"), "Host: x");
  // No LF is needed for the CR to go, unlike in `split_lines`, which keeps a lone CR at the end.
  EXPECT_EQ(without_line_end("a\r"), "a");
  EXPECT_EQ(without_line_end("a\n\n"), "a\n");

  // Bytes from 0x80 up are allowed in a header value but are not visible text, as "caf\xC3\xA9"
  // shows below.
  EXPECT_TRUE(is_header_value("Digest a=\"b\"\t~ \x80\xFF"));
  EXPECT_FALSE(is_header_value("a\r\nb"));
  // The explicit length keeps the NUL in the string; built from the literal alone it would end at
  // "a" and pass.
  EXPECT_FALSE(is_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_header_value("a\x7F"));
  EXPECT_TRUE(is_visible_text("Digest a=\"b\"\t~ "));
  EXPECT_FALSE(is_visible_text("caf\xC3\xA9"));
  EXPECT_FALSE(is_visible_text("a\x7F"));

  EXPECT_EQ(hex_digit('7'), 7u);
  EXPECT_EQ(hex_digit('c'), 12u);
  EXPECT_EQ(hex_digit('F'), 15u);
  EXPECT_EQ(hex_digit('g'), std::nullopt);
}

TEST(Printable, SpellsOutEveryControlByteAndNothingElse) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  // Tab is spelled out here although `is_control` lets it through. A backslash is not escaped, so
  // the raw text "\x41" looks the same before and after.
  const std::vector<Case> cases = {
      {"kv_12", "kv_12"},
      {"", ""},
      // A screen cleared and a line overwritten, as a planted name would try.
      {"kv_7\x1B[2J\x1B[H\rno change", "kv_7\\x1B[2J\\x1B[H\\x0Dno change"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\n\x1F\x7F", "\\x09\\x0A\\x1F\\x7F"},
      // Visible ASCII, a backslash and bytes beyond ASCII pass as they are.
      {" ~\\x41", " ~\\x41"},
      {"квартира \xFF\x80", "квартира \xFF\x80"},
  };
  // The failure message streams `shown`, which has no control bytes, and not `raw`.
  for (const Case& c : cases) EXPECT_EQ(printable(c.raw), c.shown) << c.shown;
}

TEST(Utf8, AppendsEachCodePointInItsShortestForm) {
  std::string out;
  // One code point each of one, two and three bytes, then two of four bytes, the last being the
  // highest there is.
  for (char32_t cp : {U'\x41', U'\xE9', U'\x20AC', U'\x1F600', U'\x10FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(is_valid_utf8(out));
}

}  // namespace
}  // namespace kt::text

namespace kt::text {
namespace {

// Covers the round trip, the exact spelling, and refusal of near misses.
TEST(RoomList, ReadsBackWhatItWritesAndNothingElse) {
  std::vector<std::vector<uint16_t>> lists = {{}, {12}, {12, 5, 101}, {0, 65535}};
  // A building's worth, made a piece at a time.
  lists.emplace_back(20000);
  // The cast wraps modulo 65536: index 9362 gives 65534 and 9363 gives 5. The values thus spread
  // over the whole range, and the text is far longer than one piece.
  for (size_t i = 0; i < lists.back().size(); ++i) lists.back()[i] = static_cast<uint16_t>(i * 7);
  for (const auto& rooms : lists) {
    SCOPED_TRACE(rooms.size());
    EXPECT_EQ(parse_room_list(room_list(rooms)), rooms);
  }
  EXPECT_EQ(room_list({12, 5, 101}), "[12, 5, 101]");
  // "[12,5]" fails because only ", " separates: "12,5" is read as one number and its comma is no
  // digit.
  for (const char* other : {"[12,5]", "[65536]", "[12, ]", "12, 5", "[ 12]", "[12] ", "[-1]"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_room_list(other), std::nullopt);
  }
}

}  // namespace
}  // namespace kt::text
