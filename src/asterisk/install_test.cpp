/*
 * Runs write_asterisk_config on real files in temporary folders and compares what is left: texts,
 * modes, owners, ACLs, links and the names in both folders. Pbx supplies an empty working
 * directory and an empty Asterisk folder; a test plants something in them, installs, and reads the
 * result back. Failures are checked by their full message as well as by what stayed untouched,
 * because the order of checking, local writing and installing decides which files a failed run may
 * have changed. Checks that need another owner or a root-only folder run only as root. The closing
 * test goes below the whole run, to find_target and install_file alone.
 */
#include "asterisk/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "asterisk/file_ops.h"
#include "asterisk/files.h"
#include "asterisk/pbx_texts.h"
#include "asterisk/wizard.h"
#include "base/fd.h"
#include "support/expected_files.h"
#include "support/planted_names.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::crlf_lines;
using testing::expected_file;
using testing::Planted;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The tests share these values, and some repeat them as literals: the base file is compared with
// pjsip_base_text("s3cret"), and the large building's text spells out the cloud login and the
// host. A change here has to be made there too.
const Config kConfig{"cloud-user", "cloud-pass", "10.0.0.5", "door-pass"};
const RoomPlan kRooms{{12}, {7}};
const WriterSettings kWriter{"480917", "s3cret"};

// Members are initialised in the order they are declared, so root must stay ahead of cwd and etc,
// and those ahead of paths. The local wizard lies outside etc, which makes a run through install()
// write, install and then remove a separate local file.
struct Pbx {
  TempDir root;
  fs::path cwd = root / "cwd";
  fs::path etc = root / "asterisk";
  PbxPaths paths{cwd / "pjsip_wizard.conf", etc};

  Pbx() {
    fs::create_directory(cwd);
    fs::create_directory(etc);
  }
  tl::expected<void, Failure> install() const {
    return write_asterisk_config(kConfig, kRooms, kWriter, paths);
  }
};

using testing::is_root;
using testing::kAsteriskNames;
using testing::names_in;

// What `f` gives with writes beyond `bytes` failing midway, as on a full disk.
template <typename F>
auto with_file_size_limit(rlim_t bytes, F f) {
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write over the limit
  // return EFBIG, which the code under test can report. This has to come before the limit is
  // lowered.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit goes down. The hard limit stays as it was, so a process without privileges
  // can raise the soft one again afterwards.
  small.rlim_cur = bytes;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is held until the limit is lifted, so the caller's own checks and file writes are
  // not cut short. With a limit of 100, the first 100 bytes of a file still reach it and the rest
  // fail.
  auto result = f();
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);
  return result;
}

// lstat describes a symbolic link itself, not what it points to, so a test that wants the real
// file's owner or mode must pass the real path. If the call fails, the check is recorded and a
// zeroed struct comes back; the test goes on.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PbxTexts, AreTheFixedFilesWithTheirPassword) {
  EXPECT_EQ(pjsip_base_text("s3cret"),
            crlf_lines(expected_file("pjsip.conf", {{"PJSIP_AUTH_PASSWORD", "s3cret"}})));
  EXPECT_EQ(dialplan_text, crlf_lines(expected_file("extensions.conf", {})));
  // A semicolon starts a comment in Asterisk's configuration files, so one inside a password must
  // be written with a backslash or the rest of the password would be lost.
  EXPECT_EQ(pjsip_base_text("a;b"),
            crlf_lines(expected_file("pjsip.conf", {{"PJSIP_AUTH_PASSWORD", "a\\;b"}})));
}

