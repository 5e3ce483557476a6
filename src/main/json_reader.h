#pragma once

// A strict JSON reader (RFC 8259) that reads the settings document straight
// into its record. Written for this one document so that every fault can be
// described in terms an installer understands, with its line and column.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/config_record.h"

namespace kt {

struct Settings {
  Config config;
  WriterSettings writer;

  bool operator==(const Settings&) const = default;
};

// Fills `buf` with up to `size` bytes and returns how many (0 at the end), or
// the description of a read error.
using ReadBytes = std::function<tl::expected<size_t, std::string>(char* buf, size_t size)>;

// Parses a settings document; the error is the fault's description.
tl::expected<Settings, std::string> parse_settings(const ReadBytes& read);
tl::expected<Settings, std::string> parse_settings(std::string_view document);

}  // namespace kt
