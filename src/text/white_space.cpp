/*
 * Finds and trims Unicode white space in UTF-8 without decoding: single bytes are tested by range,
 * longer characters by comparing whole sequences with a table. The trimming loops cut one
 * character a round and stop when the length found is 0, which is also the answer for empty text.
 */
#include <array>

#include "text/text.h"

namespace kt::text {
namespace {

// The multi-byte members of White_Space, encoded in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The range from tab to CR holds five characters; with the blank and the 19 in the table that
// makes 25.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the length of the first entry that matches. No entry begins or ends with another, so the
// order of the table does not matter.
template <typename F>
size_t match_wide(F&& matches) {
  for (std::string_view s : kWideSpaces)
    if (matches(s)) return s.size();
  return 0;
}

// Length of the white-space character that ends `text`, or 0.
size_t white_space_before_end(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  return match_wide([&](std::string_view s) { return text.ends_with(s); });
}

}  // namespace

size_t white_space_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  if (is_ascii_space(text[pos])) return 1;
  std::string_view rest = text.substr(pos);
  return match_wide([&](std::string_view s) { return rest.starts_with(s); });
}

std::string_view trim_start(std::string_view text) {
  while (size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

// Text of white space only is already empty after `trim_start`, and `trim_end` leaves it so.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace kt::text