TEST(WriteAsteriskConfig, InstallsAllThreeFilesAndRemovesTheLocalOne) {
  Pbx pbx;
  // Asterisk's group, say; only root can give the folder a group not its own.
  if (::geteuid() == 0) {
    // An owner of -1 leaves the owner alone and changes the group only. With group 4, the later
    // check can tell the folder's group from the group root's process would give new files by
    // itself.
    ASSERT_EQ(::chown(pbx.etc.c_str(), static_cast<uid_t>(-1), 4), 0);
  }
  const gid_t group = stat_of(pbx.etc).st_gid;
  write_file(pbx.paths.local_wizard, "stale local file");
  ASSERT_TRUE(pbx.install());

  EXPECT_EQ(names_in(pbx.cwd), std::vector<std::string>{});
  EXPECT_EQ(names_in(pbx.etc),
            (std::vector<std::string>{"extensions.conf", "pjsip.conf", "pjsip_wizard.conf"}));
  EXPECT_EQ(read_file(pbx.etc / "pjsip_wizard.conf"), build_wizard_text(kConfig, kRooms, kWriter));
  EXPECT_EQ(read_file(pbx.etc / "pjsip.conf"), pjsip_base_text("s3cret"));
  EXPECT_EQ(read_file(pbx.etc / "extensions.conf"), dialplan_text);
  for (const char* name : {"pjsip_wizard.conf", "pjsip.conf", "extensions.conf"}) {
    struct stat st = stat_of(pbx.etc / name);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;  // passwords inside: not for everyone
    EXPECT_EQ(st.st_gid, group) << name;
  }
}

// A large building's wizard text is written a piece at a time, to the local
// file and to the installed one alike.
TEST(WriteAsteriskConfig, WritesALargeBuildingsWizardFileWhole) {
  std::vector<unsigned> plain;
  std::vector<unsigned> real;
  RoomPlan rooms;
  // The same split is built twice, once for the expected text and once as the RoomPlan. Every
  // tenth number is a real room: 10, 20 and so on up to 1000, which makes 100 real rooms and 900
  // virtual ones.
  for (unsigned n = 1; n <= 1000; ++n) {
    (n % 10 == 0 ? real : plain).push_back(n);
    (n % 10 == 0 ? rooms.real_rooms : rooms.virtual_rooms).push_back(static_cast<uint16_t>(n));
  }
  // The comparison is with expected_wizard's text and not build_wizard_text's, because the latter
  // joins the very pieces of wizard_content that the run writes.
  const std::string expected = testing::expected_wizard(
      {"cloud-user", "cloud-pass", "10.0.0.5", kWriter.apartment_password}, plain, real);
  // wizard_content passes a piece on once it holds 16 KiB, so more than 100 KiB means over six
  // pieces, with several borders where a section could be lost or doubled.
  ASSERT_GT(expected.size(), size_t{100} << 10);  // several pieces
  // Told apart by their sizes first: a diff of two such texts takes minutes.
  auto holds_it = [&expected](const fs::path& path) {
    const std::string text = read_file(path);
    EXPECT_EQ(text.size(), expected.size());
    return text.size() == expected.size() && text == expected;
  };
  Pbx pbx;
  fs::remove(pbx.etc);  // stop after the local file is written
  // With the Asterisk folder gone, the checks on its files are skipped and the local file is still
  // written. The run then fails at the first install, before the step that removes the local file,
  // so its text can be read here.
  ASSERT_FALSE(write_asterisk_config(kConfig, rooms, kWriter, pbx.paths));
  EXPECT_TRUE(holds_it(pbx.paths.local_wizard));
  fs::create_directory(pbx.etc);
  ASSERT_TRUE(write_asterisk_config(kConfig, rooms, kWriter, pbx.paths));
  EXPECT_TRUE(holds_it(pbx.etc / "pjsip_wizard.conf"));
}

