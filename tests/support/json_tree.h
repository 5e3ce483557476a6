#pragma once

// A JSON document read whole by the project's own reader, for tests that
// check a report's fields where they stand: a value in the wrong object,
// or of the wrong kind, is not the value asked for. Not for the product:
// it reads recursively and keeps everything.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt::testing {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;

  Json() = default;                                        // null
  Json(bool value) : value_(value) {}                      // NOLINT(google-explicit-constructor)
  Json(int value) : value_(int64_t{value}) {}              // NOLINT(google-explicit-constructor)
  Json(int64_t value) : value_(value) {}                   // NOLINT(google-explicit-constructor)
  Json(const char* value) : value_(std::string(value)) {}  // NOLINT(google-explicit-constructor)
  Json(std::string value) : value_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  Json(Array value) : value_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Json(Object value) : value_(std::move(value)) {}         // NOLINT(google-explicit-constructor)

  // The document, or a failed test and null where it is not one whole.
  static Json parse(std::string_view text);

  // A member, or null where there is no such member (or this is no object).
  const Json& operator[](std::string_view key) const;
  const Json& operator[](size_t index) const;
  bool has(std::string_view key) const;
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  size_t size() const;      // of an array or an object; 0 otherwise
  std::string str() const;  // a string's text; "" for any other value
  std::vector<std::string> keys() const;
  // Whether any key or any value's text (a string's, a number's), at any
  // depth, holds `part`: for what must be nowhere in a report, such as a
  // password or a put-back that never happened.
  bool mentions(std::string_view part) const;
  // The value as JSON text again, members in key order: for messages.
  std::string text() const;

  bool operator==(const Json&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, Array, Object> value_;
};

// GoogleTest shows a Json as its text.
void PrintTo(const Json& json, std::ostream* out);

// A list of strings as JSON, for comparing with an array.
Json strings(const std::vector<std::string>& values);

}  // namespace kt::testing
