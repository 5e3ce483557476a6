/*
 * Turns a settings document into a record, or into the description of its first fault. Input draws
 * chunks from the callback and hands them out byte by byte, counting the position; Parser descends
 * through them with one byte of lookahead. Whoever calls a value or key method has already skipped
 * the white space before it. The object and the list form both fill the same slots, which become
 * the record once the required ones are there. A fault goes up through the callers as it is, and
 * parsing does not resume after one.
 */
#include "main/json_reader.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "text/text.h"

namespace kt {
namespace {

constexpr size_t kBufferSize = 8192;
// Outside 0 to 255, the range of real bytes, so no byte can be taken for the end.
constexpr int kEnd = -1;

using Fault = std::string;
template <typename T>
using Parsed = tl::expected<T, Fault>;

// The document's members, in field order; the first four are required.
constexpr std::array<std::string_view, 6> kFieldNames = {
    "kta_uid",
    "kta_pwd",
    "ip_intercom",
    "password_intercom",
    "apartment_password",
    "pjsip_auth_password",
};
// The list form takes exactly this many elements, so the last two fields can be given only in an
// object.
constexpr size_t kRequiredFields = 4;
constexpr std::string_view kConfigExpected = "struct Config";
// The 4 is kRequiredFields written out; the two must change together.
constexpr std::string_view kConfigLengthExpected = "struct Config with 4 elements";
constexpr std::string_view kObjectEof = "EOF while parsing an object";
constexpr std::string_view kListEof = "EOF while parsing a list";

// Bytes in, one at a time, through a fixed buffer; tracks line and column of
// the last byte consumed, as faults are reported there.
class Input {
 public:
  // Only a reference is kept, so the callback must outlive the Input.
  explicit Input(const ReadBytes& read) : read_(read) {}

  // Does not consume, so repeated calls give the same byte. Without the cast to unsigned char, a
  // byte 0xFF could come out as -1 where char is signed, and read as the end.
  int peek() {
    if (pos_ == len_ && !done_) fill();
    return pos_ < len_ ? static_cast<unsigned char>(buffer_[pos_]) : kEnd;
  }

  // Call it only after peek has given a real byte: it neither refills nor checks. Columns count
  // bytes, not characters, so an é in UTF-8 moves the column by two.
  void advance() {
    if (buffer_[pos_++] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }

  // At the end nothing is consumed, so the position stays at the last real byte.
  int next() {
    int c = peek();
    if (c != kEnd) advance();
    return c;
  }

  void skip_white_space() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) advance();
  }

  // A fault found at the last byte consumed. A read error that cut the input
  // short is the real cause of whatever fault followed it.
  tl::unexpected<Fault> fault(std::string_view what) const {
    if (read_error_) return tl::unexpected(*read_error_);
    return tl::unexpected(std::string(what) + " at line " + std::to_string(line_) + " column " +
                          std::to_string(column_));
  }

  // A fault found at the byte not yet consumed.
  tl::unexpected<Fault> fault_here(std::string_view what) {
    if (peek() != kEnd) advance();
    return fault(what);
  }

 private:
  void fill() {
    // Emptied before the read, so that after an error or the end peek finds nothing and gives
    // kEnd; done_ then keeps the callback from being called again.
    pos_ = len_ = 0;
    auto got = read_(buffer_.data(), buffer_.size());
    if (!got) {
      read_error_ = got.error();
      done_ = true;
    } else if (*got == 0) {
      done_ = true;
    } else {
      len_ = *got;
    }
  }

  const ReadBytes& read_;
  std::array<char, kBufferSize> buffer_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  bool done_ = false;
  std::optional<std::string> read_error_;
  size_t line_ = 1;
  size_t column_ = 0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Takes a code point up to 0x10FFFF that is no surrogate, which unicode_escape sees to. For é,
// 0xE9, the upper bits give 0xC0 | 3 and the lower six 0x80 | 0x29, so the bytes are C3 A9.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(const ReadBytes& read) : in_(read) {}

  Parsed<Settings> document() {
    in_.skip_white_space();
    int c = in_.peek();
    Parsed<Settings> settings;
    if (c == '{') {
      settings = object();
    } else if (c == '[') {
      settings = array();
    } else if (c == kEnd) {
      return in_.fault("EOF while parsing a value");
    } else if (c == 0xEF) {
      return byte_order_mark();
    } else {
      // The scalar is read whole to be named: 12 gives "invalid type: integer `12`, expected
      // struct Config". One that is itself malformed gives its own fault instead.
      auto kind = value_kind();
      if (!kind) return tl::unexpected(kind.error());
      return invalid_type(*kind, kConfigExpected);
    }
    // A fault inside the value comes before any complaint about what follows it.
    if (!settings) return settings;
    in_.skip_white_space();
    if (in_.peek() != kEnd) return in_.fault_here("trailing characters");
    return settings;
  }

