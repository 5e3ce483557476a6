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

tl::expected<std::string, int> random_name_part(size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string random(length, '\0');
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
    return tl::unexpected(errno);
  for (char& c : random) c = kChars[static_cast<unsigned char>(c) % (sizeof(kChars) - 1)];
  return random;
}

tl::expected<void, std::string> replace_whole_file(int dir, const std::string& name,
                                                   std::string_view bytes, mode_t mode,
                                                   const std::string& shown) {
  auto failed = [&](const std::string& why) { return tl::unexpected(shown + ": " + why); };
  auto random = random_name_part(8);
  if (!random) return failed(describe_errno(random.error()));
  const std::string temp = "." + name + "." + *random;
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
