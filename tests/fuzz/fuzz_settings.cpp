// The settings file, on any bytes: the one input the operator writes by hand.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "reference.h"
#include "settings/settings.h"

namespace {

// How the writer below spells strings: only the escapes JSON requires, or
// every character as \u escapes (surrogate pairs past U+FFFF).
enum class Spelling { plain, escaped };

std::string hex4(unsigned unit, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
  return out;
}

// Returns the string with its quotes. The plain spelling copies bytes from 0x80 up as they are;
// the cast to unsigned char in its control-character test matters because, where char is signed,
// those UTF-8 bytes would compare below 0x20 and be escaped one by one.
std::string json_string(std::string_view s, Spelling spelling) {
  std::string out = "\"";
  if (spelling == Spelling::plain) {
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += hex4(static_cast<unsigned char>(c), true);
      } else {
        out += c;
      }
    }
  } else {
    for (size_t pos = 0; pos < s.size();) {
      const auto decoded = kt::fuzz::decode_at(s, pos);
      if (!decoded) return {};  // only valid UTF-8 is written
      const char32_t cp = decoded->code_point;
      if (cp < 0x10000) {
        out += hex4(cp, true);
      } else {
        out += hex4(0xD800 + ((cp - 0x10000) >> 10), false);
        out += hex4(0xDC00 + ((cp - 0x10000) & 0x3FF), false);
      }
      pos += decoded->length;
    }
  }
  return out + "\"";
}

std::string write_object(const kt::Settings& s, Spelling spelling) {
  const std::pair<const char*, const std::string*> members[] = {
      {"kta_uid", &s.config.kta_uid},
      {"kta_pwd", &s.config.kta_pwd},
      {"ip_intercom", &s.config.ip_intercom},
      {"password_intercom", &s.config.password_intercom},
      {"apartment_password", &s.writer.apartment_password},
      {"pjsip_auth_password", &s.writer.pjsip_auth_password},
  };
  if (spelling == Spelling::plain) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
      // A size above 1 means that a member already follows the brace, so the comma goes between
      // members only.
      if (out.size() > 1) out += ",";
      out += json_string(name, spelling) + ":" + json_string(*value, spelling);
    }
    return out + "}";
  }
  // Reversed, spaced out, with a member to skip.
  std::string out = "\r\n{ \"other\" : [1, -2.5e+3, true, null, {\"a\": {}}, \"\\u00e9\"]";
  // "other" has already been written, so each member here can start with a comma. The names are
  // escaped too, so the parser has to decode a key before it can recognise it.
  for (auto it = std::rbegin(members); it != std::rend(members); ++it) {
    out += ",\n\t" + json_string(it->first, spelling) + " :\t" + json_string(*it->second, spelling);
  }
  return out + "\n}\n";
}

// Position alone identifies a value here, so the order must stay that of the first four names in
// kNames. The two writer passwords have no place in this form.
std::string write_array(const kt::Config& c) {
  return "[" + json_string(c.kta_uid, Spelling::plain) + ", " +
         json_string(c.kta_pwd, Spelling::plain) + ", " +
         json_string(c.ip_intercom, Spelling::plain) + ", " +
         json_string(c.password_intercom, Spelling::plain) + "]";
}

// --- An independent reading of the document: RFC 8259, with strings that
// must be Unicode (UTF-8 bytes, no lone surrogate escapes), by recursive
// descent where the product reads value by value.

constexpr int kMaxDepth = 200;

// All methods share one cursor, pos_, that only moves forward. A failed read leaves it where it
// stopped, since any failure refuses the whole document. An object therefore serves for one
// settings() call, and the text it views must outlive it.
class JsonReference {
 public:
  explicit JsonReference(std::string_view text) : s_(text) {}

