#include "driver/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/accounts.h"
#include "base/file_kind.h"
#include "base/sys_error.h"
#include "text/text.h"

namespace kt {

tl::expected<RunLock, Stop> take_run_lock(const std::filesystem::path& path) {
  auto cannot = [&](const std::string& why) {
    return tl::unexpected(Stop{"cannot take the run lock", path.string() + ": " + why});
  };
  // The folder is everyone's (/run/lock is 1777): a name planted there is
  // never followed, and only a file of ours that nobody else may open is
  // used, or any account could hold every run off.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return cannot("it is a symbolic link, which is not followed");
    return cannot(describe_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot(describe_errno(errno));
  if (!S_ISREG(st.st_mode))
    return cannot(std::string("it is not a regular file but ") + file_kind(st.st_mode));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return cannot("it belongs to " + account_name(st.st_uid) + " with mode " +
                  text::octal_mode(st.st_mode & 07777) +
                  ", so others could hold every run off; remove it and start again");
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return tl::unexpected(Stop{"another run is in progress",
                                 path.string() +
                                     " is held by a run of kt-dahua-set that has not ended; start"
                                     " again once it has"});
    }
    return cannot(describe_errno(errno));
  }
  return RunLock(std::move(fd));
}

}  // namespace kt
