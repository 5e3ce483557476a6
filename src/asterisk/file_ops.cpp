#include "asterisk/file_ops.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "asterisk/files.h"
#include "base/accounts.h"
#include "base/expected.h"
#include "base/file_kind.h"
#include "base/sys_error.h"
#include "base/whole_file.h"
#include "text/text.h"

namespace kt {
namespace {

using Result = tl::expected<void, std::string>;

tl::unexpected<std::string> errno_failure() { return tl::unexpected(describe_errno(errno)); }
tl::unexpected<std::string> failure(std::string text) { return tl::unexpected(std::move(text)); }

// Where a descriptor's folder is, for messages only. Link texts and folder
// names are chosen by whoever planted them: they reach root's terminal only
// spelled out.
std::string folder_name(int fd) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return "a folder";
  return text::printable(std::string_view(buf.data(), static_cast<size_t>(n)));
}

tl::expected<Fd, std::string> open_dir_at(int at, const char* path) {
  Fd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_failure();
  return fd;
}

// Who besides root can change what a folder holds, or nothing when nobody
// can: the phrase for a message, and who it is that can.
struct OtherHands {
  std::string folder_is;  // "belongs to nobody", "is writable by the group asterisk", ...
  std::string who;        // "that account", "its members", "anyone"
};

std::optional<OtherHands> other_hands(const struct stat& dir) {
  if (dir.st_uid != 0)
    return OtherHands{"belongs to " + text::printable(account_name(dir.st_uid)), "that account"};
  if ((dir.st_mode & S_IWOTH) != 0) return OtherHands{"is writable by everyone", "anyone"};
  if ((dir.st_mode & S_IWGRP) != 0)
    return OtherHands{"is writable by the group " + text::printable(group_name(dir.st_gid)),
                      "its members"};
  return std::nullopt;
}

tl::expected<std::string, std::string> read_link_at(int dir, const std::string& name) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno_failure();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return tl::unexpected(describe_errno(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

// Opens the folder that a root link's text leads to and gives the file's
// name there. The text is taken one component at a time, from "/" or from
// the link's own folder, with no further link on the way, and every folder
// reached must be root's alone: then nobody else can change what the next
// component names between two of our calls.
Result resolve_link_text(InstallTarget& target, const std::string& text) {
  auto refused = [&](const std::string& why) {
    return failure("it is a symbolic link to " + text::printable(text) + ", " + why +
                   ", so the link is not followed");
  };
  const bool absolute = text.starts_with('/');
  auto start = open_dir_at(absolute ? AT_FDCWD : target.dir.get(), absolute ? "/" : ".");
  if (!start) return refused("whose folder cannot be opened: " + start.error());
  Fd here = std::move(*start);

  std::vector<std::string> parts;
  for (size_t at = 0; at <= text.size();) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  std::string name = parts.back();
  parts.pop_back();
  if (name.empty() || name == "." || name == "..") {
    return failure("it is a symbolic link to " + text::printable(text) + ", which names no file");
  }
  for (size_t i = 0; i <= parts.size(); ++i) {
    struct stat st {};
    if (::fstat(here.get(), &st) != 0) return errno_failure();
    if ((st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      return refused("and " + folder_name(here.get()) + " on the way is " +
                     (st.st_uid != 0 ? "not owned by root" : "writable by group or others"));
    }
    if (i == parts.size()) break;
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    Fd next(::openat(here.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat entry {};
      if (::fstatat(here.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(entry.st_mode)) {
        return refused("and " + text::printable(part) + " on the way is a symbolic link");
      }
      return refused("whose folder cannot be opened: " + describe_errno(err));
    }
    here = std::move(next);
  }
  target.dir = std::move(here);
  target.name = std::move(name);
  return {};
}

// Follows the link whose own descriptor is `link`, or says why not. Its
// owner and its text come from that one descriptor, so they are of the same
// link whatever is renamed meanwhile.
Result follow_link(InstallTarget& target, int link, const struct stat& st) {
  KT_TRY_ASSIGN(auto text, read_link_at(link, ""));
  struct stat dir {};
  if (::fstat(target.dir.get(), &dir) != 0) return errno_failure();
  // Whoever else can change the folder can swap or move the link between
  // any two calls of ours: root's own link there vouches for nothing.
  if (auto hands = other_hands(dir)) {
    return failure("it is a symbolic link (to " + text::printable(text) + "), and " +
                   folder_name(target.dir.get()) + " " + hands->folder_is + ": " + hands->who +
                   " can move the link at any time, so it is not followed; replace the link by"
                   " the file itself");
  }
  if (st.st_uid != 0) {
    return failure("it is a symbolic link (to " + text::printable(text) +
                   ") that root does not own, so it is not followed");
  }
  if (st.st_nlink > 1) {
    return failure("it is a symbolic link (to " + text::printable(text) +
                   ") with other hard links, so it is not followed");
  }
  return resolve_link_text(target, text);
}

// Opens the regular file found at the target's name, to keep its owner,
// mode and attributes; nothing of its content is read.
Result open_old(InstallTarget& target, Secrecy secrecy, const std::string& shown) {
  Fd old(::openat(target.dir.get(), target.name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old.valid()) return errno_failure();
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) return errno_failure();
  if (!S_ISREG(st.st_mode))
    return failure(std::string("it is not a regular file but ") + file_kind(st.st_mode));
  // Another name of the same file could be anywhere on this file system.
  if (st.st_nlink > 1) return failure("it has other hard links");
  // No run wrote it; reading or keeping it would let another account swell
  // what root holds.
  if (st.st_size > static_cast<off_t>(kMaxAsteriskFileSize)) {
    return failure("it is larger than " + text::size_text(kMaxAsteriskFileSize) + " (" +
                   std::to_string(st.st_size) + " bytes), more than any run writes");
  }
  if (secrecy == Secrecy::secret && (st.st_mode & S_IRWXO) != 0) {
    return failure("others have access to it (mode " + text::octal_mode(st.st_mode & 07777) +
                   "), and it is to hold passwords; run chmod o-rwx " + shown + " and start again");
  }
  target.old = std::move(old);
  target.old_st = st;
  return {};
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The ACL (system.*) and the security labels (security.*) of the old file:
// without them an Asterisk that could read the old file may not read the new.
Result copy_attributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? Result{} : errno_failure();
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return errno_failure();
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("system.") && !name.starts_with("security.")) continue;
    ssize_t length = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (length < 0) return errno_failure();
    std::vector<char> value(static_cast<size_t>(length));
    length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (length < 0) return errno_failure();
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(length), 0) != 0) {
      return failure("cannot carry its attribute " + text::printable(name) +
                     " over: " + describe_errno(errno));
    }
  }
  return {};
}

// A new file inherits the folder's default ACL; a file that replaces
// another must end with exactly the old one's access, no ACL where it had
// none, or someone who could not read the old passwords could read the new.
Result drop_inherited_acl(int from, int to) {
  if (::fgetxattr(from, kAccessAcl, nullptr, 0) >= 0) return {};  // carried over below
  if (errno != ENODATA && errno != ENOTSUP) return errno_failure();
  if (::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return errno_failure();
  return {};
}

Result set_access(int fd, const InstallTarget& target) {
  if (target.old.valid()) {
    if (::fchown(fd, target.old_st.st_uid, target.old_st.st_gid) != 0) return errno_failure();
    KT_TRY(drop_inherited_acl(target.old.get(), fd));
    if (::fchmod(fd, target.old_st.st_mode & 0777) != 0) return errno_failure();
    return copy_attributes(target.old.get(), fd);
  }
  struct stat dir {};
  if (::fstat(target.dir.get(), &dir) != 0) return errno_failure();
  if (::fchown(fd, static_cast<uid_t>(-1), dir.st_gid) != 0 || ::fchmod(fd, 0640) != 0) {
    return errno_failure();
  }
  return {};
}

// A mount point cannot be renamed over: the same file is rewritten instead,
// which is all that can be done there.
Result write_in_place(const InstallTarget& target, const Content& content) {
  Fd fd(::openat(target.dir.get(), target.name.c_str(),
                 O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno_failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_failure();
  if (st.st_dev != target.old_st.st_dev || st.st_ino != target.old_st.st_ino) {
    return failure("it was replaced while it was being written");
  }
  if ((st.st_mode & 07000) != 0 && ::fchmod(fd.get(), st.st_mode & 0777) != 0) {
    return errno_failure();
  }
  // The new length must fit before the old content is touched: on a full
  // disk the file then stays as it was. A file system that cannot reserve
  // space is written all the same, as before.
  if (content.size() != 0 && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(content.size())) != 0 &&
      errno != EOPNOTSUPP) {
    return errno_failure();
  }
  KT_TRY(write_content(fd.get(), content));
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return errno_failure();
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return errno_failure();
  return {};
}

}  // namespace

Result write_private_file(int dir, const std::string& name, const Content& content) {
  // Never written in place: whoever opened the old file beforehand, or
  // planted it, must not read what comes now. Links that exist are refused
  // rather than removed, as they show that someone is trying.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return tl::unexpected("it is a symbolic link, " + describe_errno(ELOOP));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("it is not a regular file"));
    if (st.st_nlink > 1) return tl::unexpected(std::string("it has other hard links"));
    if (::unlinkat(dir, name.c_str(), 0) != 0) return errno_failure();
  } else if (errno != ENOENT) {
    return errno_failure();
  }
  // Made exclusively: a name planted again after the removal is not opened
  // either.
  return write_new_file(dir, name, content, 0600, Partial::kept);
}

Result remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_failure();
  return {};
}

tl::expected<Fd, std::string> open_folder(const std::filesystem::path& path) {
  return open_dir_at(AT_FDCWD, path.c_str());
}

tl::expected<InstallTarget, std::string> find_target(int folder, const std::string& name,
                                                     Secrecy secrecy, const std::string& shown) {
  InstallTarget target;
  KT_TRY_ASSIGN(auto here, open_dir_at(folder, "."));
  target.dir = std::move(here);
  target.name = name;
  for (int hops = 0;; ++hops) {
    // The name is looked up once; all we learn of a link comes from this
    // descriptor of it.
    Fd entry(::openat(target.dir.get(), target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      if (errno == ENOENT) return target;  // a new file
      return errno_failure();
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return errno_failure();
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) return tl::unexpected(describe_errno(ELOOP));
    KT_TRY(follow_link(target, entry.get(), st));
  }
  KT_TRY(open_old(target, secrecy, shown));
  return target;
}

tl::expected<bool, std::string> removable_file_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return errno_failure();
  }
  if (S_ISLNK(st.st_mode)) return failure("it is a symbolic link, which is not removed");
  if (!S_ISREG(st.st_mode))
    return failure(std::string("it is not a regular file but ") + file_kind(st.st_mode));
  if (st.st_nlink > 1) return failure("it has other hard links");
  return true;
}

Result install_file(const InstallTarget& target, const Content& content) {
  KT_TRY_ASSIGN(auto temp, WholeFile::begin(target.dir.get(), target.name, 0600));
  struct stat written {};
  if (::fstat(temp.fd(), &written) != 0) return errno_failure();
  KT_TRY(set_access(temp.fd(), target));
  KT_TRY(temp.write(content));
  if (auto placed = temp.put_in_place(); !placed) {
    if (placed.error() != EBUSY || !target.old.valid())
      return tl::unexpected(describe_errno(placed.error()));
    KT_TRY(write_in_place(target, content));
    return temp.finish();
  }
  // The rename moves whatever has the temporary name by then: another
  // account that can change the folder may have put its own file or link
  // there. Nothing of ours went elsewhere, but what is in place is not ours.
  struct stat placed {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0)
    return errno_failure();
  if (!S_ISREG(placed.st_mode) || written.st_dev != placed.st_dev ||
      written.st_ino != placed.st_ino) {
    return failure("another account put something else in its place while it was written");
  }
  return temp.finish();
}

}  // namespace kt
