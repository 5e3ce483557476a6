/*
 * Keeps content as a function that can be run again: one pass counts the bytes, and later passes
 * hand them out. Writing checks each pass against that count.
 */
#include "base/content.h"

#include <utility>

#include "base/fd.h"

namespace kt {

Content::Content(std::string_view bytes)
    : pieces_([bytes](const Sink& sink) { return sink(bytes); }), size_(bytes.size()) {}

Content::Content(Pieces pieces) : pieces_(std::move(pieces)) {
  // Counting fails nowhere, so neither does this pass.
  (void)pieces_([this](std::string_view piece) -> tl::expected<void, std::string> {
    size_ += piece.size();
    return {};
  });
}

tl::expected<void, std::string> Content::each(const Sink& sink) const { return pieces_(sink); }

tl::expected<void, std::string> write_content(int fd, const Content& content) {
  size_t left = content.size();
  auto written = content.each([&](std::string_view piece) -> tl::expected<void, std::string> {
    // Checked before writing, so no byte past the counted length reaches the file and `left`
    // cannot wrap below zero: after a count of 10, a piece of 11 is refused whole.
    if (piece.size() > left)
      return tl::unexpected(std::string("its content grew as it was written"));
    left -= piece.size();
    return write_all(fd, piece);
  });
  if (!written) return written;
  if (left != 0) return tl::unexpected(std::string("its content shrank as it was written"));
  return {};
}

}  // namespace kt