 private:
  using Slots = std::array<std::optional<std::string>, kFieldNames.size()>;

  Parsed<Settings> object() {
    in_.advance();  // '{'
    Slots slots;
    in_.skip_white_space();
    // Must be caught before the loop, as member_key accepts only a quote. An empty object is then
    // reported as missing its first field.
    if (in_.peek() == '}') {
      in_.advance();
      return from_slots(slots);
    }
    for (;;) {
      auto key = member_key();
      if (!key) return tl::unexpected(key.error());
      in_.skip_white_space();

      auto field = field_index(*key);
      if (field) {
        // Asked before the value is read, so a repeated known member is refused whatever its
        // second value is. Unknown members may repeat, as their names are not kept.
        if (slots[*field]) return in_.fault("duplicate field `" + *key + "`");
        auto value = string_value();
        if (!value) return tl::unexpected(value.error());
        slots[*field] = std::move(*value);
      } else if (auto skipped = skip_value(); !skipped) {
        return tl::unexpected(skipped.error());
      }

      auto next = after_element('}');
      if (!next) return tl::unexpected(next.error());
      if (*next == Next::closed) return from_slots(slots);
    }
  }

  Parsed<Settings> array() {
    in_.advance();  // '['
    Slots slots;
    in_.skip_white_space();
    // On each pass i is the number of elements already read: ["a","b"] closes when i is 2 and is
    // reported as invalid length 2.
    for (size_t i = 0; i < kRequiredFields; ++i) {
      if (i > 0) {
        auto next = after_element(']');
        if (!next) return tl::unexpected(next.error());
        if (*next == Next::closed) return invalid_length(i);
      } else if (in_.peek() == ']') {
        in_.advance();
        return invalid_length(0);
      }
      auto value = string_value();
      if (!value) return tl::unexpected(value.error());
      slots[i] = std::move(*value);
    }
    auto next = after_element(']');
    if (!next) return tl::unexpected(next.error());
    if (*next == Next::more) return in_.fault_here("trailing characters");  // a fifth element
    return from_slots(slots);
  }

  enum class Next { more, closed };

