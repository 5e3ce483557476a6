#include "text/text.h"

namespace kt::text {

tl::expected<uint32_t, NumberFault> parse_unsigned(std::string_view text, uint32_t max) {
  if (text.empty()) return tl::unexpected(NumberFault::empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(NumberFault::invalid_digit);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(NumberFault::invalid_digit);
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return tl::unexpected(NumberFault::too_large);
  }
  return static_cast<uint32_t>(value);
}

}  // namespace kt::text