TEST(WriteAsteriskConfig, KeepsOwnerAndModeAndFollowsRootsLinksToTheRealFiles) {
  if (!is_root())
    GTEST_SKIP() << "needs root to give files another owner, and a folder only root writes";
  Pbx pbx;
  // The admin's own link, into a folder that root alone can change.
  TempDir kept(fs::path("/run"));
  write_file(kept / "pjsip.conf", "old base");
  ASSERT_EQ(::chown((kept / "pjsip.conf").c_str(), 1234, 5678), 0);
  // The mode is set after the owner because chown clears the set-id bits. Of 04660, the install is
  // expected to keep 0660.
  ASSERT_EQ(::chmod((kept / "pjsip.conf").c_str(), 04660), 0);
  fs::create_symlink(kept / "pjsip.conf", pbx.etc / "pjsip.conf");
  write_file(pbx.etc / "extensions.conf", "old dialplan");
  ASSERT_EQ(::chmod((pbx.etc / "extensions.conf").c_str(), 02604), 0);

  ASSERT_TRUE(pbx.install());
  EXPECT_TRUE(fs::is_symlink(pbx.etc / "pjsip.conf"));
  EXPECT_EQ(read_file(kept / "pjsip.conf"), pjsip_base_text("s3cret"));
  struct stat base = stat_of(kept / "pjsip.conf");
  EXPECT_EQ(base.st_uid, 1234u);
  EXPECT_EQ(base.st_gid, 5678u);
  EXPECT_EQ(base.st_mode & 07777, 0660u);  // set-id bits dropped
  // A file without passwords may stay readable by others.
  EXPECT_EQ(stat_of(pbx.etc / "extensions.conf").st_mode & 07777, 0604u);
  EXPECT_EQ(names_in(kept.path()), std::vector<std::string>{"pjsip.conf"});  // no temporary left

  // A text relative to the folder, through a folder of root's inside it.
  fs::create_directory(pbx.etc / "kept");
  write_file(pbx.etc / "kept" / "pjsip_wizard.conf", "old wizard");
  ASSERT_EQ(::chmod((pbx.etc / "kept" / "pjsip_wizard.conf").c_str(), 0640), 0);
  fs::remove(pbx.etc / "pjsip_wizard.conf");
  // The link's text is relative and goes through "..", so it must be resolved step by step from
  // the Asterisk folder, not from the working directory of the test.
  fs::create_symlink("kept/../kept/pjsip_wizard.conf", pbx.etc / "pjsip_wizard.conf");
  ASSERT_TRUE(pbx.install());
  EXPECT_EQ(read_file(pbx.etc / "kept" / "pjsip_wizard.conf"),
            build_wizard_text(kConfig, kRooms, kWriter));
  // The same once another account has that folder.
  ASSERT_EQ(::chown((pbx.etc / "kept").c_str(), 1234, 1234), 0);
  // Only the folder's owner has changed; the link and the file in it are as the previous install
  // left them. One folder on the way that is not root's is enough for a refusal.
  auto refused = pbx.install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description,
            "cannot install " + (pbx.etc / "pjsip_wizard.conf").string() +
                ": it is a symbolic link to kept/../kept/pjsip_wizard.conf, and " +
                (pbx.etc / "kept").string() +
                " on the way is not owned by root, so the link is not followed");
}

