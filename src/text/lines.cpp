/*
 * Cuts text into lines lazily: each step moves `line_` and `rest_` along the caller's buffer,
 * which must outlive the views.
 */
#include <algorithm>

#include "text/text.h"

namespace kt::text {

void Lines::iterator::next() {
  if (rest_.empty()) {
    done_ = true;
    return;
  }
  const size_t lf = rest_.find('\n');
  line_ = rest_.substr(0, lf);
  if (lf != std::string_view::npos && line_.ends_with('\r')) line_.remove_suffix(1);
  // At the end the rest stays an empty view into the buffer, because iterators are compared by its
  // `data()`.
  rest_ = lf == std::string_view::npos ? rest_.substr(rest_.size()) : rest_.substr(lf + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  const Lines lines(text);
  return {lines.begin(), lines.end()};
}

bool any_line_begins_with(std::string_view text, std::string_view prefix) {
  const Lines lines(text);
  return std::any_of(lines.begin(), lines.end(), [prefix](std::string_view line) {
    return trim_start(line).starts_with(prefix);
  });
}

}  // namespace kt::text