  // After a value inside an object or a list: either a comma and more to
  // come, or the closing bracket.
  Parsed<Next> after_element(char closer) {
    in_.skip_white_space();
    int c = in_.peek();
    if (c == closer) {
      in_.advance();
      return Next::closed;
    }
    if (c == kEnd) return in_.fault(closer == '}' ? kObjectEof : kListEof);
    if (c != ',')
      return in_.fault_here(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    in_.advance();
    // The next element's first byte is left unread and the white space before it is gone, as
    // member_key and string_value need. This also lets the check below see a closer straight after
    // the comma.
    in_.skip_white_space();
    if (in_.peek() == closer) return in_.fault_here("trailing comma");
    return Next::more;
  }

  // Moves the strings out, so the slots are spent afterwards. Of several missing fields only the
  // first in field order is named.
  Parsed<Settings> from_slots(Slots& slots) {
    for (size_t i = 0; i < kRequiredFields; ++i) {
      if (!slots[i]) return in_.fault("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    Settings s;
    s.config = Config{std::move(*slots[0]), std::move(*slots[1]), std::move(*slots[2]),
                      std::move(*slots[3])};
    // An absent member leaves the writer's initial value alone, while an empty string counts as
    // given.
    if (slots[4]) s.writer.apartment_password = std::move(*slots[4]);
    if (slots[5]) s.writer.pjsip_auth_password = std::move(*slots[5]);
    return s;
  }

  static std::optional<size_t> field_index(std::string_view key) {
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (kFieldNames[i] == key) return i;
    }
    return std::nullopt;
  }

  tl::unexpected<Fault> invalid_type(std::string_view kind, std::string_view expected) {
    return in_.fault("invalid type: " + std::string(kind) + ", expected " + std::string(expected));
  }

  tl::unexpected<Fault> invalid_length(size_t found) {
    return in_.fault("invalid length " + std::to_string(found) + ", expected " +
                     std::string(kConfigLengthExpected));
  }

  // The mark is the three bytes EF BB BF, taken one by one; at the very start of a document the
  // fault stands at column 3. Any other sequence beginning with EF is just not a value.
  tl::unexpected<Fault> byte_order_mark() {
    in_.advance();
    if (in_.peek() == 0xBB) {
      in_.advance();
      if (in_.peek() == 0xBF) {
        in_.advance();
        return in_.fault("unexpected UTF-8 byte-order mark (save the file without BOM)");
      }
    }
    return in_.fault("expected value");
  }

  // A value where a string must stand.
  Parsed<std::string> string_value() {
    int c = in_.peek();
    if (c == '"') return string();
    if (c == kEnd) return in_.fault("EOF while parsing a value");
    auto kind = value_kind();
    if (!kind) return tl::unexpected(kind.error());
    return invalid_type(*kind, "a string");
  }

  // Reads a scalar that is not where it belongs, to name it in the fault.
  Parsed<std::string> value_kind() {
    int c = in_.peek();
    switch (c) {
      case '{':
        // Only the bracket is consumed, which is enough for a fault but leaves the container
        // unread. skip_value therefore handles both brackets itself before it calls here.
        in_.advance();
        return "map";
      case '[':
        in_.advance();
        return "sequence";
      case '"': {
        auto s = string();
        if (!s) return tl::unexpected(s.error());
        return "string";
      }
      case 't':
        return literal("true").map([] { return std::string("boolean `true`"); });
      case 'f':
        return literal("false").map([] { return std::string("boolean `false`"); });
      case 'n':
        return literal("null").map([] { return std::string("null"); });
      default:
        if (c == '-' || is_digit(c)) {
          bool integer = true;
          auto text = number(&integer);
          if (!text) return tl::unexpected(text.error());
          return (integer ? "integer `" : "floating point `") + *text + "`";
        }
        return in_.fault_here("expected value");
    }
  }

  Parsed<void> literal(std::string_view word) {
    // Stops after the word's last letter. In a skipped value nullx, the x is refused by
    // after_element, which expects a comma or a closer.
    for (char expected : word) {
      int c = in_.peek();
      if (c == kEnd) return in_.fault("EOF while parsing a value");
      if (c != static_cast<unsigned char>(expected)) return in_.fault_here("expected ident");
      in_.advance();
    }
    return {};
  }

  // Gives the number's text as written, without converting it, so size does not matter. The flag
  // is only ever cleared, by a fraction or an exponent, so the caller must set it first; 1e3
  // counts as floating point.
  Parsed<std::string> number(bool* integer) {
    std::string text;
    auto take = [&] { text += static_cast<char>(in_.next()); };
    auto digits = [&]() -> Parsed<void> {
      // At least one digit is required, which is what refuses a bare minus sign, 1. and 1e+.
      if (!is_digit(in_.peek())) {
        if (in_.peek() == kEnd) return in_.fault("EOF while parsing a value");
        return in_.fault_here("invalid number");
      }
      while (is_digit(in_.peek())) take();
      return {};
    };
    if (in_.peek() == '-') take();
    if (in_.peek() == '0') {
      // A leading zero stands alone: 0.5 passes and 01 does not.
      take();
      if (is_digit(in_.peek())) return in_.fault_here("invalid number");
    } else if (auto d = digits(); !d) {
      return tl::unexpected(d.error());
    }
    if (in_.peek() == '.') {
      *integer = false;
      take();
      if (auto d = digits(); !d) return tl::unexpected(d.error());
    }
    if (in_.peek() == 'e' || in_.peek() == 'E') {
      *integer = false;
      take();
      if (in_.peek() == '+' || in_.peek() == '-') take();
      if (auto d = digits(); !d) return tl::unexpected(d.error());
    }
    return text;
  }

  Parsed<unsigned> hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      int c = in_.peek();
      if (c == kEnd) return in_.fault("EOF while parsing a string");
      unsigned digit = 0;
      if (is_digit(c)) {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return in_.fault_here("invalid escape");
      }
      in_.advance();
      // Each digit moves the earlier ones up by four bits: 00e9 ends as 14 * 16 + 9, which is 233.
      value = value * 16 + digit;
    }
    return value;
  }