  // What parse_settings must give: the settings, a refusal (nullopt), or no
  // verdict when the document nests deeper than this reference goes.
  std::optional<std::optional<kt::Settings>> settings() {
    std::optional<kt::Settings> result = top_level();
    // This test comes first because running out of depth also makes top_level() return nullopt,
    // which would otherwise pass for a refusal.
    if (too_deep_) return std::nullopt;
    white_space();
    // The empty inner optional is a refusal. A bare nullopt here would empty the outer one and
    // mean "no verdict", so text after the document would go unchecked.
    if (pos_ != s_.size()) return std::optional<kt::Settings>();
    return result;
  }

 private:
  // The index in this list is the field number used throughout: the first four are required and
  // are also the array form's order, and the last two are optional.
  static constexpr std::array<std::string_view, 6> kNames = {"kta_uid",
                                                             "kta_pwd",
                                                             "ip_intercom",
                                                             "password_intercom",
                                                             "apartment_password",
                                                             "pjsip_auth_password"};

  // A NUL anywhere, or a line break in a value bound for the Asterisk files
  // (every field but the address and the door station's password), is
  // refused: other programs would read it otherwise.
  static bool allowed(size_t field, const std::string& value) {
    const bool to_asterisk = field != 2 && field != 3;
    return value.find('\0') == std::string::npos &&
           (!to_asterisk || value.find_first_of("\r\n") == std::string::npos);
  }

