/*
 * Tests the host lock on real files under a temporary folder: one holder at a time, a look that
 * takes nothing, a descriptor handed over through the environment, and the folders and lock files
 * that are refused. The tests pass their own folder in place of the default, so they neither wait
 * for nor disturb the host's real lock. The refusals are a table whose rows plant one fault each
 * and compare the whole message, so a change of wording in the lock code must be made here too.
 */
#include "base/host_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/accounts.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::TempDir;
using testing::write_file;

constexpr milliseconds kNoWait{0};

// Needs root for the chown. A failed ASSERT leaves only this helper, so the test that called it
// runs on, though marked as failed.
void give_to_nobody(const fs::path& path) {
  const struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
}

std::string held_text(const fs::path& dir) {
  return (dir / "lock").string() +
         " is held by kt-dahua-set, kt-dahua-set-guard or kt-dahua-set-preview at work on this "
         "host";
}

TEST(HostLock, OneHolderAtATimeAndALookTakesNothing) {
  TempDir root;
  const fs::path dir = root / "kt-dahua-set";
  EXPECT_FALSE(host_lock_held(dir));
  {
    // The inner block sets how long `first` lives, and so how long the lock is held.
    auto first = take_host_lock(kNoWait, dir);
    ASSERT_TRUE(first) << first.error().cause;
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(dir / "lock").permissions(), fs::perms(0600));
    EXPECT_TRUE(host_lock_held(dir));
    EXPECT_TRUE(host_lock_held(dir));  // looking twice took nothing
    // This second attempt comes from the same process and still fails, so the lock must belong to
    // the open file. A lock owned by the process, as fcntl's F_SETLK takes, would let it through.
    auto second = take_host_lock(milliseconds(100), dir);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().cause, held_text(dir));
  }
  // `first` is gone with its block, and the hold with it. The next call also shows that a folder
  // left by an earlier run passes the checks.
  EXPECT_FALSE(host_lock_held(dir));
  EXPECT_TRUE(take_host_lock(kNoWait, dir));
}

TEST(HostLock, AHandedLockIsBelievedOnlyWhenItIsTheHeldLockItself) {
  TempDir root;
  const fs::path dir = root / "kt-dahua-set";
  auto holder = take_host_lock(kNoWait, dir);
  ASSERT_TRUE(holder);
  Fd elsewhere(::open("/dev/null", O_RDONLY));
  // Opening the same path again gives an open file of its own, which does not hold the lock though
  // it is the same file on disk.
  Fd anew(::open((dir / "lock").c_str(), O_RDONLY));
  struct Case {
    const char* what;
    std::string value;
    bool taken;
  };
  // dup leaves close-on-exec clear on the copy, so the FD_CLOEXEC check below shows that taking
  // the lock sets it.
  const int shared = ::dup(holder->fd());  // the same open file, as a child has it
  // `holder` keeps the lock through every row, so a value that is not believed cannot end in a
  // lock taken the ordinary way. "3x" would pass for 3 with a parser that stops at the first
  // non-digit.
  const std::vector<Case> cases = {
      {"the holder's own open file", std::to_string(shared), true},
      {"another file", std::to_string(elsewhere.get()), false},
      {"the lock file opened anew", std::to_string(anew.get()), false},
      {"not a number", "3x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for each row, as the call below is expected to remove it.
    ASSERT_EQ(::setenv(kHostLockFdVariable, c.value.c_str(), 1), 0);
    auto lock = take_host_lock(kNoWait, dir);
    EXPECT_EQ(lock.has_value(), c.taken);
    // Nothing we would start believes it holds the lock through us.
    EXPECT_EQ(std::getenv(kHostLockFdVariable), nullptr);
    if (lock) {
      EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

TEST(HostLock, RefusesWhatAnotherAccountCouldHaveMadeOrCouldOpen) {
  struct Case {
    const char* what;
    char names;  // the path the fault is of: root, dir or lock
    void (*plant)(const fs::path& root, const fs::path& dir);
    // OWNER in it is replaced below by the name of the account that runs the test.
    std::string why;          // after it
    bool needs_root = false;  // gives a folder to nobody
  };
  const std::vector<Case> cases = {
      {"a folder everyone may write holds it", 'r',
       [](const fs::path& root, const fs::path&) { fs::permissions(root, fs::perms(01777)); },
       "it belongs to OWNER with mode 1777, so others could make the lock's folder and hold every"
       " run off"},
      {"its folder open to others", 'd',
       [](const fs::path&, const fs::path& dir) {
         fs::create_directory(dir);
         // The mode is set apart from the making, since create_directory's result depends on the
         // umask.
         fs::permissions(dir, fs::perms(0755));
       },
       "it belongs to OWNER with mode 0755, not root's alone (0700); remove it and start again"},
      {"its folder a link", 'd',
       [](const fs::path& root, const fs::path& dir) {
         fs::create_directory(root / "elsewhere");
         // The link leads to a real folder, so a check that followed it would not give this
         // message.
         fs::create_directory_symlink(root / "elsewhere", dir);
       },
       "it is not a folder"},
      {"the lock a link", 'l',
       [](const fs::path& root, const fs::path& dir) {
         fs::create_directory(dir);
         // The folder itself is in order here, so that only the lock file in it can be at fault.
         fs::permissions(dir, fs::perms(0700));
         write_file(root / "victim", "");
         fs::create_symlink(root / "victim", dir / "lock");
       },
       "it is a symbolic link, which is not followed"},
      {"the lock a FIFO", 'l',
       [](const fs::path&, const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700));
         // Nothing opens the FIFO's other end, so an open that waited for one would hang the test.
         ASSERT_EQ(::mkfifo((dir / "lock").c_str(), 0600), 0);
       },
       "it is not a regular file but a FIFO"},
      // Modes that would pass, on folders another account owns.
      {"a folder of another account's holds it", 'r',
       [](const fs::path& root, const fs::path&) {
         fs::permissions(root, fs::perms(0755));
         give_to_nobody(root);
       },
       "it belongs to nobody with mode 0755, so others could make the lock's folder and hold every"
       " run off",
       true},
      {"its folder another account's", 'd',
       [](const fs::path&, const fs::path& dir) {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700));
         give_to_nobody(dir);
       },
       "it belongs to nobody with mode 0700, not root's alone (0700); remove it and start again",
       true},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      skipped = true;
      continue;
    }
    TempDir root;
    const fs::path dir = root / "kt-dahua-set";
    c.plant(root.path(), dir);
    auto lock = take_host_lock(kNoWait, dir);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().held);
    std::string why = c.why;
    // Run as root, "belongs to OWNER with mode 1777" becomes "belongs to root with mode 1777"; 5
    // is the length of OWNER. The rows that name nobody hold no such word and stay as they are.
    if (auto at = why.find("OWNER"); at != std::string::npos) {
      why.replace(at, 5, account_name(::geteuid()));
    }
    const fs::path named = c.names == 'r' ? root.path() : c.names == 'd' ? dir : dir / "lock";
    EXPECT_EQ(lock.error().cause, named.string() + ": " + why);
  }
  // GTEST_SKIP returns at once, so it waits until the rows that need no root have been checked.
  if (skipped) GTEST_SKIP() << "the rows of folders another account owns need root to give them";
}

}  // namespace
}  // namespace kt
