#pragma once

// Text helpers shared by the door-station client, the room extraction and the
// wizard writer, so that "a line" and "white space" mean one thing everywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kt::text {

// Lines end at LF; a CR directly before the LF is not part of the line. A last
// piece without LF is a line; a final LF starts no further line; "" has none.
std::vector<std::string_view> split_lines(std::string_view text);

// The 25 characters with the Unicode White_Space property, in UTF-8.
// Returns the byte length of the white-space character starting at `pos`, or 0.
size_t white_space_at(std::string_view text, size_t pos);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// One step of UTF-8 decoding at `pos` (which must be inside `text`): the length
// of the well-formed character there, or, when `valid` is false, the length of
// the maximal subpart of an ill-formed sequence (at least 1).
struct Utf8Step {
  size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view text, size_t pos);

bool is_valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// An optional "+", then one or more ASCII digits and nothing else, at most
// `max`. Digits are read from the left, so the first offending position
// decides the fault: "65536x" is too large for 65535, "6553x" has an invalid digit.
enum class NumberFault { empty, invalid_digit, too_large };
tl::expected<uint32_t, NumberFault> parse_unsigned(std::string_view text, uint32_t max);

}  // namespace kt::text
