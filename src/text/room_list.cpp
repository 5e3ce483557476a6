/*
 * Writes and reads the bracketed room list. `room_list` joins the pieces that `room_list_pieces`
 * hands out, so both give the same text.
 */
#include "text/text.h"

namespace kt::text {
namespace {

constexpr size_t kListPieceSize = 8 << 10;

}  // namespace

bool room_list_pieces(const std::vector<uint16_t>& rooms,
                      const std::function<bool(std::string_view)>& take) {
  std::string piece = "[";
  for (size_t i = 0; i < rooms.size(); ++i) {
    if (i > 0) piece += ", ";
    piece += std::to_string(rooms[i]);
    // The size is tested after a number is added, so numbers are never split and a piece may run a
    // few bytes past the limit.
    if (piece.size() < kListPieceSize) continue;
    if (!take(piece)) return false;
    piece.clear();
  }
  piece += "]";
  return take(piece);
}

std::string room_list(const std::vector<uint16_t>& rooms) {
  std::string out;
  room_list_pieces(rooms, [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

std::optional<std::vector<uint16_t>> parse_room_list(std::string_view line) {
  if (!line.starts_with('[') || !line.ends_with(']')) return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::vector<uint16_t> rooms;
  if (line.empty()) return rooms;
  // With `<=`, a trailing separator gets one more pass: "12, " leaves `at` at 4, the size, and the
  // empty piece is refused. After a last number, `at` is beyond the size.
  for (size_t at = 0; at <= line.size();) {
    size_t comma = line.find(", ", at);
    if (comma == std::string_view::npos) comma = line.size();
    auto number = parse_unsigned(line.substr(at, comma - at), 65535);
    if (!number) return std::nullopt;
    rooms.push_back(static_cast<uint16_t>(*number));
    at = comma + 2;
  }
  return rooms;
}

}  // namespace kt::text
