#include "asterisk/config_value.h"

namespace kt {

std::string config_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == ';') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kt
