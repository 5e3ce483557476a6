#pragma once

// Writing JSON for other programs to read: the fleet's reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt::json_out {

// A JSON string of the text, which is taken as UTF-8; bytes that are not
// UTF-8 are replaced by U+FFFD, control characters escaped.
std::string quoted(std::string_view text);

// An object built member by member, in the order they are added.
class Object {
 public:
  Object& add(std::string_view key, std::string_view value);
  Object& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  Object& add(std::string_view key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  Object& add(std::string_view key, bool value);
  Object& add(std::string_view key, int64_t value);
  Object& add_null(std::string_view key);
  // A value that is JSON already: an object, an array.
  Object& add_json(std::string_view key, std::string_view json);
  Object& add(std::string_view key, const Object& value) { return add_json(key, value.text()); }
  std::string text() const { return "{" + body_ + "}"; }
  bool empty() const { return body_.empty(); }

 private:
  void key(std::string_view key);
  std::string body_;
};

std::string strings(const std::vector<std::string>& values);
std::string numbers(const std::vector<uint16_t>& values);

}  // namespace kt::json_out