TEST(WriteAsteriskConfig, RefusesWhatMayHaveBeenPlantedBeforeWritingAnything) {
  for (const Planted& c : testing::planted_cases()) {
    SCOPED_TRACE(c.what);
    // A case that needs root is passed over by itself, so the others still run without root.
    if (c.needs_root && !is_root()) continue;
    Pbx pbx;
    // The victim lies where root alone can change anything, when we are root.
    TempDir safe = is_root() ? TempDir(fs::path("/run")) : TempDir();
    const fs::path victim_folder = safe / "victim";
    const fs::path victim = victim_folder / "precious";
    fs::create_directory(victim_folder);
    write_file(victim, "precious");
    // The hard link's victim must be on the same file system as the folder.
    const fs::path local_victim = pbx.root / "precious";
    write_file(local_victim, "precious");
    // The other files exist with a mode that is accepted even for passwords, so the planted one is
    // the only reason to refuse. Their old texts also show that the check covers the whole plan
    // first: something planted at extensions.conf, the last to be installed, must still leave the
    // wizard file alone.
    for (const std::string& name : kAsteriskNames) {
      if (name == c.name) continue;
      write_file(pbx.etc / name, "old " + name);
      ASSERT_EQ(::chmod((pbx.etc / name).c_str(), 0640), 0);
    }
    const testing::PlantedFolders folders{pbx.root.path(), pbx.etc};
    c.plant(folders, c.what == "a hard link" ? local_victim : victim);
    auto result = pbx.install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description,
              "cannot install " + (pbx.etc / c.name).string() + ": " +
                  testing::planted_cause(c.cause, victim, safe.path(), folders));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(local_victim), "precious");
    for (const std::string& name : kAsteriskNames) {
      if (name != c.name) {
        EXPECT_EQ(read_file(pbx.etc / name), "old " + name);
      }
    }
    EXPECT_EQ(names_in(pbx.etc), kAsteriskNames);              // no temporary file
    EXPECT_EQ(names_in(pbx.cwd), std::vector<std::string>{});  // no local file either
  }
}

TEST(WriteAsteriskConfig, RefusesFilesForPasswordsThatOthersCanAccess) {
  for (const testing::Access& c : testing::access_cases()) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
    Pbx pbx;
    const fs::path path = pbx.etc / c.name;
    write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto result = pbx.install();
    // This holds for both outcomes: a refused file keeps its mode to the bit, while an accepted
    // one is replaced and loses its set-id bits, as c.mode & 0777 says.
    EXPECT_EQ(stat_of(path).st_mode & 07777, c.refused ? c.mode : c.mode & 0777);
    if (!c.refused) {
      EXPECT_TRUE(result) << result.error().description;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description,
              "cannot install " + path.string() + ": " + testing::access_cause(path, c.mode));
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(pbx.etc), std::vector<std::string>{c.name});
    EXPECT_EQ(names_in(pbx.cwd), std::vector<std::string>{});
  }
}

// A POSIX ACL in the form the kernel keeps it: read access for one more user.
std::string acl_granting_read_to(uid_t uid) {
  // The two 16-bit fields and the 32-bit one fill eight bytes without padding, so entries can be
  // appended just as they lie in memory: a head of 4 bytes and five entries of 8 make 44.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const std::vector<Entry> entries = {{0x01, 6, 0xFFFFFFFF},
                                      {0x02, 4, uid},
                                      {0x04, 4, 0xFFFFFFFF},
                                      {0x10, 4, 0xFFFFFFFF},
                                      {0x20, 0, 0xFFFFFFFF}};
  // The length is given because the literal contains zero bytes; without it the string would end
  // at the first of them.
  std::string blob("\x02\x00\x00\x00", 4);
  for (const Entry& e : entries) blob.append(reinterpret_cast<const char*>(&e), sizeof e);
  return blob;
}

// An empty result stands for an attribute that is absent, unreadable, empty or longer than the 256
// bytes of the buffer. The values compared here are far shorter, so a check against "" is used to
// mean absent.
std::string attribute(const fs::path& path, const char* name) {
  std::array<char, 256> value{};
  ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
  return n < 0 ? "" : std::string(value.data(), static_cast<size_t>(n));
}

