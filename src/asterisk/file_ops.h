#pragma once

// Whole-file operations for a root process writing PBX configuration into a
// folder that another account owns (Debian gives /etc/asterisk to the
// account Asterisk runs as). Whatever that account plants there, root must
// write nowhere else and read nothing it did not mean to: every name is
// reached through the descriptor of its folder, never through a path
// looked up twice.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/content.h"
#include "base/fd.h"

namespace kt {

// Writes `content` as `name` in the folder `dir`, one we do not control,
// readable by its owner only (it holds passwords). An existing file is
// never written in place but removed, and a new one created exclusively,
// written and flushed (write_new_file); a symbolic link, anything but a
// regular file, or a file with other hard links is refused. A file that
// could not be written in full stays as far as it was written: the caller
// names it, for whoever removes it.
tl::expected<void, std::string> write_private_file(int dir, const std::string& name,
                                                   const Content& content);

tl::expected<void, std::string> remove_file(const std::filesystem::path& path);

// A folder, opened once.
tl::expected<Fd, std::string> open_folder(const std::filesystem::path& path);

// Whether the file is to hold passwords: then nobody but its owner and group
// may have any access to it.
enum class Secrecy { secret, plain };

// Where a name of a folder is really written, found before anything is
// written, and the file that stands there now.
struct InstallTarget {
  Fd dir;            // the folder that holds the file
  std::string name;  // the file's name in it
  Fd old;            // the file as it is, if there is one (opened, never read)
  struct stat old_st {};
};

// Finds where `name` in `folder` leads. A symbolic link is followed only in
// a folder that root alone can change (one whose owner is not root, or that
// its group or others can write, could swap or move the link at any time),
// only when root owns it and it has no other hard links, and only along a
// text that passes through no other link and through folders that root
// alone can change. The file found must be a regular file without other
// hard links, no larger than kMaxAsteriskFileSize (files.h) and, when
// secret, with no access for others. Anything else is refused, saying why;
// `shown` is the path the user knows the file by.
tl::expected<InstallTarget, std::string> find_target(int folder, const std::string& name,
                                                     Secrecy secrecy, const std::string& shown);

// Replaces the target's file atomically: a temporary file beside it gets the
// content and exactly the access of the file it replaces (owner, group, mode
// without set-id and sticky bits, its ACL or none, its security labels), is
// flushed to disk and renamed over it; a new file gets mode 0640, the
// folder's group and whatever the folder's default ACL gives it. A file that
// is a mount point of its own (bound into a container, say) cannot be
// renamed over and is written in place instead, once the space for the new
// content is reserved. No temporary file outlives a failure.
tl::expected<void, std::string> install_file(const InstallTarget& target, const Content& content);

// What stands at `name` itself, to be removed: true for a regular file
// without other hard links, false for nothing; anything else is refused,
// saying what it is, since removing a link or another name of a file would
// not remove what it stands for.
tl::expected<bool, std::string> removable_file_at(int folder, const std::string& name);

}  // namespace kt
