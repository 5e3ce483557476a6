#include "asterisk/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "asterisk/file_ops.h"
#include "asterisk/pbx_texts.h"
#include "asterisk/wizard.h"
#include "base/fd.h"
#include "support/expected_files.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::crlf_lines;
using testing::expected_file;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const Config kConfig{"cloud-user", "cloud-pass", "10.0.0.5", "door-pass"};
const RoomPlan kRooms{{12}, {7}};
const WriterSettings kWriter{"480917", "s3cret"};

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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PbxTexts, AreTheFixedFilesWithTheirPassword) {
  EXPECT_EQ(pjsip_base_text("s3cret"),
            crlf_lines(expected_file("pjsip.conf", {{"PJSIP_AUTH_PASSWORD", "s3cret"}})));
  EXPECT_EQ(dialplan_text, crlf_lines(expected_file("extensions.conf", {})));
  EXPECT_EQ(pjsip_base_text("a;b"),
            crlf_lines(expected_file("pjsip.conf", {{"PJSIP_AUTH_PASSWORD", "a\\;b"}})));
}

TEST(WriteAsteriskConfig, InstallsAllThreeFilesAndRemovesTheLocalOne) {
  Pbx pbx;
  // Asterisk's group, say; only root can give the folder a group not its own.
  if (::geteuid() == 0) {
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

TEST(WriteAsteriskConfig, KeepsOwnerAndModeAndFollowsLinksToTheRealFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner or group";
  Pbx pbx;
  const fs::path kept = pbx.root / "kept";
  fs::create_directory(kept);
  write_file(kept / "pjsip.conf", "old base");
  ASSERT_EQ(::chown((kept / "pjsip.conf").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((kept / "pjsip.conf").c_str(), 0604), 0);
  fs::create_symlink("../kept/pjsip.conf", pbx.etc / "pjsip.conf");
  write_file(pbx.etc / "extensions.conf", "old dialplan");
  ASSERT_EQ(::chmod((pbx.etc / "extensions.conf").c_str(), 0600), 0);

  ASSERT_TRUE(pbx.install());
  EXPECT_TRUE(fs::is_symlink(pbx.etc / "pjsip.conf"));
  EXPECT_EQ(read_file(kept / "pjsip.conf"), pjsip_base_text("s3cret"));
  struct stat base = stat_of(kept / "pjsip.conf");
  EXPECT_EQ(base.st_uid, 1234u);
  EXPECT_EQ(base.st_gid, 5678u);
  EXPECT_EQ(base.st_mode & 07777, 0604u);
  EXPECT_EQ(stat_of(pbx.etc / "extensions.conf").st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(kept), std::vector<std::string>{"pjsip.conf"});  // no temporary left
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
  EXPECT_EQ(names_in(pbx.etc), std::vector<std::string>{});

  fs::remove(pbx.paths.local_wizard);
  fs::create_hard_link(victim, pbx.paths.local_wizard);
  result = pbx.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description,
            "cannot write " + pbx.paths.local_wizard.string() + ": it has other hard links");
  EXPECT_EQ(read_file(victim), "precious");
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
  EXPECT_EQ(::pread(planted.get(), seen.data(), seen.size(), 0), 3);
  EXPECT_EQ(std::string(seen.data()), "old");
}

TEST(WriteAsteriskConfig, StopsAtTheFirstFailingStepAndLeavesLaterFilesAlone) {
  Pbx pbx;
  fs::create_directory(pbx.etc / "pjsip.conf");  // cannot be replaced by a file
  write_file(pbx.etc / "extensions.conf", "old dialplan");
  auto result = pbx.install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "cannot install " + (pbx.etc / "pjsip.conf").string() +
                                            ": Is a directory (os error 21, EISDIR)");
  EXPECT_EQ(read_file(pbx.etc / "pjsip_wizard.conf"), build_wizard_text(kConfig, kRooms, kWriter));
  EXPECT_EQ(read_file(pbx.etc / "extensions.conf"), "old dialplan");
  EXPECT_EQ(names_in(pbx.etc),
            (std::vector<std::string>{"extensions.conf", "pjsip.conf", "pjsip_wizard.conf"}));
  EXPECT_EQ(names_in(pbx.cwd), std::vector<std::string>{});
}

TEST(WriteAsteriskConfig, RunFromTheAsteriskFolderKeepsTheWizardFile) {
  Pbx pbx;
  write_file(pbx.etc / "pjsip_wizard.conf", "old wizard");
  ASSERT_EQ(::chmod((pbx.etc / "pjsip_wizard.conf").c_str(), 0640), 0);
  PbxPaths inside{pbx.etc / "." / "pjsip_wizard.conf", pbx.etc};
  ASSERT_TRUE(write_asterisk_config(kConfig, kRooms, kWriter, inside));
  EXPECT_EQ(read_file(pbx.etc / "pjsip_wizard.conf"), build_wizard_text(kConfig, kRooms, kWriter));
  EXPECT_EQ(stat_of(pbx.etc / "pjsip_wizard.conf").st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(pbx.etc),
            (std::vector<std::string>{"extensions.conf", "pjsip.conf", "pjsip_wizard.conf"}));
}

TEST(ReplaceFile, ADiskThatFillsUpLeavesThePreviousFileWhole) {
  TempDir dir;
  write_file(dir / "pjsip.conf", "previous content");
  // A file size limit makes the write fail midway, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = replace_file(dir / "pjsip.conf", std::string(5000, 'x'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (os error 27, EFBIG)");
  EXPECT_EQ(read_file(dir / "pjsip.conf"), "previous content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pjsip.conf"});
}

}  // namespace
}  // namespace kt