  std::optional<kt::Settings> top_level() {
    white_space();
    std::array<std::optional<std::string>, 6> fields;
    if (take('[')) {
      // Exactly four strings: a fifth value or a trailing comma meets the test for the closing
      // bracket and is refused, as is a value that is not a string.
      for (size_t i = 0; i < 4; ++i) {
        if (i > 0 && !take(',')) return std::nullopt;
        std::optional<std::string> text;
        if (!value(&text) || !text || !allowed(i, *text)) return std::nullopt;
        fields[i] = std::move(text);
      }
      if (!take(']')) return std::nullopt;
    } else if (take('{')) {
      if (!take('}')) {
        // After a comma another key must follow, so a trailing comma as in {"a":1,} fails when
        // string() meets the brace.
        do {
          white_space();
          std::string key;
          if (!string(key) || !take(':')) return std::nullopt;
          std::optional<std::string> text;
          if (!value(&text)) return std::nullopt;
          const auto* name = std::find(kNames.begin(), kNames.end(), key);
          // In a do-while loop, continue jumps to the condition, so the comma after an unknown
          // member is still consumed. Such a member may hold any value and may be repeated.
          if (name == kNames.end()) continue;
          auto& field = fields[static_cast<size_t>(name - kNames.begin())];
          if (field || !text) return std::nullopt;  // given twice, or not a string
          if (!allowed(static_cast<size_t>(name - kNames.begin()), *text)) return std::nullopt;
          field = std::move(text);
        } while (take(','));
        if (!take('}')) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    for (size_t i = 0; i < 4; ++i) {
      if (!fields[i]) return std::nullopt;
    }
    kt::Settings out;
    out.config = {*fields[0], *fields[1], *fields[2], *fields[3]};
    // An absent password keeps the default that WriterSettings gives it; an empty string in the
    // document counts as given and replaces it.
    if (fields[4]) out.writer.apartment_password = *fields[4];
    if (fields[5]) out.writer.pjsip_auth_password = *fields[5];
    return out;
  }

  void white_space() {
    while (pos_ < s_.size() &&
           std::string_view(" \t\n\r").find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
  }
  // The byte is returned unsigned so that -1 can only mean the end of the text, even where the
  // text holds a 0xFF byte.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  // Skips white space before looking, and keeps it skipped even on a mismatch. That suits the
  // places between tokens; inside a number or a string peek() is used instead, or "1 .5" would
  // pass as one number.
  bool take(char c) {
    white_space();
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  bool digits() {
    const size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Any value; `text` gets a string's contents.
  bool value(std::optional<std::string>* text) {
    // The value directly inside the top-level object or array is at depth 1. The early return
    // leaves depth_ raised, which no longer matters: each caller passes the failure up, and
    // too_deep_ stays set for settings() to see.
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    const bool ok = value_inside(text);
    --depth_;
    return ok;
  }

  bool value_inside(std::optional<std::string>* text) {
    white_space();
    const int c = peek();
    if (c == '"') {
      std::string out;
      if (!string(out)) return false;
      *text = std::move(out);
      return true;
    }
    // Strings nested in an object or array go here and not into the caller's text. Otherwise
    // {"kta_uid": ["x"]} would look as if the field held a string.
    std::optional<std::string> ignored;
    if (take('{')) {
      if (take('}')) return true;
      do {
        white_space();
        std::string key;
        if (!string(key) || !take(':') || !value(&ignored)) return false;
      } while (take(','));
      return take('}');
    }
    if (take('[')) {
      if (take(']')) return true;
      do {
        if (!value(&ignored)) return false;
      } while (take(','));
      return take(']');
    }
    // Only the start is matched: for "truex" the word is taken, and the caller then refuses the
    // "x" because it expects a comma or a closing bracket.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return true;
      }
    }
    if (c == '-') ++pos_;
    // A leading zero stands alone. Of "01" only the 0 is taken, and the 1 left over is refused by
    // the caller; a lone "-" fails for want of digits.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<unsigned> hex_unit() {
    // pos_ never passes the end of the text, so this subtraction cannot wrap around.
    if (s_.size() - pos_ < 4) return std::nullopt;
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      const size_t digit = std::string_view("0123456789abcdef")
                               .find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
      if (digit == std::string_view::npos) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
  }

  // Appends the decoded contents to `out`, which callers pass in empty. White space is not skipped
  // here, so callers do that first.
  bool string(std::string& out) {
    if (peek() != '"') return false;
    ++pos_;
    for (;;) {
      const int c = peek();
      if (c < 0x20) return false;  // the end, or a raw control character
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') {
        // A whole UTF-8 sequence is decoded and copied at a time, so a malformed or cut-off one
        // refuses the document.
        auto decoded = kt::fuzz::decode_at(s_, pos_);
        if (!decoded) return false;
        out += s_.substr(pos_, decoded->length);
        pos_ += decoded->length;
        continue;
      }
      ++pos_;
      const int e = peek();
      if (e < 0) return false;
      ++pos_;
      const std::string_view plain = "\"\\/bfnrt";
      const std::string_view meant = "\"\\/\b\f\n\r\t";
      if (e >= 0 && plain.find(static_cast<char>(e)) != std::string_view::npos) {
        // The two strings run in parallel: "n" is at index 5 of the first, and a line feed is at
        // index 5 of the second.
        out += meant[plain.find(static_cast<char>(e))];
        continue;
      }
      if (e != 'u') return false;
      auto unit = hex_unit();
      if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
      char32_t cp = *unit;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        if (!s_.substr(pos_).starts_with("\\u")) return false;
        pos_ += 2;
        auto low = hex_unit();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        cp = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      }
      kt::fuzz::encode_utf8(out, cp);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool too_deep_ = false;
};

// A fault ends with " at line L column C": a line of the document, and at
// most that line's length in bytes (0 before its first byte is read).
void check_fault(const kt::fuzz::Checker& check, std::string_view document,
                 const std::string& fault) {
  check(!fault.empty() && kt::fuzz::valid_utf8(fault), "a fault is UTF-8 text", fault);
  const std::string_view at_line = " at line ";
  const std::string_view at_column = " column ";
  // The last occurrences count, so the same words earlier in the description do no harm.
  const size_t line_at = fault.rfind(at_line);
  const size_t column_at = fault.rfind(at_column);
  check(line_at != std::string::npos && column_at != std::string::npos && line_at < column_at,
        "a fault ends with \" at line L column C\"", fault);
  const std::string_view line_text = std::string_view(fault).substr(
      line_at + at_line.size(), column_at - line_at - at_line.size());
  const std::string_view column_text = std::string_view(fault).substr(column_at + at_column.size());
  const auto line = kt::fuzz::unsigned_number(line_text, UINT64_MAX);
  const auto column = kt::fuzz::unsigned_number(column_text, UINT64_MAX);
  // unsigned_number takes a leading "+", so that is ruled out separately.
  check(line && column && !line_text.starts_with('+') && !column_text.starts_with('+'),
        "a fault ends with \" at line L column C\"", fault);

  size_t start = 0;
  uint64_t number = 1;
  while (number < *line) {
    const size_t lf = document.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
    ++number;
  }
  check(*line >= 1 && number == *line, "a fault's line is a line of the document", fault);
  const size_t end = document.find('\n', start);
  const size_t length = (end == std::string_view::npos ? document.size() : end) - start;
  check(*column <= length, "a fault's column lies within its line", fault);

  // A value where another belongs is named by its kind alone: its text, a
  // password perhaps, never reaches the fault.
  const std::string_view description = std::string_view(fault).substr(0, line_at);
  // The whole description must equal one of the listed combinations, so any text added to the kind
  // fails the check.
  if (description.starts_with("invalid type: ")) {
    bool known = false;
    for (std::string_view kind :
         {"integer", "floating point", "boolean", "null", "string", "map", "sequence"}) {
      for (std::string_view expected : {"a string", "struct Config"}) {
        known = known || description == "invalid type: " + std::string(kind) + ", expected " +
                                            std::string(expected);
      }
    }
    check(known, "a misplaced value is named by its kind only, never by its text", fault);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document = kt::fuzz::as_text(data, size);
  const kt::fuzz::Checker check(document);

  auto parsed = kt::parse_settings(document);
  // When the reference gives no verdict only this comparison is skipped; the checks below still
  // run on whatever the parser returned.
  if (auto expected = JsonReference(document).settings()) {
    check(parsed.has_value() == expected->has_value(),
          *expected ? "a settings document that is strict JSON is accepted"
                    : "a document that is not strict JSON with the settings strings is refused");
    if (parsed) {
      check(*parsed == **expected, "the settings hold the strings the document holds");
    }
  }
  if (!parsed) {
    check_fault(check, document, parsed.error());
    return 0;
  }
  const kt::Settings& s = *parsed;
  for (const std::string* value :
       {&s.config.kta_uid, &s.config.kta_pwd, &s.config.ip_intercom, &s.config.password_intercom,
        &s.writer.apartment_password, &s.writer.pjsip_auth_password}) {
    check(kt::fuzz::valid_utf8(*value), "an accepted value is valid UTF-8", *value);
  }
  // Strings are checked as they are decoded, and nothing outside them may
  // be other than ASCII.
  check(kt::fuzz::valid_utf8(document), "an accepted document is UTF-8 throughout");
  // A byte-order mark is not among the skipped characters, so it would be the first one found and
  // fail the check.
  const size_t first = document.find_first_not_of(" \t\r\n");
  check(first != std::string_view::npos && (document[first] == '{' || document[first] == '['),
        "an accepted document is an object or an array, with no byte-order mark");

  // The values are exactly the strings the document holds: written out again
  // by another writer, in either spelling, they read back the same.
  for (Spelling spelling : {Spelling::plain, Spelling::escaped}) {
    const std::string written = write_object(s, spelling);
    auto again = kt::parse_settings(written);
    check(again && *again == s, "the settings written out as an object read back the same",
          written + (again ? "" : " -> " + again.error()));
  }
  const std::string array = write_array(s.config);
  auto from_array = kt::parse_settings(array);
  // The expected value has default writer settings even when the document set its own passwords,
  // because the array leaves them out.
  check(from_array && *from_array == kt::Settings{s.config, kt::WriterSettings{}},
        "the four strings written out as an array read back the same, with default passwords",
        array + (from_array ? "" : " -> " + from_array.error()));
  return 0;
}