TEST(WriteAsteriskConfig, CarriesTheAclAndSecurityLabelsOfTheOldFile) {
  Pbx pbx;
  const fs::path path = pbx.etc / "pjsip.conf";
  write_file(path, "old");
  // The mode is set before the ACL, since chmod on a file that already has an extended ACL
  // rewrites the ACL's mask entry.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string acl = acl_granting_read_to(4321);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << "the test's folder needs a file system with POSIX ACLs";
  ASSERT_EQ(::setxattr(path.c_str(), "user.note", "x", 1, 0), 0);
  // Setting a security attribute takes privileges and a file system that supports it. Where it
  // fails, the label check is left out and the rest of the test still counts.
  const bool labelled =
      is_root() && ::setxattr(path.c_str(), "security.kt_label", "pbx_conf_t", 10, 0) == 0;
  ASSERT_TRUE(pbx.install());
  EXPECT_EQ(read_file(path), pjsip_base_text("s3cret"));
  EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
  EXPECT_EQ(attribute(path, "user.note"), "");  // only what decides access is carried
  if (labelled) {
    EXPECT_EQ(attribute(path, "security.kt_label"), "pbx_conf_t");
  }
}

TEST(WriteAsteriskConfig, GivesAReplacedFileNoAclItDidNotHave) {
  Pbx pbx;
  // A default ACL on the folder: every file made there would let 4321 read it.
  const std::string inherited = acl_granting_read_to(4321);
  ASSERT_EQ(::setxattr(pbx.etc.c_str(), "system.posix_acl_default", inherited.data(),
                       inherited.size(), 0),
            0);
  write_file(pbx.etc / "pjsip.conf", "old");
  // The file was created under the default ACL and so inherited an access ACL. Taking it off makes
  // the old file one without an ACL inside a folder that hands them out, which is the case the
  // install must preserve.
  ASSERT_EQ(::removexattr((pbx.etc / "pjsip.conf").c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod((pbx.etc / "pjsip.conf").c_str(), 0640), 0);
  ASSERT_TRUE(pbx.install());
  EXPECT_EQ(attribute(pbx.etc / "pjsip.conf", "system.posix_acl_access"), "");
  EXPECT_EQ(stat_of(pbx.etc / "pjsip.conf").st_mode & 07777, 0640u);
  // A file that was not there before gets what the folder gives new files.
  EXPECT_NE(attribute(pbx.etc / "extensions.conf", "system.posix_acl_access"), "");
  EXPECT_EQ(stat_of(pbx.etc / "extensions.conf").st_mode & 07777, 0640u);
}

TEST(WriteAsteriskConfig, NeverWritesThroughALinkPlantedInTheWorkingDirectory) {
  Pbx pbx;
  const fs::path victim = pbx.root / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, pbx.paths.local_wizard);
  auto result = pbx.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description,
            "cannot write " + pbx.paths.local_wizard.string() +
                ": it is a symbolic link, Too many levels of symbolic links (os error 40, ELOOP)");
  EXPECT_EQ(read_file(victim), "precious");
  // The local file is written before the first install, so a refusal there leaves the Asterisk
  // folder empty.
  EXPECT_EQ(names_in(pbx.etc), std::vector<std::string>{});

  fs::remove(pbx.paths.local_wizard);
  fs::create_hard_link(victim, pbx.paths.local_wizard);
  result = pbx.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description,
            "cannot write " + pbx.paths.local_wizard.string() + ": it has other hard links");
  EXPECT_EQ(read_file(victim), "precious");

  // A FIFO would hold the run in open() for good.
  fs::remove(pbx.paths.local_wizard);
  ASSERT_EQ(::mkfifo(pbx.paths.local_wizard.c_str(), 0666), 0);
  result = pbx.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description,
            "cannot write " + pbx.paths.local_wizard.string() + ": it is not a regular file");
  EXPECT_EQ(names_in(pbx.etc), std::vector<std::string>{});
}

