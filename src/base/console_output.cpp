/*
 * Prints the apartment lists and challenge lines, and finds them again in a run's captured output.
 * Both directions use the same heading constants, so a changed heading stays readable by both.
 */
#include "base/console_output.h"

#include "base/console_texts.h"
#include "text/text.h"

namespace kt::tool {
namespace {

// Headings are printed with their LF but compared with single lines, which are without it.
std::string_view without_lf(std::string_view heading) {
  return heading.ends_with('\n') ? heading.substr(0, heading.size() - 1) : heading;
}

tl::expected<void, std::string> print_list(Console& out, std::string_view heading,
                                           const std::vector<uint16_t>& rooms) {
  auto said = out.write(heading);
  if (said) {
    // Returning false ends the pieces early, and `said` keeps the error of the write that failed.
    text::room_list_pieces(rooms, [&](std::string_view piece) {
      said = out.write(piece);
      return said.has_value();
    });
  }
  if (said) said = out.write("\n");
  return said;
}

}  // namespace

std::string challenge_line(std::string_view value) {
  return std::string(texts::kChallenge) + std::string(value) + "\n";
}

tl::expected<void, std::string> print_lists(Console& out,
                                            const std::vector<uint16_t>& virtual_rooms,
                                            const std::vector<uint16_t>& real_rooms) {
  auto said = print_list(out, texts::kVirtualHeading, virtual_rooms);
  if (said) said = print_list(out, texts::kRealHeading, real_rooms);
  return said;
}

Lists printed_lists(std::string_view tool_output) {
  Lists lists;
  bool after_virtual = false;
  bool after_real = false;
  // The flags tested here were set by the line before, so a list counts only directly below its
  // heading. A later heading's list replaces an earlier one, even with none if that line does not
  // parse.
  for (std::string_view line : text::Lines(tool_output)) {
    if (after_virtual) lists.virtual_rooms = text::parse_room_list(line);
    if (after_real) lists.real_rooms = text::parse_room_list(line);
    after_virtual = line == without_lf(texts::kVirtualHeading);
    after_real = line == without_lf(texts::kRealHeading);
  }
  return lists;
}

std::optional<std::string_view> printed_challenge(std::string_view tool_output) {
  for (std::string_view line : text::Lines(tool_output)) {
    if (line.starts_with(texts::kChallenge)) return line.substr(texts::kChallenge.size());
  }
  return std::nullopt;
}

}  // namespace kt::tool