  Parsed<unsigned> unicode_escape() {
    auto first = hex4();
    if (!first) return first;
    if (*first >= 0xDC00 && *first <= 0xDFFF) {
      return in_.fault("lone trailing surrogate in hex escape");
    }
    // Outside the surrogates one escape is the whole character. A leading surrogate must be
    // followed at once by an escaped trailing one.
    if (*first < 0xD800 || *first > 0xDBFF) return first;
    if (in_.peek() != '\\') return in_.fault_here("lone leading surrogate in hex escape");
    in_.advance();
    if (in_.peek() != 'u') return in_.fault_here("lone leading surrogate in hex escape");
    in_.advance();
    auto second = hex4();
    if (!second) return second;
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return in_.fault("lone leading surrogate in hex escape");
    }
    return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
  }

  Parsed<std::string> string() {
    in_.advance();  // '"'
    std::string out;
    for (;;) {
      int c = in_.next();
      // Has to come before the control character check, since kEnd is also below 0x20.
      if (c == kEnd) return in_.fault("EOF while parsing a string");
      if (c == '"') break;
      if (c < 0x20) {
        return in_.fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      int e = in_.next();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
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
          auto cp = unicode_escape();
          if (!cp) return tl::unexpected(cp.error());
          append_utf8(out, *cp);
          break;
        }
        case kEnd:
          return in_.fault("EOF while parsing a string");
        default:
          return in_.fault("invalid escape");
      }
    }
    // Escapes always produce whole characters, so checking the decoded text
    // finds exactly the raw bytes that are not UTF-8.
    if (!text::is_valid_utf8(out)) return in_.fault("invalid unicode code point");
    return out;
  }

  // Parses and drops a value of any type. Iterative, so that deep nesting
  // cannot exhaust the stack.
  Parsed<void> skip_value() {
    // The closers still owed, innermost last. For {"a": [1]} the brace and then the bracket are
    // pushed, 1 is read, and the two are popped in turn.
    std::vector<char> closers;
    for (;;) {
      in_.skip_white_space();
      int c = in_.peek();
      if (c == '{' || c == '[') {
        char closer = c == '{' ? '}' : ']';
        in_.advance();
        in_.skip_white_space();
        if (in_.peek() != closer) {
          closers.push_back(closer);
          if (closer == '}') {
            // An object's key is read here and after each comma below, so the outer loop always
            // starts in front of a value.
            if (auto key = member_key(); !key) return tl::unexpected(key.error());
          }
          continue;
        }
        // An empty container is complete at once, so its closer is consumed without ever being
        // pushed.
        in_.advance();
      } else if (c == kEnd) {
        return in_.fault("EOF while parsing a value");
      } else if (auto scalar = value_kind(); !scalar) {
        return tl::unexpected(scalar.error());
      }

      // A value is complete: close containers, or go on to the next element.
      for (;;) {
        // The outermost value is done; the comma or closer after it is left for the caller.
        if (closers.empty()) return {};
        auto next = after_element(closers.back());
        if (!next) return tl::unexpected(next.error());
        if (*next == Next::closed) {
          closers.pop_back();
          continue;
        }
        if (closers.back() == '}') {
          if (auto key = member_key(); !key) return tl::unexpected(key.error());
        }
        break;
      }
    }
  }

  // Reads a member's `"name" :` and gives the name.
  Parsed<std::string> member_key() {
    int c = in_.peek();
    if (c == kEnd) return in_.fault(kObjectEof);
    if (c != '"') return in_.fault_here("key must be a string");
    auto key = string();
    if (!key) return key;
    in_.skip_white_space();
    c = in_.peek();
    if (c == kEnd) return in_.fault(kObjectEof);
    if (c != ':') return in_.fault_here("expected `:`");
    // The colon is consumed but not the white space after it, which the callers skip.
    in_.advance();
    return key;
  }

  Input in_;
};

}  // namespace

tl::expected<Settings, std::string> parse_settings(const ReadBytes& read) {
  // The Parser lives only for this call, so its reference to the callback stays good throughout.
  return Parser(read).document();
}

tl::expected<Settings, std::string> parse_settings(std::string_view document) {
  // Each call cuts what it copied off the front of the view, and an empty view gives 0, the end. A
  // document of 20000 bytes is handed over as 8192, 8192, 3616 and then 0.
  ReadBytes read = [&document](char* buf, size_t size) -> tl::expected<size_t, std::string> {
    size_t n = std::min(size, document.size());
    document.copy(buf, n);
    document.remove_prefix(n);
    return n;
  };
  return parse_settings(read);
}

}  // namespace kt
