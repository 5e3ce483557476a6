/*
 * Turns JSON text into a tree of Json values and lets tests query and print it. Parsing descends
 * recursively with one shared reader, and the first error travels back up through each level to
 * the parse call, which reports it as a test failure. Lookups never fail: a wrong key, index or
 * kind leads to a shared null value, so they can be chained freely.
 */
#include "support/json_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "settings/json.h"
#include "text/json_out.h"

namespace kt::testing {
namespace {

// Into `out`: a Json that tl::expected held would be moved through a
// variant of variants, which g++ 12 warns of for nothing.
json::Parsed<void> read_value(json::Reader& in, Json& out) {
  in.skip_white_space();
  const int c = in.peek();
  if (c == '{' || c == '[') {
    // The closer also tells the two kinds apart from here on: "}" means that each element has a
    // key before it.
    const char closer = c == '{' ? '}' : ']';
    in.advance();
    Json::Object members;
    Json::Array items;
    if (!in.close_if_empty(closer)) {
      for (;;) {
        std::string key;
        if (closer == '}') {
          auto name = in.member_key();
          if (!name) return tl::unexpected(name.error());
          key = std::move(*name);
        }
        Json value;
        // Each nested value costs one level of recursion, so the depth of the document is bounded
        // by the stack.
        if (auto read = read_value(in, value); !read) return read;
        if (closer == '}') {
          // When a key appears twice, the last value wins: {"a": 1, "a": 2} keeps 2.
          members.insert_or_assign(std::move(key), std::move(value));
        } else {
          items.push_back(std::move(value));
        }
        // Three outcomes: an error, true when the closer was read and the loop ends, or false when
        // another element follows.
        auto closed = in.closes_after_element(closer);
        if (!closed) return tl::unexpected(closed.error());
        if (*closed) break;
      }
    }
    out = closer == '}' ? Json(std::move(members)) : Json(std::move(items));
    return {};
  }
  if (c == '"') {
    auto text = in.string_value();
    if (!text) return tl::unexpected(text.error());
    out = Json(std::move(*text));
  } else if (c == 't' || c == 'f') {
    auto flag = in.boolean_value();
    if (!flag) return tl::unexpected(flag.error());
    out = Json(*flag);
  } else if (c == 'n') {
    if (auto null = in.null_value(); !null) return null;
    out = Json();
  } else {
    // Any other first character ends up here too, so a stray one is reported with the count
    // reader's error.
    auto count = in.count_value();
    if (!count) return tl::unexpected(count.error());
    out = Json(*count);
  }
  return {};
}

const Json& null_json() {
  // A static object, because the index operators return references that must outlive the call.
  static const Json kNull;
  return kNull;
}

}  // namespace

Json Json::parse(std::string_view text) {
  json::Reader in(text);
  Json out;
  auto opener = in.open_document("a report");
  json::Parsed<void> read = opener ? read_value(in, out) : tl::unexpected(opener.error());
  // The end of the document is checked only after a good value, so that an earlier error is not
  // replaced by a later one.
  if (read) read = in.close_document();
  if (!read) {
    // ADD_FAILURE marks the test as failed but lets it run on, so the caller gets null, even if
    // part of the tree was already built. The quoted text is cut at 2000 bytes.
    ADD_FAILURE() << "not a JSON document: " << read.error() << "\n" << text.substr(0, 2000);
    return {};
  }
  return out;
}

const Json& Json::operator[](std::string_view key) const {
  const auto* object = std::get_if<Object>(&value_);
  if (object == nullptr) return null_json();
  auto it = object->find(key);
  return it == object->end() ? null_json() : it->second;
}

const Json& Json::operator[](size_t index) const {
  const auto* array = std::get_if<Array>(&value_);
  if (array == nullptr || index >= array->size()) return null_json();
  return (*array)[index];
}

bool Json::has(std::string_view key) const {
  const auto* object = std::get_if<Object>(&value_);
  // Unlike the index operator, this tells a member whose value is null from one that is absent.
  return object != nullptr && object->contains(key);
}

size_t Json::size() const {
  if (const auto* array = std::get_if<Array>(&value_)) return array->size();
  if (const auto* object = std::get_if<Object>(&value_)) return object->size();
  return 0;
}

std::string Json::str() const {
  const auto* text = std::get_if<std::string>(&value_);
  return text != nullptr ? *text : std::string();
}

std::vector<std::string> Json::keys() const {
  std::vector<std::string> out;
  if (const auto* object = std::get_if<Object>(&value_)) {
    // The map is ordered, so the keys come out sorted, not in document order.
    for (const auto& [key, value] : *object) out.push_back(key);
  }
  return out;
}

bool Json::mentions(std::string_view part) const {
  if (const auto* text = std::get_if<std::string>(&value_)) return text->find(part) != text->npos;
  // Numbers are searched as decimal text, so "23" is found in 1234. Booleans and null match
  // nothing.
  if (const auto* number = std::get_if<int64_t>(&value_))
    return std::to_string(*number).find(part) != std::string::npos;
  if (const auto* array = std::get_if<Array>(&value_)) {
    return std::any_of(array->begin(), array->end(),
                       [part](const Json& item) { return item.mentions(part); });
  }
  if (const auto* object = std::get_if<Object>(&value_)) {
    return std::any_of(object->begin(), object->end(), [part](const auto& member) {
      return member.first.find(part) != std::string::npos || member.second.mentions(part);
    });
  }
  return false;
}

std::string Json::text() const {
  // One overload for each alternative of the variant; std::visit does not compile if a kind is
  // left without one.
  struct Text {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::string& s) const { return json_out::quoted(s); }
    std::string operator()(const Array& items) const {
      std::string out = "[";
      // A size above 1 means that something follows the opening bracket, so a comma is due: [1,
      // null] gets none before the 1.
      for (const Json& item : items) out += (out.size() > 1 ? ", " : "") + item.text();
      return out + "]";
    }
    std::string operator()(const Object& members) const {
      std::string out = "{";
      for (const auto& [key, value] : members)
        out += (out.size() > 1 ? ", " : "") + json_out::quoted(key) + ": " + value.text();
      return out + "}";
    }
  };
  return std::visit(Text{}, value_);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Json.
void PrintTo(const Json& json, std::ostream* out) { *out << json.text(); }

Json strings(const std::vector<std::string>& values) {
  Json::Array items;
  for (const std::string& v : values) items.emplace_back(v);
  return Json(std::move(items));
}

}  // namespace kt::testing
