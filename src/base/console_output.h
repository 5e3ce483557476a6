#pragma once

// What kt-dahua-set prints that its helpers read back: the two apartment
// lists under their headings, and each challenge of the door station. The
// tool prints them through here, and the preview and the guard read them
// through here, so that both sides keep to one form; the words are
// console_texts.h's. The realm in a challenge is the Digest parser's to
// read (digest::printed_realm).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/console.h"

namespace kt::tool {

// Where the package installs the tool, which the preview and the guard run.
inline constexpr const char* kPath = "/usr/sbin/kt-dahua-set";

// --- Printed by the tool

// The challenge of one exchange, as its own line.
std::string challenge_line(std::string_view value);

// Each list under its heading, virtual first, a piece of a building's worth
// at a time; stops at the first write that fails, with its error.
tl::expected<void, std::string> print_lists(Console& out,
                                            const std::vector<uint16_t>& virtual_rooms,
                                            const std::vector<uint16_t>& real_rooms);

// --- Read back from what it printed

struct Lists {
  std::optional<std::vector<uint16_t>> virtual_rooms;  // none when not printed
  std::optional<std::vector<uint16_t>> real_rooms;
};

// The lists under their two headings; a record's text that looks like a
// heading comes before the tool's own, which it prints last.
Lists printed_lists(std::string_view tool_output);

// The value of the first challenge printed, if any.
std::optional<std::string_view> printed_challenge(std::string_view tool_output);

}  // namespace kt::tool
