#include "preview/tool_output.h"

#include "base/console_texts.h"
#include "station/digest.h"
#include "text/text.h"

namespace kt::preview {
namespace {

// "[12, 5, 101]" as the driver prints it; anything else is no list.
std::optional<std::vector<uint16_t>> list_of(std::string_view line) {
  if (!line.starts_with('[') || !line.ends_with(']')) return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::vector<uint16_t> rooms;
  if (line.empty()) return rooms;
  for (size_t at = 0; at <= line.size();) {
    size_t comma = line.find(", ", at);
    if (comma == std::string_view::npos) comma = line.size();
    auto number = text::parse_unsigned(line.substr(at, comma - at), 65535);
    if (!number) return std::nullopt;
    rooms.push_back(static_cast<uint16_t>(*number));
    at = comma + 2;
  }
  return rooms;
}

std::string_view without_lf(std::string_view heading) {
  return heading.ends_with('\n') ? heading.substr(0, heading.size() - 1) : heading;
}

}  // namespace

ToolLists printed_lists(std::string_view stdout_text) {
  ToolLists lists;
  bool after_virtual = false;
  bool after_real = false;
  for (std::string_view line : text::Lines(stdout_text)) {
    if (after_virtual) lists.virtual_rooms = list_of(line);
    if (after_real) lists.real_rooms = list_of(line);
    after_virtual = line == without_lf(texts::kVirtualHeading);
    after_real = line == without_lf(texts::kRealHeading);
  }
  return lists;
}

std::optional<std::string> station_realm(std::string_view stdout_text) {
  for (std::string_view line : text::Lines(stdout_text)) {
    if (!line.starts_with(texts::kChallenge)) continue;
    auto challenge = digest::parse_challenge(line.substr(texts::kChallenge.size()));
    if (challenge) return challenge->realm;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kt::preview
