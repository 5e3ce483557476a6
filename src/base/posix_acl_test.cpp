/*
 * Checks the ACL parser on bytes written by hand, both well formed and broken, and then the whole
 * way through a real file: an ACL is set with fsetxattr and read back with access_acl. acl_bytes
 * is the parser's counterpart, so most cases are written as entries and not as raw bytes. The last
 * test is skipped where the file system keeps no ACLs.
 */
#include "base/posix_acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

// The kernel's form of an ACL, written by hand.
std::string acl_bytes(const std::vector<AclEntry>& entries, uint32_t version = 2) {
  // Writes the lowest byte first: put(33, 2) appends 0x21, then 0x00. Nothing is checked here, so
  // a test can also write a version or a tag that the parser must refuse.
  std::string out;
  auto put = [&out](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// The id of entries that name nobody, all bits set as in the bytes below. Entries are compared
// with their ids, so the expected ones must carry it too.
constexpr uint32_t kNoId = 0xFFFFFFFF;

// The literal is given with its length, 44, because it holds zero bytes: without it the string
// would end at the first one.
TEST(PosixAcl, ParsesTheKernelsForm) {
  // What `setfacl -m u:www-data:r` leaves on a file of mode 0644, as
  // getfattr shows it.
  const std::string bytes(
      "\x02\x00\x00\x00"
      "\x01\x00\x06\x00\xff\xff\xff\xff"
      "\x02\x00\x04\x00\x21\x00\x00\x00"
      "\x04\x00\x04\x00\xff\xff\xff\xff"
      "\x10\x00\x04\x00\xff\xff\xff\xff"
      "\x20\x00\x04\x00\xff\xff\xff\xff",
      44);
  auto entries = parse_posix_acl(bytes);
  ASSERT_TRUE(entries) << entries.error();
  // The second entry's id is 21 00 00 00 in the bytes, so 0x21 = 33.
  const std::vector<AclEntry> expected = {{AclEntry::kUserObj, 6, kNoId},
                                          {AclEntry::kUser, 4, 33},
                                          {AclEntry::kGroupObj, 4, kNoId},
                                          {AclEntry::kMask, 4, kNoId},
                                          {AclEntry::kOther, 4, kNoId}};
  EXPECT_EQ(*entries, expected);
  ASSERT_TRUE(first_named_entry(*entries));
  EXPECT_EQ(*first_named_entry(*entries), (AclEntry{AclEntry::kUser, 4, 33}));
  EXPECT_EQ(acl_entry_subject(AclEntry{AclEntry::kGroup, 4, 0}), "group root");
  EXPECT_EQ(acl_entry_subject(AclEntry{AclEntry::kUser, 4, 0}), "user root");
  // The id is above 2147483647, so it also shows that ids are printed as unsigned numbers when no
  // name is found.
  EXPECT_EQ(acl_entry_subject(AclEntry{AclEntry::kUser, 4, 4012345678}), "user uid 4012345678");

  const std::vector<AclEntry> minimal = {{AclEntry::kUserObj, 6, kNoId},
                                         {AclEntry::kGroupObj, 0, kNoId},
                                         {AclEntry::kOther, 0, kNoId}};
  auto plain = parse_posix_acl(acl_bytes(minimal));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(first_named_entry(*plain));
  // A header without entries is 4 bytes long and valid.
  EXPECT_EQ(parse_posix_acl(acl_bytes({})).value(), std::vector<AclEntry>{});
}

TEST(PosixAcl, RefusesWhatIsNotTheKernelsForm) {
  const std::vector<AclEntry> one = {{AclEntry::kUserObj, 6, kNoId}};
  EXPECT_EQ(parse_posix_acl("").error(), "an ACL of 0 bytes, not 4 + 8n");
  // One entry makes 12 bytes, so this cuts off just the last one.
  EXPECT_EQ(parse_posix_acl(acl_bytes(one).substr(0, 11)).error(),
            "an ACL of 11 bytes, not 4 + 8n");
  EXPECT_EQ(parse_posix_acl(acl_bytes(one, 1)).error(), "an ACL of version 1, not 2");
  // 0x40 is the next bit after the known tags; the message gives it in decimal, 64.
  EXPECT_EQ(parse_posix_acl(acl_bytes({{0x40, 6, kNoId}})).error(),
            "an ACL entry of unknown tag 64");
}

TEST(PosixAcl, ReadsAnOpenFilesAccessAcl) {
  testing::TempDir dir;
  const auto path = dir / "file";
  testing::write_file(path, "x");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto none = access_acl(fd.get());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // The owner may set it: a named group entry, with the mask it needs.
  const std::vector<AclEntry> extended = {{AclEntry::kUserObj, 6, kNoId},
                                          {AclEntry::kGroupObj, 0, kNoId},
                                          {AclEntry::kGroup, 4, 65534},
                                          {AclEntry::kMask, 4, kNoId},
                                          {AclEntry::kOther, 0, kNoId}};
  // The entries stand in the order of their tags, which the kernel demands when an ACL is set.
  const std::string bytes = acl_bytes(extended);
  // A descriptor opened for reading is enough: what counts is owning the file.
  if (::fsetxattr(fd.get(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
    if (errno == ENOTSUP) GTEST_SKIP() << "the file system of " << path << " keeps no ACLs";
    FAIL() << "fsetxattr: " << errno;
  }
  auto read = access_acl(fd.get());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, extended);
  EXPECT_EQ(first_named_entry(*read)->id, 65534U);

  // An O_PATH descriptor is not one it can read.
  Fd path_only(::open(path.c_str(), O_PATH | O_CLOEXEC));
  // The failure must come out as an error; an empty list would say that the file has no ACL.
  EXPECT_EQ(access_acl(path_only.get()).error(), "Bad file descriptor (os error 9, EBADF)");
}

}  // namespace
}  // namespace kt
