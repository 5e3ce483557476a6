/*
 * Words a file's type and permission bits for messages.
 */
#include "base/file_kind.h"

namespace kt {

const char* file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

std::string permission_text(mode_t mode) {
  std::string text(4, '0');
  mode &= 07777;
  // Fills the digits from the right, three bits each: a regular file's 0100640 is masked to 0640
  // and gives "0640", leading zero included.
  for (size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 7));
  return text;
}

}  // namespace kt
