/*
 * Converts between numbers and text without locale or exceptions. The parsers go digit by digit
 * and test the range as they go, so input of any length is refused before the running value can
 * overflow.
 */
#include "text/text.h"

namespace kt::text {

tl::expected<uint32_t, std::string_view> parse_unsigned(std::string_view text, uint32_t max) {
  if (text.empty()) return tl::unexpected(std::string_view("empty"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string_view("invalid digit"));
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return tl::unexpected(std::string_view("invalid digit"));
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps the value at or below a 32-bit `max` before the next
    // multiplication, so 64 bits always suffice.
    if (value > max) return tl::unexpected(std::string_view("too large"));
  }
  return static_cast<uint32_t>(value);
}

std::optional<int64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    // Tested before multiplying, as signed overflow is undefined. After 922337203685477580 a 7
    // still fits and gives INT64_MAX; an 8 lowers the bound to ...579 and is refused.
    if (!is_digit(c) || value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<unsigned> hex_digit(int c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::string size_text(size_t bytes) {
  constexpr size_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) {
    return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  }
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KB";
  return std::to_string(bytes) + " bytes";
}

std::string octal_mode(unsigned mode) {
  std::string text(4, '0');
  // Fills from the right, three bits a digit; bits above the lowest twelve are dropped, so 0100640
  // gives "0640".
  for (size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 7));
  return text;
}

}  // namespace kt::text
