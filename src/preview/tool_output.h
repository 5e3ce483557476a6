#pragma once

// What a run of kt-dahua-set printed that a fleet judges it by: the two
// apartment lists, and the door station's identity as its Digest realm.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::preview {

struct ToolLists {
  std::optional<std::vector<uint16_t>> virtual_rooms;  // none when not printed
  std::optional<std::vector<uint16_t>> real_rooms;
};

// The lists under their two headings.
ToolLists printed_lists(std::string_view stdout_text);

// The realm of the first challenge the tool printed, if any.
std::optional<std::string> station_realm(std::string_view stdout_text);

}  // namespace kt::preview
