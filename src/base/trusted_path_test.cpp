/*
 * Builds small trees in a temporary folder, changes their modes, owners, links or ACL, and checks
 * that open_trusted either gives a descriptor or the exact fault: its kind, the name blamed and
 * often the whole message. The helpers give and mode do the changing. Cases that need files of
 * another owner run only as root; where a test also has cases for an ordinary user, those come
 * first, so that a skip leaves them checked.
 */
#include "base/trusted_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "base/accounts.h"
#include "base/fd.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

bool is_root() { return ::geteuid() == 0; }

struct Account {
  uid_t uid;
  gid_t gid;
};

// Stands for an account that is not trusted when the tests run as root. The fallback needs no
// passwd entry, since chown takes bare numbers.
Account nobody() {
  const struct passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? Account{pw->pw_uid, pw->pw_gid} : Account{65534, 65534};
}

// A read error comes back as text, so that comparing it with the expected content fails and shows
// the reason.
std::string read_fd(int fd) {
  auto bytes = read_all(fd, 1 << 16, "too large");
  return bytes ? *bytes : "read: " + bytes.error();
}

std::string me() { return account_name(::geteuid()); }

// lchown changes a link itself and not its target, which the link tests depend on. A failed
// ASSERT_EQ leaves only this helper; the calling test goes on, marked as failed.
void give(const fs::path& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// Sets the bits after creation, when the umask no longer takes any away: 0777 really becomes 0777.
void mode(const fs::path& path, unsigned bits) { fs::permissions(path, fs::perms(bits)); }

TEST(OpenTrusted, OpensAFileThroughFoldersOnlyTrustedAccountsChange) {
  testing::TempDir dir;  // in /tmp: a sticky folder, and the temporary one is ours
  fs::create_directories(dir / "a" / "b");
  testing::write_file(dir / "a" / "b" / "file", "the file");
  // One file by three spellings: plain, with "." and "..", and with runs of slashes that must
  // count as one.
  for (const fs::path& path :
       {dir / "a" / "b" / "file", dir / "a" / "." / "b" / ".." / "b" / "file",
        fs::path(dir.path().string() + "//a/b///file")}) {
    auto fd = open_trusted(path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd) << path << ": " << fd.error().text;
    EXPECT_EQ(read_fd(fd->get()), "the file") << path;
  }
  // A folder at the end is opened as the file is.
  auto folder = open_trusted(dir / "a" / "b" / "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // This path runs out of names at "..", so the result comes from the folder the walk already
  // holds and not from opening a last name.
  ASSERT_TRUE(folder) << folder.error().text;
  struct stat st {};
  ASSERT_EQ(::fstat(folder->get(), &st), 0);
  struct stat a {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &a), 0);
  // The same inode shows that "a/b/.." led to a, and not to b or to the temporary folder.
  EXPECT_EQ(st.st_ino, a.st_ino);
  // "/" has no names at all, so the walk ends where it starts.
  EXPECT_TRUE(open_trusted("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // ".." above "/" stays at "/", as the kernel has it.
  EXPECT_TRUE(open_trusted("/../../" + (dir / "a" / "b" / "file").string(), O_RDONLY));
  EXPECT_TRUE(trusted_account(0));
  EXPECT_TRUE(trusted_account(::geteuid()));
  // A uid that is neither root's nor ours, even if the tests happen to run as the first choice.
  const uid_t stranger = ::geteuid() == 4012345678 ? 4012345677 : 4012345678;
  EXPECT_FALSE(trusted_account(stranger));
}

TEST(OpenTrusted, GivesTheSystemErrorOfANameThatCannotBeOpened) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  struct Case {
    fs::path path;
    int error;
    fs::path where;
  };
  // The name blamed is the first that fails, not the whole path: "absent/file" stops at absent,
  // and "file/more" stops at file, which exists but is no folder.
  const std::vector<Case> cases = {
      {dir / "absent", ENOENT, dir / "absent"},
      {dir / "absent" / "file", ENOENT, dir / "absent"},
      {dir / "file" / "more", ENOTDIR, dir / "file"},
  };
  for (const Case& c : cases) {
    auto fd = open_trusted(c.path, O_RDONLY);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().kind, PathFault::Kind::system) << c.path;
    EXPECT_EQ(fd.error().error, c.error) << c.path;
    EXPECT_EQ(fd.error().where, c.where.string()) << c.path;
  }
}

TEST(OpenTrusted, RefusesAFolderOnTheWayThatOthersMayWrite) {
  testing::TempDir dir;
  const fs::path open = dir / "open";
  fs::create_directory(open);
  testing::write_file(open / "file", "x");
  struct Case {
    unsigned bits;
    PathFault::Kind kind;
    std::string text;
  };
  // The folder is made by this process, so each message ends with our own account as owner.
  const std::string owner = "owner " + me() + ")";
  // 0703 gives the group nothing, so write for others is enough by itself; with 0777 both may
  // write, and the fault for others is the one reported.
  std::vector<Case> cases = {
      {0777, PathFault::Kind::other_writable,
       open.string() + " is writable by every account (mode 0777, " + owner},
      {0703, PathFault::Kind::other_writable,
       open.string() + " is writable by every account (mode 0703, " + owner},
  };
  // A group that may write it: the account's own, when that is not root's.
  if (::getegid() != 0) {
    cases.push_back({0770, PathFault::Kind::group_writable,
                     open.string() + " is writable by group " + group_name(::getegid()) +
                         " (mode 0770, " + owner});
  } else {
    // With group 0 the folder would pass as root's, so it gets another group; the uid of -1 leaves
    // the owner as it is.
    give(open, static_cast<uid_t>(-1), nobody().gid);
    cases.push_back({0770, PathFault::Kind::group_writable,
                     open.string() + " is writable by group " + group_name(nobody().gid) +
                         " (mode 0770, " + owner});
  }
  for (const Case& c : cases) {
    mode(open, c.bits);
    // The absent file gives the same fault as the present one, because the folder is judged before
    // the name is looked up.
    for (const fs::path& path : {open / "file", open / "absent", open / "." / "file"}) {
      auto fd = open_trusted(path, O_RDONLY);
      ASSERT_FALSE(fd) << path << " " << c.bits;
      EXPECT_EQ(fd.error().kind, c.kind) << path;
      EXPECT_EQ(fd.error().where, open.string());
      EXPECT_EQ(fd.error().mode, c.bits);
      EXPECT_EQ(fd.error().text, c.text);
    }
  }
  // Only the way counts: the folder itself may be opened, and one that only
  // root's group may write is trusted.
  mode(open, 0777);
  // As the last name, the folder is opened without a look at its own mode; the folders above it
  // are what is judged.
  EXPECT_TRUE(open_trusted(open, O_RDONLY | O_DIRECTORY));
  if (is_root()) {
    give(open, 0, 0);
    // Group 0 may write at 0775, so this passes only after the ACL has been looked at and found to
    // let no named entry write.
    mode(open, 0775);
    auto fd = open_trusted(open / "file", O_RDONLY);
    EXPECT_TRUE(fd) << fd.error().text;
  }
}

TEST(OpenTrusted, PassesAStickyFolderWhereTheNameInItIsTrusted) {
  testing::TempDir dir;
  const fs::path sticky = dir / "sticky";
  fs::create_directory(sticky);
  mode(sticky, 01777);
  fs::create_directory(sticky / "mine");
  testing::write_file(sticky / "mine" / "file", "mine");
  testing::write_file(sticky / "file", "x");
  // The name in the sticky folder is once the file itself and once a folder on the way, which the
  // walk checks in two different places.
  for (const fs::path& path : {sticky / "file", sticky / "mine" / "file"}) {
    auto fd = open_trusted(path, O_RDONLY);
    ASSERT_TRUE(fd) << path << ": " << fd.error().text;
  }
  if (!is_root()) GTEST_SKIP() << "needs root to give files another owner";
  const Account other = nobody();
  const std::string other_name = account_name(other.uid);
  give(sticky / "file", other.uid, other.gid);
  give(sticky / "mine", other.uid, other.gid);
  // Pairs each path with the entry to be blamed: for mine/file that is mine, the name that sits
  // directly in the sticky folder, although file below it is still root's.
  for (const auto& [path, entry] : {std::pair{sticky / "file", sticky / "file"},
                                    std::pair{sticky / "mine" / "file", sticky / "mine"}}) {
    auto fd = open_trusted(path, O_RDONLY);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().kind, PathFault::Kind::sticky_entry);
    EXPECT_EQ(fd.error().where, entry.string());
    EXPECT_EQ(fd.error().folder, sticky.string());
    EXPECT_EQ(fd.error().owner, other.uid);
    // The owner named is the entry's, but the mode is the folder's, 1777.
    EXPECT_EQ(fd.error().text, entry.string() + " belongs to " + other_name + ", in " +
                                   sticky.string() +
                                   ", a sticky folder that others may write (mode 1777)");
  }
  // A sticky folder of another account's is that account's to change.
  give(sticky / "file", 0, 0);
  // The file is root's again by now, so the folder's owner is the only reason left to refuse.
  give(sticky, other.uid, other.gid);
  auto fd = open_trusted(sticky / "file", O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, PathFault::Kind::foreign_owner);
  EXPECT_EQ(fd.error().text, sticky.string() + " belongs to " + other_name + " (mode 1777)");
}

