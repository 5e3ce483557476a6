/*
 * Writes text to a file descriptor until every byte is out, and words the Stop for output that
 * failed.
 */
#include "common/console.h"

#include <unistd.h>

#include <cerrno>

#include "common/sys_error.h"

namespace kt {

tl::expected<void, std::string> FdConsole::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(describe_errno(errno));
    }
    // write may take only part of the text; the next turn sends the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Stop output_stop(const std::string& cause) {
  return Stop{"printing to standard output failed", cause};
}

}  // namespace kt