TEST(WriteAsteriskConfig, WritesTheLocalFileForItsOwnerOnly) {
  Pbx pbx;
  write_file(pbx.paths.local_wizard, "old");
  ASSERT_EQ(::chmod(pbx.paths.local_wizard.c_str(), 0666), 0);
  // Someone who opened the old file beforehand must not read the passwords.
  Fd planted(::open(pbx.paths.local_wizard.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(planted.valid());
  fs::remove(pbx.etc);  // stop after the local file is written
  auto result = pbx.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "cannot install " +
                                            (pbx.etc / "pjsip_wizard.conf").string() +
                                            ": No such file or directory (os error 2, ENOENT)");
  EXPECT_EQ(read_file(pbx.paths.local_wizard), build_wizard_text(kConfig, kRooms, kWriter));
  EXPECT_EQ(stat_of(pbx.paths.local_wizard).st_mode & 07777, 0600u);
  std::array<char, 16> seen{};
  // The descriptor opened beforehand still reads the three bytes of "old", so the passwords went
  // into a new file and not into the one that was open. Reading at offset 0 makes the descriptor's
  // position irrelevant, and the zeroed 16-byte buffer ends the string.
  EXPECT_EQ(::pread(planted.get(), seen.data(), seen.size(), 0), 3);
  EXPECT_EQ(std::string(seen.data()), "old");
}

// What a failed run leaves, as the manual page says: the local file as far
// as it was written, for its owner only, and nothing installed.
TEST(WriteAsteriskConfig, ALocalFileNotWrittenInFullStaysForItsOwnerOnly) {
  Pbx pbx;
  // Two rooms make a text well below one piece, so the limit falls inside the head of the wizard
  // file, during the local write and before any install.
  auto result = with_file_size_limit(100, [&pbx] { return pbx.install(); });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "cannot write " + pbx.paths.local_wizard.string() +
                                            ": File too large (os error 27, EFBIG)");
  EXPECT_EQ(read_file(pbx.paths.local_wizard),
            build_wizard_text(kConfig, kRooms, kWriter).substr(0, 100));
  EXPECT_EQ(stat_of(pbx.paths.local_wizard).st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(pbx.etc), std::vector<std::string>{});
}

TEST(WriteAsteriskConfig, RunFromTheAsteriskFolderKeepsTheWizardFile) {
  Pbx pbx;
  write_file(pbx.etc / "pjsip_wizard.conf", "old wizard");
  ASSERT_EQ(::chmod((pbx.etc / "pjsip_wizard.conf").c_str(), 0640), 0);
  // The extra "." makes the path differ as text from the installed one, so only comparing the
  // folders themselves can show that they are the same. The run then skips both the local write
  // and the removal.
  PbxPaths inside{pbx.etc / "." / "pjsip_wizard.conf", pbx.etc};
  ASSERT_TRUE(write_asterisk_config(kConfig, kRooms, kWriter, inside));
  EXPECT_EQ(read_file(pbx.etc / "pjsip_wizard.conf"), build_wizard_text(kConfig, kRooms, kWriter));
  // A mode of 0640 shows that the file was replaced by the install, which keeps the old mode; the
  // local write would have left 0600.
  EXPECT_EQ(stat_of(pbx.etc / "pjsip_wizard.conf").st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(pbx.etc),
            (std::vector<std::string>{"extensions.conf", "pjsip.conf", "pjsip_wizard.conf"}));
}

TEST(InstallFile, ADiskThatFillsUpLeavesThePreviousFileWhole) {
  TempDir dir;
  write_file(dir / "pjsip.conf", "previous content");
  ASSERT_EQ(::chmod((dir / "pjsip.conf").c_str(), 0640), 0);
  auto folder = open_folder(dir.path());
  ASSERT_TRUE(folder);
  auto target = find_target(folder->get(), "pjsip.conf", Secrecy::secret, "pjsip.conf");
  ASSERT_TRUE(target) << target.error();
  // The target is found before the limit applies, so only the writing of the 5000 bytes can fail.
  // The error carries no "cannot install" in front because write_asterisk_config adds that, not
  // install_file.
  auto result = with_file_size_limit(
      100, [&target] { return install_file(*target, std::string(5000, 'x')); });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (os error 27, EFBIG)");
  EXPECT_EQ(read_file(dir / "pjsip.conf"), "previous content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pjsip.conf"});
}

}  // namespace
}  // namespace kt