TEST(OpenTrusted, RefusesAFolderOfAnotherAccountsOrOneItsAclLetsWrite) {
  if (!is_root()) GTEST_SKIP() << "needs root to give files another owner";
  testing::TempDir dir;
  const fs::path theirs = dir / "theirs";
  fs::create_directories(theirs / "below");
  testing::write_file(theirs / "below" / "file", "x");
  const Account other = nobody();
  give(theirs, other.uid, other.gid);
  // At 0755 only the owner may write, so the fault can come from nothing but the ownership.
  mode(theirs, 0755);
  auto fd = open_trusted(theirs / "below" / "file", O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, PathFault::Kind::foreign_owner);
  // The fault lies two levels above the file: below and file are root's, yet whoever owns theirs
  // could replace below.
  EXPECT_EQ(fd.error().where, theirs.string());
  EXPECT_EQ(fd.error().text,
            theirs.string() + " belongs to " + account_name(other.uid) + " (mode 0755)");

  // Root's, and its group root's, but a named entry of its ACL may write.
  give(theirs, 0, 0);
  // Opens before the ACL is set, which shows that the later refusal is due to the ACL alone.
  EXPECT_TRUE(open_trusted(theirs / "below" / "file", O_RDONLY));
  // Not O_PATH, because fsetxattr does not take such a descriptor.
  Fd folder(::open(theirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // user::rwx user:<other>:rwx group::r-x mask::rwx other::r-x
  std::string acl("\x02\x00\x00\x00", 4);
  // Tag, permissions and id of each entry. All bits set in the id means none, for the entries that
  // name no account.
  for (auto [tag, perm, id] : {std::tuple{1U, 7U, 0xFFFFFFFFU}, std::tuple{2U, 7U, other.uid},
                               std::tuple{4U, 5U, 0xFFFFFFFFU}, std::tuple{0x10U, 7U, 0xFFFFFFFFU},
                               std::tuple{0x20U, 5U, 0xFFFFFFFFU}}) {
    for (auto [value, width] : {std::pair{tag, 2}, std::pair{perm, 2}, std::pair{id, 4}}) {
      // Lowest byte first, whatever the machine: the tag 0x10 in two bytes becomes 10 00. Each
      // entry takes 2 + 2 + 4 = 8 bytes, so the five and the header make 44.
      for (int i = 0; i < width; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }
  if (::fsetxattr(folder.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    if (errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no ACLs";
    FAIL() << "fsetxattr: " << errno;
  }
  fd = open_trusted(theirs / "below" / "file", O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, PathFault::Kind::acl_writable);
  // The mode reads 0775 although the group's own entry is r-x, since the g bits now show the mask,
  // rwx.
  EXPECT_EQ(fd.error().text, theirs.string() + " has an ACL entry that lets user " +
                                 account_name(other.uid) + " write it (mode 0775, owner root)");
  // Without write in the mask the entry grants none.
  mode(theirs, 0755);
  // chmod to 0755 cut the mask to r-x, so the named entry, still rwx in itself, no longer lets its
  // user write.
  fd = open_trusted(theirs / "below" / "file", O_RDONLY);
  EXPECT_TRUE(fd) << fd.error().text;
}

TEST(OpenTrusted, FollowsOnlyLinksOfTrustedAccounts) {
  testing::TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  testing::write_file(dir / "real" / "inner" / "file", "real");
  // One link with a relative target and one with an absolute one, for the two ways the walk can go
  // on from a link.
  fs::create_directory_symlink("real", dir / "relative");
  fs::create_directory_symlink(dir / "real", dir / "absolute");
  fs::create_symlink("inner/file", dir / "real" / "to-file");
  // Leads by ".." to to-file, which is itself a link, so opening back follows two links in a row.
  fs::create_symlink("../to-file", dir / "real" / "inner" / "back");
  fs::create_symlink("to-file", dir / "real" / "to-link");
  // In the last path ".." follows a link and a folder, and must come back to real, where to-file
  // is.
  for (const fs::path& path :
       {dir / "relative" / "inner" / "file", dir / "absolute" / "inner" / "file",
        dir / "real" / "to-file", dir / "relative" / "to-link", dir / "absolute" / "inner" / "back",
        dir / "relative" / "inner" / ".." / "to-file"}) {
    auto fd = open_trusted(path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd) << path << ": " << fd.error().text;
    EXPECT_EQ(read_fd(fd->get()), "real") << path;
  }

  // 40 links on the way are followed, not 41.
  fs::path previous = dir / "real" / "inner" / "file";
  // chain1 points at the file and each later link at the one before, so opening chainN follows
  // exactly N links.
  for (int i = 1; i <= 41; ++i) {
    const fs::path link = dir / ("chain" + std::to_string(i));
    fs::create_symlink(previous, link);
    previous = link;
  }
  EXPECT_TRUE(open_trusted(dir / "chain40", O_RDONLY));
  auto loop = open_trusted(dir / "chain41", O_RDONLY);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, PathFault::Kind::system);
  EXPECT_EQ(loop.error().error, ELOOP);
  fs::create_symlink("self", dir / "self");
  // Each round puts "self" back in the queue, so only the count of links ends the walk.
  EXPECT_EQ(open_trusted(dir / "self", O_RDONLY).error().error, ELOOP);
  fs::create_symlink("absent", dir / "dangling");
  // What is missing is the target, so the fault names absent and not the link dangling.
  EXPECT_EQ(open_trusted(dir / "dangling", O_RDONLY).error().where, (dir / "absent").string());

  // A link in a folder that others may write is not even looked at.
  fs::create_directory(dir / "open");
  fs::create_symlink(dir / "real" / "inner" / "file", dir / "open" / "link");
  mode(dir / "open", 0777);
  EXPECT_EQ(open_trusted(dir / "open" / "link", O_RDONLY).error().kind,
            PathFault::Kind::other_writable);

  if (!is_root()) GTEST_SKIP() << "needs root to give links another owner";
  const Account other = nobody();
  for (const fs::path& link : {dir / "relative", dir / "real" / "to-file"}) {
    give(link, other.uid, other.gid);
    for (const fs::path& path : {dir / "relative" / "inner" / "file", dir / "real" / "to-file"}) {
      // Tries only the path that goes through the link just given away; the other would not show
      // this link's fault.
      if (!path.string().starts_with(link.string())) continue;
      auto fd = open_trusted(path, O_RDONLY);
      ASSERT_FALSE(fd) << path;
      EXPECT_EQ(fd.error().kind, PathFault::Kind::foreign_link);
      // The link is blamed and not its target: to-file as the last name, relative as a folder on
      // the way.
      EXPECT_EQ(fd.error().where, link.string());
      EXPECT_EQ(fd.error().text,
                link.string() + " is a symbolic link that belongs to " + account_name(other.uid));
    }
  }
  // One that another account's link leads to is found by its own way.
  EXPECT_TRUE(open_trusted(dir / "real" / "inner" / "file", O_RDONLY));
}

}  // namespace
}  // namespace kt
