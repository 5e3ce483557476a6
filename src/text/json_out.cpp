/*
 * Builds JSON text by appending to strings; there is no tree and no later check. Each `add`
 * overload first calls `key`, which writes the separator and the quoted name, and then appends its
 * value to `body_`; `text()` puts the braces around that. A name added twice therefore appears
 * twice.
 */
#include "text/json_out.h"

#include <array>
#include <cstdio>

#include "text/text.h"

namespace kt::json_out {

std::string quoted(std::string_view text) {
  // Repairing the UTF-8 first lets the loop work on single bytes: those of multi-byte characters
  // are all 0x80 or above and pass through unchanged.
  const std::string valid = text::utf8_lossy(text);
  std::string out = "\"";
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::array<char, 8> hex{};
      std::snprintf(hex.data(), hex.size(), "\\u%04x", static_cast<unsigned>(byte));
      out += hex.data();
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Object::key(std::string_view key) {
  // An empty body marks the first member; since this call always appends something, later members
  // get the comma.
  if (!body_.empty()) body_ += ", ";
  body_ += quoted(key) + ": ";
}

Object& Object::add(std::string_view key, std::string_view value) {
  this->key(key);
  body_ += quoted(value);
  return *this;
}

Object& Object::add(std::string_view key, bool value) {
  this->key(key);
  body_ += value ? "true" : "false";
  return *this;
}

Object& Object::add(std::string_view key, int64_t value) {
  this->key(key);
  body_ += std::to_string(value);
  return *this;
}

Object& Object::add_null(std::string_view key) {
  this->key(key);
  body_ += "null";
  return *this;
}

Object& Object::add_json(std::string_view key, std::string_view json) {
  this->key(key);
  body_ += json;
  return *this;
}

std::string strings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + quoted(values[i]);
  return out + "]";
}

std::string numbers(const std::vector<uint16_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace kt::json_out
