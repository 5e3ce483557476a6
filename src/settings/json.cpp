/*
 * Reads JSON through a single cursor that moves forward only, in advance(), which also keeps the
 * line and column that faults report. A caller starts with open_document(), consumes the bracket
 * itself and asks close_if_empty(). It then reads elements, each object value preceded by
 * member_key(), until closes_after_element() gives true, and ends with close_document(). A fault
 * is returned up through each caller, and the cursor is not moved back, so reading cannot resume
 * after one.
 */
#include "settings/json.h"

#include <vector>

#include "base/expected.h"
#include "text/text.h"

namespace kt::json {
namespace {

constexpr std::string_view kObjectEof = "EOF while parsing an object";
constexpr std::string_view kListEof = "EOF while parsing a list";
constexpr std::string_view kValueEof = "EOF while parsing a value";
constexpr std::string_view kStringEof = "EOF while parsing a string";

}  // namespace

// Does nothing at the end of the text, so fault_here() there reports the last byte. A newline sets
// the column to 0, and the first byte after it is column 1.
void Reader::advance() {
  if (pos_ >= text_.size()) return;
  if (text_[pos_++] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
}

int Reader::next() {
  int c = peek();
  advance();
  return c;
}

void Reader::skip_white_space() {
  for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) advance();
}

tl::unexpected<Fault> Reader::fault(std::string_view what) const {
  return tl::unexpected(std::string(what) + " at line " + std::to_string(line_) + " column " +
                        std::to_string(column_));
}

tl::unexpected<Fault> Reader::fault_here(std::string_view what) {
  // Consuming the offending byte first makes the position point at it: a stray "x" opening the
  // text is column 1, not 0.
  advance();
  return fault(what);
}

tl::unexpected<Fault> Reader::invalid_type(std::string_view kind, std::string_view expected) const {
  return fault("invalid type: " + std::string(kind) + ", expected " + std::string(expected));
}

Parsed<char> Reader::open_document(std::string_view expected) {
  skip_white_space();
  int c = peek();
  // The bracket stays unread; the caller must advance past it before close_if_empty().
  if (c == '{' || c == '[') return static_cast<char>(c);
  if (c == kEnd) return fault(kValueEof);
  if (c == 0xEF) return byte_order_mark();
  // A malformed scalar returns its own syntax fault here, before the type fault is made.
  KT_TRY_ASSIGN(auto kind, value_kind());
  return invalid_type(kind, expected);
}

Parsed<void> Reader::close_document() {
  skip_white_space();
  if (peek() != kEnd) return fault_here("trailing characters");
  return {};
}

tl::unexpected<Fault> Reader::byte_order_mark() {
  advance();
  if (peek() == 0xBB) {
    advance();
    if (peek() == 0xBF) {
      advance();
      return fault("unexpected UTF-8 byte-order mark (save the file without BOM)");
    }
  }
  return fault("expected value");
}

bool Reader::close_if_empty(char closer) {
  // The white space is consumed even when the answer is false, leaving the cursor on the first key
  // or value. member_key() relies on this, as it skips none before the quote.
  skip_white_space();
  if (peek() != closer) return false;
  advance();
  return true;
}

Parsed<bool> Reader::closes_after_element(char closer) {
  skip_white_space();
  int c = peek();
  if (c == closer) {
    advance();
    return true;
  }
  if (c == kEnd) return fault(closer == '}' ? kObjectEof : kListEof);
  if (c != ',') return fault_here(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  advance();
  skip_white_space();
  // In "[1,]" this reports column 4, the bracket after the comma.
  if (peek() == closer) return fault_here("trailing comma");
  return false;
}

Parsed<std::string> Reader::member_key() {
  int c = peek();
  if (c == kEnd) return fault(kObjectEof);
  if (c != '"') return fault_here("key must be a string");
  auto key = string();
  if (!key) return key;
  skip_white_space();
  c = peek();
  if (c == kEnd) return fault(kObjectEof);
  if (c != ':') return fault_here("expected `:`");
  // White space after the colon is left unread. Of the value readers only skip_value() skips it,
  // so callers of the others must do so first.
  advance();
  return key;
}

Parsed<std::string> Reader::string_value() {
  int c = peek();
  if (c == '"') return string();
  if (c == kEnd) return fault(kValueEof);
  KT_TRY_ASSIGN(auto kind, value_kind());
  return invalid_type(kind, "a string");
}

// Reads a value that is not where it belongs, far enough to name its kind.
// Only the kind: the value itself is never quoted back, since a misplaced
// value may be a password (`"kta_pwd": 73310842`), and faults reach reports.
Parsed<bool> Reader::boolean_value() {
  int c = peek();
  if (c == 't') return literal("true").map([] { return true; });
  if (c == 'f') return literal("false").map([] { return false; });
  if (c == kEnd) return fault(kValueEof);
  KT_TRY_ASSIGN(auto kind, value_kind());
  return invalid_type(kind, "a boolean");
}

Parsed<int64_t> Reader::count_value() {
  // number() checks the grammar but keeps nothing, so the digits are cut from the text afterwards,
  // from here to the cursor.
  const size_t start = pos_;
  if (peek() == kEnd) return fault(kValueEof);
  if (peek() != '-' && !text::is_digit(peek())) {
    KT_TRY_ASSIGN(auto kind, value_kind());
    return invalid_type(kind, "an integer");
  }
  KT_TRY_ASSIGN(const bool integer, number());
  // The written form decides, not the value: "1.0" and "1e3" are both floating point.
  if (!integer) return invalid_type("floating point", "an integer");
  auto value = text::parse_count(text_.substr(start, pos_ - start));
  if (!value) return fault("number out of range");
  return *value;
}

// Scalars are read to their end, but of an object or array only the opening bracket is consumed,
// enough to name it.
Parsed<std::string> Reader::value_kind() {
  int c = peek();
  switch (c) {
    case '{':
      advance();
      return "map";
    case '[':
      advance();
      return "sequence";
    case '"':
      return string().map([](const std::string&) { return std::string("string"); });
    case 't':
      return literal("true").map([] { return std::string("boolean"); });
    case 'f':
      return literal("false").map([] { return std::string("boolean"); });
    case 'n':
      return literal("null").map([] { return std::string("null"); });
    default:
      if (c == '-' || text::is_digit(c)) {
        return number().map(
            [](bool integer) { return std::string(integer ? "integer" : "floating point"); });
      }
      return fault_here("expected value");
  }
}

// What follows the word is not looked at: in "truex" the "x" is left for the next call to refuse.
Parsed<void> Reader::literal(std::string_view word) {
  for (char expected : word) {
    int c = peek();
    if (c == kEnd) return fault(kValueEof);
    if (c != static_cast<unsigned char>(expected)) return fault_here("expected ident");
    advance();
  }
  return {};
}

Parsed<void> Reader::digits() {
  if (!text::is_digit(peek())) {
    if (peek() == kEnd) return fault(kValueEof);
    return fault_here("invalid number");
  }
  while (text::is_digit(peek())) advance();
  return {};
}

Parsed<bool> Reader::number() {
  bool integer = true;
  if (peek() == '-') advance();
  if (peek() == '0') {
    advance();
    // A leading zero must stand alone, so "01" is refused at its second digit, while "0.5" and
    // "0e1" go on below.
    if (text::is_digit(peek())) return fault_here("invalid number");
  } else {
    KT_TRY(digits());
  }
  if (peek() == '.') {
    integer = false;
    advance();
    KT_TRY(digits());
  }
  if (peek() == 'e' || peek() == 'E') {
    integer = false;
    advance();
    if (peek() == '+' || peek() == '-') advance();
    KT_TRY(digits());
  }
  return integer;
}

Parsed<unsigned> Reader::hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = peek();
    if (c == kEnd) return fault(kStringEof);
    auto digit = text::hex_digit(c);
    if (!digit) return fault_here("invalid escape");
    advance();
    // Four digits give at most 0xFFFF; "00E9" builds up 0, 0, 14, 233.
    value = value * 16 + *digit;
  }
  return value;
}

