/*
 * Runs the file functions on real temporary folders and brings about failures through the kernel:
 * a file size limit, a folder standing at the target name, and a descriptor that is not a folder.
 * Most checks compare the names in the folder afterwards, since a leftover temporary file would
 * show up there. The WholeFile test takes the steps one by one to look at the states between them.
 */
#include "base/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "support/planted_names.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes past the first 100 bytes fail as on a full disk, while it lives.
class SmallDisk {
 public:
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write fails with EFBIG instead, and the code under test gets to handle it.
  SmallDisk() {
    std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    struct rlimit small = saved_;
    // Only the soft limit goes down. An unprivileged process may raise it again up to the hard
    // limit, which is what the destructor relies on.
    small.rlim_cur = 100;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~SmallDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // The limit is lifted before the signal gets its deadly default back, so no write in between
    // can end the test run.
    std::signal(SIGXFSZ, SIG_DFL);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

 private:
  struct rlimit saved_ {};
};

Fd open_dir(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link there would not pass for the file it points
  // to.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(ReplaceWholeFile, PutsTheNewContentInPlaceWithExactlyItsMode) {
  TempDir dir;
  write_file(dir / "conf", "old");
  // This umask would cut 0644 down to 0600, so the mode check below passes only if the mode is set
  // again after the file is made. The old umask comes back before the first ASSERT, which could
  // leave the test early.
  const mode_t umask = ::umask(077);
  Fd folder = open_dir(dir.path());
  auto done = replace_whole_file(folder.get(), "conf", "new", 0644, "/shown/conf");
  ::umask(umask);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(dir / "conf"), "new");
  EXPECT_EQ(mode_of(dir / "conf"), 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});
}

// Whatever step fails, the name stays as it was and nothing of ours is left.
TEST(ReplaceWholeFile, LeavesTheNameAsItWasAndNoTemporaryFileOnEveryFailure) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> lay_out;  // what stands at "conf"
    size_t size;                                  // of the new content
    bool small_disk;
    std::string error;
  };
  const auto old_file = [](const TempDir& dir) { write_file(dir / "conf", "old content"); };
  const Case cases[] = {
      {"a write that fills the disk", old_file, 5000, true,
       "/shown/conf: File too large (os error 27, EFBIG)"},
      {"a rename refused: a folder stands at the name",
       [](const TempDir& dir) {
         // rename refuses to put a regular file over a folder, so this case fails only after the
         // temporary file has been written and flushed.
         fs::create_directory(dir / "conf");
         write_file(dir / "conf" / "inside", "theirs");
       },
       10, false, "/shown/conf: Is a directory (os error 21, EISDIR)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.lay_out(dir);
    const std::vector<std::string> before = names_in(dir.path());
    Fd folder = open_dir(dir.path());
    tl::expected<void, std::string> done;
    {
      // The inner scope lifts the limit before anything is checked. Only the first case sets it:
      // 5000 bytes against a limit of 100.
      std::optional<SmallDisk> disk;
      if (c.small_disk) disk.emplace();
      done =
          replace_whole_file(folder.get(), "conf", std::string(c.size, 'x'), 0600, "/shown/conf");
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(names_in(dir.path()), before);
    // In the folder case "conf" has no content to read; there the list of names has to be enough.
    if (fs::is_regular_file(dir / "conf")) {
      EXPECT_EQ(read_file(dir / "conf"), "old content");
    }
  }
  // Not a folder at all: nothing is made anywhere.
  TempDir dir;
  write_file(dir / "file", "");
  // openat with a relative name needs a folder descriptor, so this one fails in begin, before any
  // temporary file exists.
  Fd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  auto done = replace_whole_file(file.get(), "conf", "new", 0600, "/shown/conf");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "/shown/conf: Not a directory (os error 20, ENOTDIR)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

// The install gives the file attributes of its own between the steps, and
// gives up on a failure there: the temporary file goes with the object.
TEST(WholeFile, GoesWithoutATraceWhenNotPutInPlace) {
  TempDir dir;
  write_file(dir / "conf", "old");
  Fd folder = open_dir(dir.path());
  {
    auto file = WholeFile::begin(folder.get(), "conf", 0640);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write(std::string_view("new")));
    // "conf" and the temporary file beside it.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    // Both objects are destroyed at the end of this scope. The one moved from has an empty temp_,
    // so its destructor does nothing.
    WholeFile moved = std::move(*file);  // only one of the two removes it
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});
  EXPECT_EQ(read_file(dir / "conf"), "old");

  // Once in place its temporary name is no longer ours: what another
  // account puts there meanwhile stays.
  std::string temp;
  {
    auto file = WholeFile::begin(folder.get(), "conf", 0640);
    ASSERT_TRUE(file) << file.error();
    // WholeFile does not give out its temporary name, so it is found as the one entry that is not
    // "conf".
    for (const std::string& name : names_in(dir.path()))
      if (name != "conf") temp = name;
    ASSERT_TRUE(file->write(std::string_view("new")));
    ASSERT_TRUE(file->put_in_place());
    // The rename has freed the temporary name, so another file can be made there while the object
    // still lives. Its destructor must not remove that file.
    write_file(dir / temp, "theirs");
    ASSERT_TRUE(file->finish());
  }
  EXPECT_EQ(read_file(dir / "conf"), "new");
  // The mode was set on the temporary file and came along with the rename.
  EXPECT_EQ(mode_of(dir / "conf"), 0640u);
  EXPECT_EQ(read_file(dir / temp), "theirs");
}

TEST(WriteNewFile, MakesOnlyANewFileAndLeavesNothingOnFailure) {
  TempDir dir;
  Fd folder = open_dir(dir.path());
  ASSERT_TRUE(write_new_file(folder.get(), "new", "bytes", 0600));
  EXPECT_EQ(read_file(dir / "new"), "bytes");
  EXPECT_EQ(mode_of(dir / "new"), 0600u);

  // The second call fails while making the file, before there is anything of its own to remove, so
  // the first call's bytes must survive.
  auto again = write_new_file(folder.get(), "new", "other", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17, EEXIST)");
  EXPECT_EQ(read_file(dir / "new"), "bytes");

  tl::expected<void, std::string> full;
  {
    // Here the file is made and partly written before the error, so it is the removal after a
    // failed write that is tested.
    SmallDisk disk;
    full = write_new_file(folder.get(), "large", std::string(5000, 'x'), 0600);
  }
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "File too large (os error 27, EFBIG)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace kt
