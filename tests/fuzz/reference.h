#pragma once

// Independent references the fuzz targets compare the product with. They are
// written from the rules, by another route than the product takes: UTF-8 by
// code point arithmetic instead of byte-range tables, white space by code
// point instead of encoded byte strings, numbers by comparing digit strings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::fuzz {

// --- UTF-8

struct Decoded {
  size_t length;
  char32_t code_point;
};

// The well-formed sequence at `pos`: its bit pattern decoded, then refused
// when overlong, a surrogate or past U+10FFFF.
inline std::optional<Decoded> decode_at(std::string_view s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) return Decoded{1, lead};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kShortest = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{length, cp};
}

inline bool valid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    auto d = decode_at(s, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

// Whether `prefix` begins some well-formed sequence. Only the lead and the
// second byte narrow what may follow, so 0x80 stands for any later byte.
inline bool begins_sequence(std::string_view prefix) {
  const auto lead = static_cast<unsigned char>(prefix[0]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (prefix.size() > length) return false;
  for (int second = 0x80; second <= 0xBF; ++second) {
    std::string candidate(prefix);
    if (candidate.size() == 1) candidate += static_cast<char>(second);
    candidate.resize(length, '\x80');
    if (decode_at(candidate, 0)) return true;
    if (prefix.size() > 1) break;
  }
  return false;
}

// Lossy decoding that replaces each maximal subpart of an ill-formed
// sequence (the longest start of a well-formed one, else one byte) by U+FFFD.
inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (size_t pos = 0; pos < s.size();) {
    if (auto d = decode_at(s, pos)) {
      out.append(s.substr(pos, d->length));
      pos += d->length;
      continue;
    }
    size_t subpart = 1;
    for (size_t k = std::min<size_t>(4, s.size() - pos); k > 1; --k) {
      if (begins_sequence(s.substr(pos, k))) {
        subpart = k;
        break;
      }
    }
    out += "\xEF\xBF\xBD";
    pos += subpart;
  }
  return out;
}

inline void encode_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  const int length = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static constexpr std::array<unsigned, 5> kLeadMark = {0, 0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLeadMark[length] | (cp >> (6 * (length - 1))));
  for (int i = length - 2; i >= 0; --i) out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F));
}

// --- Lines: a line ends at each LF, without a CR right before that LF; a
// last piece without LF is a line; a final LF starts no further line.

inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// --- Unicode white space: the code points with the White_Space property.

inline bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

inline std::string_view trim_start_white_space(std::string_view s) {
  for (;;) {
    auto d = s.empty() ? std::nullopt : decode_at(s, 0);
    if (!d || !is_white_space(d->code_point)) return s;
    s.remove_prefix(d->length);
  }
}

inline std::string_view trim_white_space(std::string_view s) {
  s = trim_start_white_space(s);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      auto d = decode_at(s, s.size() - k);
      if (d && d->length == k && is_white_space(d->code_point)) {
        s.remove_suffix(k);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// --- Unsigned decimal numbers: an optional "+", one or more ASCII digits,
// nothing else, at most `max`; compared as digit strings, so that any
// length of input is judged without arithmetic that could overflow.

inline std::optional<uint64_t> unsigned_number(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  const std::string limit = std::to_string(max);
  if (s.size() > limit.size() || (s.size() == limit.size() && s > limit)) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// --- Asterisk's configuration reader

// The value Asterisk reads from what follows "key = " on a line: up to the
// first ";" that no backslash stands before (the start of a comment), with
// the backslash before every other ";" dropped. (Asterisk then trims white
// space, which the values here are compared without.)
inline std::string asterisk_reads(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == ';') {
      if (value.empty() || value.back() != '\\') break;
      value.back() = ';';
      continue;
    }
    value += c;
  }
  return value;
}

}  // namespace kt::fuzz
