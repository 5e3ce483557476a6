/*
 * Decodes, checks, repairs and encodes UTF-8. `utf8_step` alone judges what is well formed;
 * `is_valid_utf8` and `utf8_lossy` walk the text by the lengths it returns, which are at least 1,
 * so their loops always end. `append_utf8` goes the other way and does not check its code point.
 */
#include "text/text.h"

namespace kt::text {

Utf8Step utf8_step(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true};

  // Well-formed sequences (Unicode table 3-7): the number of continuation
  // bytes, and the range allowed for the first of them.
  size_t trail = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out, since they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    // The narrowed bounds shut out overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED)
    // and values above U+10FFFF (after 0xF4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }

  size_t taken = 1;
  // The special bounds hold for the first continuation byte only, so each round resets them.
  for (size_t k = 0; k < trail; ++k, lo = 0x80, hi = 0xBF) {
    if (pos + taken >= text.size()) return {taken, false};
    unsigned char c = byte(pos + taken);
    // The offending byte is not counted, so the next step starts on it: F0 9F 98 "x" gives length
    // 3 and the "x" survives.
    if (c < lo || c > hi) return {taken, false};
    ++taken;
  }
  return {taken, true};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = utf8_step(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    Utf8Step step = utf8_step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, that is E2 82 AC.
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

}  // namespace kt::text
