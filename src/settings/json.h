#pragma once

// A strict JSON reader (RFC 8259: no comments, no trailing commas, no
// byte-order mark, UTF-8 only) that a caller drives value by value, so that
// a document can be read straight into a record and every fault carries the
// line and column where it was found ("at line 1 column 12", columns in
// bytes, of the last byte read).
//
// The fault texts follow the wording of Rust's serde_json ("missing field
// `kta_uid`", "invalid type: integer, expected a string", "trailing
// characters"), a reader whose messages are widely known and searched for,
// with one difference: a value where another belongs is named by its kind
// and position only ("integer", "floating point", "boolean", "null",
// "string", "map", "sequence"), never by its text as serde_json quotes
// numbers and booleans, since it may be a password and faults reach reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kt::json {

using Fault = std::string;
template <typename T>
using Parsed = tl::expected<T, Fault>;

class Reader {
 public:
  static constexpr int kEnd = -1;

  explicit Reader(std::string_view text) : text_(text) {}

  // The first value of the document must be an object or an array: gives
  // '{' or '[' (not consumed), or the fault, naming what was found instead
  // and `expected`.
  Parsed<char> open_document(std::string_view expected);
  // Only white space may follow the document.
  Parsed<void> close_document();

  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  void advance();
  void skip_white_space();

  // After '{' or '[' has been consumed: whether the container is empty (its
  // closer is then consumed too).
  bool close_if_empty(char closer);
  // After a value inside an object or a list: either a comma and more to
  // come (false), or the closing bracket (true).
  Parsed<bool> closes_after_element(char closer);
  // A member's `"name" :`, giving the name.
  Parsed<std::string> member_key();
  // A value where a string must stand.
  Parsed<std::string> string_value();
  // A value where true or false must stand.
  Parsed<bool> boolean_value();
  // A value where an integer from 0 to INT64_MAX must stand.
  Parsed<int64_t> count_value();
  // A value where null must stand.
  Parsed<void> null_value() { return literal("null"); }
  // Parses and drops a value of any type, without recursion.
  Parsed<void> skip_value();

  // A fault at the last byte consumed.
  tl::unexpected<Fault> fault(std::string_view what) const;
  // A fault at the next byte.
  tl::unexpected<Fault> fault_here(std::string_view what);
  tl::unexpected<Fault> invalid_type(std::string_view kind, std::string_view expected) const;

 private:
  int next();
  Parsed<std::string> string();
  // Reads a misplaced value and gives its kind, never its text.
  Parsed<std::string> value_kind();
  Parsed<void> literal(std::string_view word);
  // Reads a number, giving whether it is an integer; keeps none of it.
  Parsed<bool> number();
  Parsed<void> digits();
  Parsed<unsigned> hex4();
  Parsed<char32_t> unicode_escape();
  tl::unexpected<Fault> byte_order_mark();

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;
};

}  // namespace kt::json
