#pragma once

// Opening a file through folders that no account but a trusted one can
// change. A file is only as safe as the folders on its way: whoever may
// write one of them (or owns it, or owns a symbolic link on the way) can put
// another file in its place. The walk goes from "/" one name at a time,
// each looked up once, relative to the descriptor of the folder before it
// (O_PATH | O_NOFOLLOW), so that what was checked is what is used.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

#include "base/fd.h"

namespace kt {

// Root, and the account the process runs as (for tests run as an ordinary
// user, whose temporary folders are their own).
bool trusted_account(uid_t uid);

// Why a file could not be opened through trusted folders.
struct PathFault {
  enum class Kind {
    // A name on the way could not be opened or read: `error` says why
    // (ENOENT for a missing one, ENOTDIR, ELOOP past 40 symbolic links).
    system,
    // `where`, a folder on the way, belongs to an account not trusted.
    foreign_owner,
    // `where` is a folder that a group other than root's (gid 0) may write.
    group_writable,
    // `where` is a folder that every account may write.
    other_writable,
    // `where` is a folder whose ACL lets a named user or group write it,
    // or whose ACL could not be read (`error`).
    acl_writable,
    // `where` belongs to an account not trusted and sits in `folder`, a
    // sticky folder that others may write (like /tmp): its owner could
    // replace it.
    sticky_entry,
    // `where` is a symbolic link on the way that belongs to an account not
    // trusted.
    foreign_link,
  };

  Kind kind = Kind::system;
  int error = 0;
  std::string where;   // the name at fault, as reached from "/" (links resolved)
  std::string folder;  // sticky_entry: the sticky folder
  uid_t owner = 0;     // where's owner
  gid_t group = 0;     // where's group
  mode_t mode = 0;     // where's permission bits (07777); sticky_entry: the folder's
  // The fault in words, naming the name, its owner and mode: "/etc/x is
  // writable by every account (mode 0777, owner root)".
  std::string text;
};

// Opens the existing file at `path` (relative to the working directory if
// not absolute) with `flags`, O_NOFOLLOW added, after checking every folder
// on the way from "/":
//   - a folder must belong to a trusted account, and no group but root's,
//     no other account and no named ACL entry may write it; a sticky folder
//     that others may write (/tmp) is passed when it belongs to a trusted
//     account and so does the name that follows in it;
//   - a symbolic link on the way (or as the file itself) is followed only
//     when a trusted account owns it, 40 at most;
//   - "." and ".." are taken as the walk has come.
// The file's own owner and mode are the caller's to judge.
tl::expected<Fd, PathFault> open_trusted(const std::filesystem::path& path, int flags);

}  // namespace kt
