#pragma once

// The text toolbox: every module that reads or writes text uses these, so
// that "a line", "white space" or "a header value" mean one thing everywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kt::text {

// --- Lines

// Lines end at LF; a CR directly before the LF is not part of the line. A last
// piece without LF is a line; a final LF starts no further line; "" has none.
// `Lines` walks them without a copy or a list: a record of a million line
// feeds costs nothing more than its own bytes.
class Lines {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      next();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      next();
      return before;
    }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || rest_.data() == other.rest_.data());
    }

   private:
    friend class Lines;
    explicit iterator(std::string_view text) : rest_(text) { next(); }
    void next();

    std::string_view rest_;  // what follows the current line
    std::string_view line_;
    bool done_ = false;
  };

  explicit Lines(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const {
    iterator it;
    it.done_ = true;
    return it;
  }

 private:
  std::string_view text_;
};

std::vector<std::string_view> split_lines(std::string_view text);

// Whether some line, with its leading white space removed, begins with `prefix`.
bool any_line_begins_with(std::string_view text, std::string_view prefix);

// --- Unicode white space

// The 25 characters with the Unicode White_Space property, in UTF-8.
// Returns the byte length of the white-space character starting at `pos`, or 0.
size_t white_space_at(std::string_view text, size_t pos);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// --- UTF-8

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
// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// --- Numbers

// An optional "+", then one or more ASCII digits and nothing else, at most
// `max`. Digits are read from the left, so the first offending position
// decides the fault: "65536x" is too large for 65535, "6553x" has an invalid
// digit. The fault is named "empty", "invalid digit" or "too large".
tl::expected<uint32_t, std::string_view> parse_unsigned(std::string_view text, uint32_t max);
// One or more ASCII digits and nothing else, at most INT64_MAX: a count or
// a time in seconds.
std::optional<int64_t> parse_count(std::string_view text);

// A limit in bytes as messages give it: "1 MiB" for 1 << 20, "300 KB" for
// 300 * 1024, the number of bytes otherwise.
std::string size_text(size_t bytes);
// A file's permission bits as chmod takes them: "0640", "4755".
std::string octal_mode(unsigned mode);

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
// The value of a hexadecimal digit of either case.
std::optional<unsigned> hex_digit(int c);

// --- Apartment lists

// A list of apartment numbers as the tool prints it under its headings and
// every report and message shows it: "[12, 5, 101]", "[]".
std::string room_list(const std::vector<uint16_t>& rooms);
// The same list a piece of about 8 KiB at a time, for a building's worth of
// apartments printed without being held whole; stops at the first piece
// that `take` refuses, and says whether it took them all.
bool room_list_pieces(const std::vector<uint16_t>& rooms,
                      const std::function<bool(std::string_view)>& take);
// That form read back; anything else (another separator, a number beyond
// 65535) is no list.
std::optional<std::vector<uint16_t>> parse_room_list(std::string_view line);

// --- ASCII, as HTTP headers use it

// Compares without regard to ASCII case; other bytes must be equal.
bool iequals(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);
// Without the blanks and tabs around it (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);
// Without a final LF, and a CR before it.
std::string_view without_line_end(std::string_view line);
// A byte that may not stand in a header value: below 0x20 other than tab, or DEL.
bool is_control(char c);
// No control bytes: what may be sent as a header value.
bool is_header_value(std::string_view value);
// Tab and the visible ASCII bytes 0x20 to 0x7E only.
bool is_visible_text(std::string_view value);
// The text with each control byte (below 0x20, and DEL) spelled out as
// "\x1B": what another account chose reaches a terminal as words, never as
// commands to it. Other bytes stay as they are.
std::string printable(std::string_view raw);

}  // namespace kt::text
