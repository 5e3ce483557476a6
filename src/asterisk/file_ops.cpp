#include "asterisk/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/sys_error.h"

namespace kt {
namespace {

using Result = tl::expected<void, std::string>;

tl::unexpected<std::string> errno_failure() { return tl::unexpected(describe_errno(errno)); }

// The file a path finally names, following symbolic links; it may not exist.
tl::expected<std::filesystem::path, std::string> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return errno_failure();
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return tl::unexpected(describe_errno(ec.value()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return tl::unexpected(describe_errno(ELOOP));
}

// Gives the new file the owner and mode its predecessor had, or, for a new
// file, no access for others and the directory's group.
Result set_access(int fd, const std::filesystem::path& target, const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0) {
      return errno_failure();
    }
    return {};
  }
  if (errno != ENOENT) return errno_failure();
  if (::stat(dir.c_str(), &st) != 0) return errno_failure();
  if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 || ::fchmod(fd, 0640) != 0) {
    return errno_failure();
  }
  return {};
}

}  // namespace

Result write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // Never written in place: whoever opened the old file beforehand, or
  // planted it, must not read what comes now. Links that exist are refused
  // rather than removed, as they show that someone is trying.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return tl::unexpected("it is a symbolic link, " + describe_errno(ELOOP));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("it is not a regular file"));
    if (st.st_nlink > 1) return tl::unexpected(std::string("it has other hard links"));
    if (::unlink(path.c_str()) != 0) return errno_failure();
  } else if (errno != ENOENT) {
    return errno_failure();
  }
  // O_EXCL: a name planted again after the removal is not opened either.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_failure();
  if (::fchmod(fd.get(), 0600) != 0) return errno_failure();  // whatever the umask
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (fd.close() != 0) return errno_failure();
  return {};
}

Result replace_file(const std::filesystem::path& path, std::string_view bytes) {
  auto target = resolve_links(path);
  if (!target) return tl::unexpected(target.error());
  std::filesystem::path dir = target->parent_path();
  if (dir.empty()) dir = ".";

  std::string temp = (dir / ("." + target->filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return errno_failure();
  Result placed = set_access(fd.get(), *target, dir)
                      .and_then([&] { return write_all(fd.get(), bytes); })
                      .and_then([&]() -> Result {
                        if (::fsync(fd.get()) != 0 || fd.close() != 0 ||
                            ::rename(temp.c_str(), target->c_str()) != 0) {
                          return errno_failure();
                        }
                        return {};
                      });
  if (!placed) {
    // The temporary file must not outlive a failure.
    ::unlink(temp.c_str());
    return placed;
  }
  // The rename itself must reach the disk too.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) return errno_failure();
  return {};
}

bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.filename() != b.filename()) return false;
  auto dir_of = [](const std::filesystem::path& p) {
    return p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
  };
  struct stat da {};
  struct stat db {};
  return ::stat(dir_of(a).c_str(), &da) == 0 && ::stat(dir_of(b).c_str(), &db) == 0 &&
         da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

Result remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_failure();
  return {};
}

}  // namespace kt
