/*
 * Resolves a path by hand, so that each folder can be judged before a name in it is used.
 * open_trusted keeps a queue of names still to come and a stack of the folders reached, each held
 * open. Every ordinary name is looked up in the folder on top, once foreign_writable has judged
 * that folder; a link puts its target's names at the front of the queue, ".." pops the stack, and
 * the last name is opened with the caller's flags. The first fault ends the walk and is returned
 * as a PathFault.
 */
#include "base/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include "base/accounts.h"
#include "base/file_kind.h"
#include "base/posix_acl.h"
#include "base/sys_error.h"

namespace kt {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own walk allows

using Kind = PathFault::Kind;

// A folder the walk has reached and checked the way to.
struct Folder {
  Fd fd;  // O_PATH
  // Read with fstat from fd, not by name, so that it describes the very folder fd holds.
  struct stat st;
  std::string path;
};

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Splits at slashes and drops empty names: "//a/b///file" gives a, b, file, and both "/" and ""
// give nothing. "." and ".." stay in, for the walk to interpret.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

PathFault system_fault(int error, std::string where) {
  PathFault fault;
  fault.kind = Kind::system;
  fault.error = error;
  fault.text = where + ": " + describe_errno(error);
  fault.where = std::move(where);
  return fault;
}

// Fills in owner, group and mode from st for whichever kind is given. The kinds without a case of
// their own get a bare text, which the callers replace with one that says more.
PathFault fault_at(Kind kind, const std::string& where, const struct stat& st) {
  PathFault fault;
  fault.kind = kind;
  fault.where = where;
  fault.owner = st.st_uid;
  fault.group = st.st_gid;
  fault.mode = st.st_mode & 07777;
  const std::string mode = permission_text(fault.mode);
  const std::string owned = "(mode " + mode + ", owner " + account_name(st.st_uid) + ")";
  switch (kind) {
    case Kind::foreign_owner:
      fault.text = where + " belongs to " + account_name(st.st_uid) + " (mode " + mode + ")";
      break;
    case Kind::group_writable:
      fault.text = where + " is writable by group " + group_name(st.st_gid) + " " + owned;
      break;
    case Kind::other_writable:
      fault.text = where + " is writable by every account " + owned;
      break;
    case Kind::foreign_link:
      fault.text = where + " is a symbolic link that belongs to " + account_name(st.st_uid);
      break;
    default:
      fault.text = where + " " + owned;
      break;
  }
  return fault;
}

// The ACL of a folder held by an O_PATH descriptor, which fgetxattr does
// not take: through its name in /proc, which is that very folder.
tl::expected<std::vector<AclEntry>, int> folder_acl(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Room for a 4-byte header and 256 entries of 8 bytes, 2052 in all. A longer ACL makes getxattr
  // fail with ERANGE, which is passed on as an error and not taken for "no ACL".
  std::array<char, 4 + 8 * 256> bytes{};
  const ssize_t n = ::getxattr(proc.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
  if (n < 0) {
    // No ACL is set, or the file system keeps none: the mode bits then say everything.
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
    return tl::unexpected(errno);
  }
  auto entries = parse_posix_acl(std::string_view(bytes.data(), static_cast<size_t>(n)));
  if (!entries) return tl::unexpected(EINVAL);
  return *entries;
}

// Why accounts that are not trusted could change the entries of `folder`,
// if they could.
std::optional<PathFault> foreign_writable(const Folder& folder) {
  const struct stat& st = folder.st;
  // Comes first because an owner can change the mode at will, so the bits prove nothing in a
  // stranger's folder.
  if (!trusted_account(st.st_uid)) return fault_at(Kind::foreign_owner, folder.path, st);
  if ((st.st_mode & S_IWOTH) != 0) return fault_at(Kind::other_writable, folder.path, st);
  // With an ACL the g bits are its mask, so in a folder of mode 0755 no named entry can write
  // either, and the ACL need not be read.
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  if (st.st_gid != 0) return fault_at(Kind::group_writable, folder.path, st);
  // Root's group may write it; with an ACL, the g bits are its mask, which
  // named entries may have too.
  auto entries = folder_acl(folder.fd.get());
  // An ACL that cannot be read or parsed counts as one that lets others write.
  if (!entries) {
    PathFault fault = fault_at(Kind::acl_writable, folder.path, st);
    fault.error = entries.error();
    fault.text = "the ACL of " + folder.path + " (mode " + permission_text(fault.mode) +
                 ", owner " + account_name(st.st_uid) +
                 ") cannot be read: " + describe_errno(entries.error());
    return fault;
  }
  for (const AclEntry& entry : *entries) {
    // The mask is known to include write here, so the entry's own bits decide.
    if (entry.named() && (entry.perm & AclEntry::kWrite) != 0) {
      PathFault fault = fault_at(Kind::acl_writable, folder.path, st);
      fault.text = folder.path + " has an ACL entry that lets " + acl_entry_subject(entry) +
                   " write it (mode " + permission_text(fault.mode) + ", owner " +
                   account_name(st.st_uid) + ")";
      return fault;
    }
  }
  return std::nullopt;
}

// A sticky folder that others may write, but that belongs to a trusted
// account: only an entry's owner (or the folder's) may replace the entry.
bool sticky_exemption(const Folder& folder, const PathFault& fault) {
  // Writers by group, by mode and by ACL are all covered. The caller must then check who owns the
  // entry it takes from the folder.
  return (folder.st.st_mode & S_ISVTX) != 0 && trusted_account(folder.st.st_uid) &&
         fault.kind != Kind::foreign_owner;
}

PathFault sticky_fault(const Folder& folder, const std::string& name, const struct stat& st) {
  PathFault fault = fault_at(Kind::sticky_entry, joined(folder.path, name), st);
  fault.folder = folder.path;
  // Replaces the entry's mode, set by fault_at, before the text below prints it as the folder's.
  fault.mode = folder.st.st_mode & 07777;
  fault.text = fault.where + " belongs to " + account_name(st.st_uid) + ", in " + folder.path +
               ", a sticky folder that others may write (mode " + permission_text(fault.mode) + ")";
  return fault;
}

}  // namespace

bool trusted_account(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

tl::expected<Fd, PathFault> open_trusted(const std::filesystem::path& path, int flags) {
  std::error_code ec;
  // Only puts the working directory in front. ".." is kept, because after a link "x/.." is the
  // parent of the link's target, which only the walk can tell.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return tl::unexpected(system_fault(ec.value(), path.string()));

  // The folders from "/" to the current one. Since they stay open, ".." returns to one without
  // looking up any name.
  std::vector<Folder> walked;
  auto open_root = [&walked]() -> std::optional<PathFault> {
    walked.clear();
    Folder root{Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.st) != 0) return system_fault(errno, "/");
    walked.push_back(std::move(root));
    return std::nullopt;
  };
  if (auto fault = open_root()) return tl::unexpected(*fault);

  std::deque<std::string> names = components(absolute.string());
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // "/" is its own parent, so the root stays and walked is never empty below.
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    // Refers into walked, so it must not be used after open_root or push_back has changed that;
    // `at` is a copy and stays good.
    const Folder& here = walked.back();
    const std::string at = joined(here.path, name);
    // Whoever may change this folder's entries chooses what the name is.
    bool entry_must_be_trusted = false;
    // Done before the name is opened, so a name missing from a writable folder reports the
    // folder's fault and not ENOENT.
    if (auto fault = foreign_writable(here)) {
      if (!sticky_exemption(here, *fault)) return tl::unexpected(*fault);
      entry_must_be_trusted = true;
    }

    if (names.empty()) {
      // The file itself, unless it is a link (ELOOP, for O_NOFOLLOW).
      Fd file(::openat(here.fd.get(), name.c_str(), flags | O_NOFOLLOW));
      if (file.valid()) {
        // Asked of the descriptor that will be returned, so the owner checked is that of the file
        // handed out.
        if (entry_must_be_trusted) {
          struct stat st {};
          if (::fstat(file.get(), &st) != 0) return tl::unexpected(system_fault(errno, at));
          if (!trusted_account(st.st_uid)) return tl::unexpected(sticky_fault(here, name, st));
        }
        return file;
      }
      if (errno != ELOOP) return tl::unexpected(system_fault(errno, at));
    }

    // With O_PATH and O_NOFOLLOW a link is opened as itself, so its owner and its target are both
    // read from the same link.
    Fd entry(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry.valid() || ::fstat(entry.get(), &st) != 0)
      return tl::unexpected(system_fault(errno, at));
    if (entry_must_be_trusted && !trusted_account(st.st_uid))
      return tl::unexpected(sticky_fault(here, name, st));

    if (S_ISLNK(st.st_mode)) {
      if (!trusted_account(st.st_uid)) return tl::unexpected(fault_at(Kind::foreign_link, at, st));
      // Counts over the whole walk: the 40th link is followed, the 41st gives ELOOP. This also
      // ends a link that leads to itself.
      if (++links > kMaxLinks) return tl::unexpected(system_fault(ELOOP, at));
      std::array<char, 4096> target{};
      const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (n < 0) return tl::unexpected(system_fault(errno, at));
      // readlinkat cuts a long target without saying so, so a full buffer may hold only part of
      // one; 4095 bytes is the longest accepted.
      if (static_cast<size_t>(n) == target.size())
        return tl::unexpected(system_fault(ENAMETOOLONG, at));
      if (n == 0) return tl::unexpected(system_fault(ENOENT, at));
      const std::string text(target.data(), static_cast<size_t>(n));
      // A relative target goes on from the folder that holds the link, which is still on top of
      // the stack; an absolute one starts over from "/".
      if (text.front() == '/') {
        if (auto fault = open_root()) return tl::unexpected(*fault);
      }
      std::deque<std::string> more = components(text);
      // With "file" still to come, a link to "../x" makes the queue "..", "x", "file", so the
      // target's names pass the same checks.
      names.insert(names.begin(), more.begin(), more.end());
      continue;
    }
    // Not a link after all: it was swapped between the two opens.
    if (names.empty()) return tl::unexpected(system_fault(ELOOP, at));
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(system_fault(ENOTDIR, at));
    // Whether others may write this folder is judged in the next round, when a name is looked up
    // in it.
    walked.push_back(Folder{std::move(entry), st, at});
  }

  // The path ends at a folder the walk holds ("/", "x/..", a link to one).
  Fd folder(::openat(walked.back().fd.get(), ".", flags | O_NOFOLLOW));
  if (!folder.valid()) return tl::unexpected(system_fault(errno, walked.back().path));
  return folder;
}

}  // namespace kt
