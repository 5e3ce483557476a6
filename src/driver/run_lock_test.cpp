/*
 * Exercises take_run_lock on paths in a temporary folder, first against a lock that is already
 * held, then against names that were prepared beforehand. Both tests compare the full wording of
 * the stop, as it tells an admin what to do next.
 */
#include "driver/run_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RunLock, OneRunAtATime) {
  TempDir dir;
  const fs::path path = dir / "kt-dahua-set.lock";
  {
    auto first = take_run_lock(path);
    ASSERT_TRUE(first) << first.error().cause;
    // `first` is still in scope, so this attempt must fail even though it comes from the same
    // process.
    auto second = take_run_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another run is in progress");
    EXPECT_EQ(second.error().cause,
              path.string() +
                  " is held by a run of kt-dahua-set that has not ended; start again once it has");
  }
  // Let go with the run; the file stays for the next one.
  EXPECT_TRUE(take_run_lock(path));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

TEST(RunLock, TakesNoNameSomeoneElseCouldHoldOrPointElsewhere) {
  TempDir dir;
  const fs::path path = dir / "kt-dahua-set.lock";
  write_file(dir / "victim", "precious");
  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas capture nothing; each gets the lock
    // path and the victim file as arguments.
    void (*plant)(const fs::path& path, const fs::path& victim);
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); },
       "it is a symbolic link, which is not followed"},
      {"a file others may open",
       [](const fs::path& p, const fs::path&) {
         write_file(p, "");
         fs::permissions(p, fs::perms(0644));
       },
       "it belongs to OWNER with mode 0644, so others could hold every run off; remove it and"
       " start again"},
      {"a FIFO",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file but a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case planted. For a symbolic link this removes the link and not the
    // victim, and on the first pass there is nothing to remove, which is no error.
    fs::remove(path);
    // A failed ASSERT inside a lambda leaves only that lambda, so the loop would go on to the
    // checks below.
    c.plant(path, dir / "victim");
    auto lock = take_run_lock(path);
    ASSERT_FALSE(lock);
    std::string why = c.why;
    // The message names the file's owner, which depends on who runs the tests. The placeholder is
    // replaced by the account name, or by "uid N" when the account has no passwd entry.
    if (auto at = why.find("OWNER"); at != std::string::npos) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      const struct passwd* pw = ::getpwuid(st.st_uid);
      why.replace(at, 5, pw != nullptr ? pw->pw_name : "uid " + std::to_string(st.st_uid));
    }
    EXPECT_EQ(lock.error().message, "cannot take the run lock");
    EXPECT_EQ(lock.error().cause, path.string() + ": " + why);
    // Shows that a refused lock did not write through the link into the file behind it.
    EXPECT_EQ(read_file(dir / "victim"), "precious");
  }
}

}  // namespace
}  // namespace kt
