/*
 * Scans the tool's output line by line for the apartment lists and the door station's realm. For
 * the lists a later match replaces an earlier one, while for the realm the first challenge line
 * decides.
 */
#include "preview/tool_output.h"

#include "base/console_texts.h"
#include "station/digest.h"
#include "text/text.h"

namespace kt::preview {
namespace {

std::string_view without_lf(std::string_view heading) {
  return heading.ends_with('\n') ? heading.substr(0, heading.size() - 1) : heading;
}

}  // namespace

ToolLists printed_lists(std::string_view stdout_text) {
  ToolLists lists;
  bool after_virtual = false;
  bool after_real = false;
  for (std::string_view line : text::Lines(stdout_text)) {
    // The flags still speak of the previous line here and are set anew below, so just the line
    // directly under a heading is parsed.
    if (after_virtual) lists.virtual_rooms = text::parse_room_list(line);
    if (after_real) lists.real_rooms = text::parse_room_list(line);
    after_virtual = line == without_lf(texts::kVirtualHeading);
    after_real = line == without_lf(texts::kRealHeading);
  }
  return lists;
}

std::optional<std::string> station_realm(std::string_view stdout_text) {
  for (std::string_view line : text::Lines(stdout_text)) {
    if (!line.starts_with(texts::kChallenge)) continue;
    auto challenge = digest::parse_challenge(line.substr(texts::kChallenge.size()));
    // A first challenge that cannot be parsed gives no realm; later ones are not tried.
    if (challenge) return challenge->realm;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kt::preview