Parsed<char32_t> Reader::unicode_escape() {
  KT_TRY_ASSIGN(auto first, hex4());
  if (first >= 0xDC00 && first <= 0xDFFF) return fault("lone trailing surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) return static_cast<char32_t>(first);
  if (peek() != '\\') return fault_here("lone leading surrogate in hex escape");
  advance();
  if (peek() != 'u') return fault_here("lone leading surrogate in hex escape");
  advance();
  KT_TRY_ASSIGN(auto second, hex4());
  if (second < 0xDC00 || second > 0xDFFF) return fault("lone leading surrogate in hex escape");
  return static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

// The cursor must be on the opening quote, which is dropped unchecked.
Parsed<std::string> Reader::string() {
  advance();  // '"'
  std::string out;
  for (;;) {
    int c = next();
    // Must come before the control character test, since kEnd is -1 and also below 0x20.
    if (c == kEnd) return fault(kStringEof);
    if (c == '"') break;
    if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    int e = next();
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(e);
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        KT_TRY_ASSIGN(auto cp, unicode_escape());
        text::append_utf8(out, cp);
        break;
      }
      case kEnd:
        return fault(kStringEof);
      default:
        return fault("invalid escape");
    }
  }
  // Escapes always produce whole characters, so checking the decoded text
  // finds exactly the raw bytes that are not UTF-8.
  if (!text::is_valid_utf8(out)) return fault("invalid unicode code point");
  return out;
}

Parsed<void> Reader::skip_value() {
  // The brackets still owed, innermost last. Keeping them here rather than in nested calls means
  // deep nesting cannot exhaust the call stack. For {"a":[1]} it grows to "}" and "]"; after the 1
  // both are closed in turn and the empty stack ends the skip.
  std::vector<char> closers;
  for (;;) {
    skip_white_space();
    int c = peek();
    if (c == '{' || c == '[') {
      const char closer = c == '{' ? '}' : ']';
      advance();
      // An empty container is already a complete value and goes straight to the closing loop. A
      // filled object has its first key read here, so that the outer loop always starts at a
      // value.
      if (!close_if_empty(closer)) {
        closers.push_back(closer);
        if (closer == '}') {
          KT_TRY(member_key());
        }
        continue;
      }
    } else if (c == kEnd) {
      return fault(kValueEof);
    } else {
      KT_TRY(value_kind());
    }

    // A value is complete: close containers, or go on to the next element.
    for (;;) {
      // Tested before looking further, so whatever follows the skipped value is left to the
      // caller.
      if (closers.empty()) return {};
      KT_TRY_ASSIGN(auto closed, closes_after_element(closers.back()));
      if (closed) {
        closers.pop_back();
        continue;
      }
      // After a comma in an object the next key comes first; the break then returns to the outer
      // loop for its value.
      if (closers.back() == '}') {
        KT_TRY(member_key());
      }
      break;
    }
  }
}

}  // namespace kt::json
