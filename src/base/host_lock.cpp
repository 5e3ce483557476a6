#include "base/host_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/accounts.h"
#include "base/file_kind.h"
#include "base/sys_error.h"
#include "base/trusted_path.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Open-file-description locks: held by the open file, so a child that
// inherits the descriptor holds it too, one that opens the file anew does
// not; and a look at who holds it takes nothing.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

tl::unexpected<LockFailure> unusable(const fs::path& path, const std::string& why) {
  return tl::unexpected(LockFailure{false, path.string() + ": " + why});
}

std::string owned(const struct stat& st) {
  return "it belongs to " + account_name(st.st_uid) + " with mode " + permission_text(st.st_mode);
}

// The lock file, in a folder nobody but root could have made or could
// change; made if missing.
tl::expected<Fd, LockFailure> open_lock_file(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!up.valid() || ::fstat(up.get(), &st) != 0) return unusable(parent, describe_errno(errno));
  if (!trusted_account(st.st_uid) || (st.st_mode & 022) != 0) {
    return unusable(parent, owned(st) +
                                ", so others could make the lock's folder and hold"
                                " every run off");
  }
  const std::string name = dir.filename().string();
  if (::mkdirat(up.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return unusable(dir, describe_errno(errno));
  Fd folder(::openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return unusable(dir, "it is not a folder");
    return unusable(dir, describe_errno(errno));
  }
  if (::fstat(folder.get(), &st) != 0) return unusable(dir, describe_errno(errno));
  if (!trusted_account(st.st_uid) || (st.st_mode & 077) != 0) {
    return unusable(dir, owned(st) + ", not root's alone (0700); remove it and start again");
  }
  const fs::path path = dir / kHostLockName;
  Fd fd(::openat(folder.get(), kHostLockName,
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return unusable(path, "it is a symbolic link, which is not followed");
    return unusable(path, describe_errno(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return unusable(path, describe_errno(errno));
  if (!S_ISREG(st.st_mode))
    return unusable(path, std::string("it is not a regular file but ") + file_kind(st.st_mode));
  return fd;
}

LockFailure held_by_another(const fs::path& dir) {
  return LockFailure{true, (dir / kHostLockName).string() +
                               " is held by kt-dahua-set, kt-dahua-set-guard or"
                               " kt-dahua-set-preview at work on this host"};
}

// The descriptor a holder handed us, when it is this lock file.
int handed_lock(int lock_file) {
  const char* named = std::getenv(kHostLockFdVariable);
  const std::string text = named != nullptr ? named : "";
  // Whatever we start must not believe it holds the lock through us.
  ::unsetenv(kHostLockFdVariable);
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < 0 || number > (1 << 20)) return -1;
  const int handed = static_cast<int>(number);
  return same_file(handed, lock_file) ? handed : -1;
}

}  // namespace

tl::expected<HostLock, LockFailure> take_host_lock(std::chrono::milliseconds wait,
                                                   const fs::path& dir) {
  auto fd = open_lock_file(dir);
  if (!fd) return tl::unexpected(fd.error());
  if (const int handed = handed_lock(fd->get()); handed >= 0) {
    // The holder's lock is this very open file: taking it again changes
    // nothing. Closed on exec, so that Asterisk, started through the
    // restart command, does not keep the host's lock.
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(handed, F_OFD_SETLK, &lock) == 0) {
      ::fcntl(handed, F_SETFD, FD_CLOEXEC);
      return HostLock(Fd(handed));
    }
  }
  const auto until = Clock::now() + wait;
  for (;;) {
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd->get(), F_OFD_SETLK, &lock) == 0) return HostLock(std::move(*fd));
    if (errno != EAGAIN && errno != EACCES && errno != EINTR)
      return unusable(dir / kHostLockName, describe_errno(errno));
    if (Clock::now() >= until) return tl::unexpected(held_by_another(dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool host_lock_held(const fs::path& dir) {
  const fs::path path = dir / kHostLockName;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

}  // namespace kt
