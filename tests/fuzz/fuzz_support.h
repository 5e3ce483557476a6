#pragma once

// What every fuzz target shares: a failed property stops the run with the
// input spelled as a C++ string literal, ready to become a regression case.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kt::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::string cpp_literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  bool after_hex = false;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // A hex escape swallows every hex digit after it: split the literal.
    if (after_hex && std::isxdigit(c) != 0) out += "\" \"";
    after_hex = false;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          after_hex = true;
        }
    }
  }
  out += '"';
  return out;
}

// Checks properties of one input.
class Checker {
 public:
  explicit Checker(std::string_view input) : input_(input) {}

  void operator()(bool holds, std::string_view property, std::string_view detail = {}) const {
    if (holds) return;
    std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    if (!detail.empty()) {
      std::fprintf(stderr, "  detail: %s\n", cpp_literal(detail).c_str());
    }
    std::fprintf(stderr, "  input:  %s\n", cpp_literal(input_).c_str());
    std::abort();
  }

 private:
  std::string_view input_;
};

}  // namespace kt::fuzz
