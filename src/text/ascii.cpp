/*
 * Compares, trims and classifies text byte by byte under ASCII rules. `trim_blanks` and
 * `without_line_end` only narrow the view they get, so their results live no longer than the
 * caller's text, while `to_lower_ascii` and `printable` build new strings. The predicates accept
 * an empty value, since it has no byte that could fail.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "text/text.h"

namespace kt::text {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view without_line_end(std::string_view line) {
  // The CR test does not depend on an LF having been found: "a\r" becomes "a" too, while "a\n\n"
  // loses one LF only.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed, and so count as
// below 0x20.
bool is_control(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), is_control);
}

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string printable(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Room for the backslash, "x", two digits and the final NUL.
      std::array<char, 5> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
      out += hex.data();
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kt::text
