/*
 * Sends console text straight to a descriptor and words the stop for failed output.
 */
#include "base/console.h"

#include "base/fd.h"

namespace kt {

tl::expected<void, std::string> FdConsole::write(std::string_view text) {
  return write_all(fd_, text);
}

Stop output_stop(const std::string& cause) {
  return Stop{"printing to standard output failed", cause};
}

}  // namespace kt
