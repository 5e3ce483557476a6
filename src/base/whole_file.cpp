#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/sys_error.h"

namespace kt {

tl::expected<void, std::string> replace_whole_file(int dir, const std::string& name,
                                                   std::string_view bytes, mode_t mode,
                                                   const std::string& shown) {
  auto failed = [&](const std::string& why) { return tl::unexpected(shown + ": " + why); };
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
    return failed(describe_errno(errno));
  std::string temp = "." + name + ".";
  for (unsigned char r : random) temp += kChars[r % (sizeof(kChars) - 1)];
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return failed(describe_errno(errno));
  auto discard = [&](const std::string& why) {
    ::unlinkat(dir, temp.c_str(), 0);
    return failed(why);
  };
  if (auto written = write_all(fd.get(), bytes); !written) return discard(written.error());
  // The umask may have taken bits away; nothing else could have added any.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || fd.close() != 0)
    return discard(describe_errno(errno));
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return discard(describe_errno(errno));
  if (::fsync(dir) != 0) return failed("the folder could not be flushed: " + describe_errno(errno));
  return {};
}

}  // namespace kt
