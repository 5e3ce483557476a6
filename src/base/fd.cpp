/*
 * Wraps the raw read, write and fstat calls, retrying when a signal interrupts and turning other
 * errors into text.
 */
#include "base/fd.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/sys_error.h"

namespace kt {

tl::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(describe_errno(errno));
    }
    // A short write leaves the rest of the view for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

tl::expected<std::string, std::string> read_all(int fd, size_t limit, std::string_view too_large) {
  std::string bytes;
  std::array<char, 8192> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(describe_errno(errno));
    }
    if (n == 0) return bytes;
    // Checked before the chunk is added, so exactly `limit` bytes pass and the result never grows
    // beyond them.
    if (bytes.size() + static_cast<size_t>(n) > limit)
      return tl::unexpected(std::string(too_large));
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
}

bool same_file(int a, int b) {
  // Inode numbers repeat across file systems, so the device must match too; a failed fstat counts
  // as different.
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace kt
