#pragma once

// What a file is to hold, handed out piece by piece: a large file is then
// written without ever being held whole. Its length is known before
// anything is written (a file rewritten in place reserves it first), and
// every pass over it hands out the same bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kt {

class Content {
 public:
  // Takes one piece; the error is what went wrong with it.
  using Sink = std::function<tl::expected<void, std::string>(std::string_view)>;
  // Hands every piece to the sink, stopping at the sink's first failure.
  using Pieces = std::function<tl::expected<void, std::string>(const Sink&)>;

  // Bytes held elsewhere, as one piece; they must outlive the content.
  // Implicit, so that a text is passed where content is asked for.
  Content(std::string_view bytes);
  Content(const std::string& bytes) : Content(std::string_view(bytes)) {}
  // Made by `pieces`, once over to learn the length and again on each pass.
  explicit Content(Pieces pieces);

  size_t size() const { return size_; }
  tl::expected<void, std::string> each(const Sink& sink) const;

 private:
  Pieces pieces_;
  size_t size_ = 0;
};

// Writes all of the content to `fd`, going on after short writes and
// signals. Pieces that come to another length than the content's fail the
// write, as a file rewritten in place would end cut or padded.
tl::expected<void, std::string> write_content(int fd, const Content& content);

}  // namespace kt
