#include "asterisk/file_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/file_sets.h"
#include "support/planted_names.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::is_root;
using testing::kAsteriskNames;
using testing::names_in;

// Putting a kept set back, and reading the installed one to keep it, claim
// the rules the install goes by: they run its very tables.
TEST(FileSet, PutBackAndReadingRefuseWhatMayHaveBeenPlantedAsTheInstallDoes) {
  const FileSet kept = testing::file_set("kept wizard", "kept base", "kept dialplan");
  for (const testing::Planted& c : testing::planted_cases()) {
    if (c.needs_root && !is_root()) continue;
    for (const bool putting_back : {true, false}) {
      SCOPED_TRACE(c.what + (putting_back ? ", put back" : ", read"));
      TempDir root;
      const fs::path etc = root / "asterisk";
      fs::create_directory(etc);
      TempDir safe = is_root() ? TempDir(fs::path("/run")) : TempDir();
      const fs::path victim = safe / "victim" / "precious";
      fs::create_directory(victim.parent_path());
      write_file(victim, "precious");
      const fs::path local_victim = root / "precious";
      write_file(local_victim, "precious");
      for (const std::string& name : kAsteriskNames) {
        if (name == c.name) continue;
        write_file(etc / name, "old " + name);
        ASSERT_EQ(::chmod((etc / name).c_str(), 0640), 0);
      }
      const testing::PlantedFolders folders{root.path(), etc};
      c.plant(folders, c.what == "a hard link" ? local_victim : victim);
      const std::string cause = testing::planted_cause(c.cause, victim, safe.path(), folders);
      const std::string path = (etc / c.name).string();
      if (putting_back) {
        auto done = put_back_set(etc, kept);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().description, "cannot put back " + path + ": " + cause);
      } else {
        auto read = read_installed_set(etc);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().description, "cannot read " + path + ": " + cause);
      }
      EXPECT_EQ(read_file(victim), "precious");
      EXPECT_EQ(read_file(local_victim), "precious");
      for (const std::string& name : kAsteriskNames) {
        if (name != c.name) {
          EXPECT_EQ(read_file(etc / name), "old " + name);
        }
      }
      EXPECT_EQ(names_in(etc), kAsteriskNames);  // no temporary file
    }
  }
}

TEST(FileSet, PutBackRefusesFilesForPasswordsThatOthersCanAccess) {
  const FileSet kept = testing::file_set("kept wizard", "kept base", "kept dialplan");
  for (const testing::Access& c : testing::access_cases()) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
    TempDir root;
    const fs::path etc = root / "asterisk";
    fs::create_directory(etc);
    const fs::path path = etc / c.name;
    write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto done = put_back_set(etc, kept);
    if (!c.refused) {
      EXPECT_TRUE(done) << done.error().description;
      EXPECT_EQ(read_file(path), "kept " + std::string(c.name == "extensions.conf" ? "dialplan"
                                                       : c.name == "pjsip.conf"    ? "base"
                                                                                   : "wizard"));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().description,
              "cannot put back " + path.string() + ": " + testing::access_cause(path, c.mode));
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(etc), std::vector<std::string>{c.name});
  }
}

// Asked to replace what stands at the names, the put-back clears exactly
// what it would refuse: a file for passwords that others can reach goes, one
// it may write over stays.
TEST(FileSet, ClearingPlantedNamesTakesAwayWhatThePutBackRefuses) {
  for (const testing::Access& c : testing::access_cases()) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
    TempDir root;
    const fs::path etc = root / "asterisk";
    fs::create_directory(etc);
    write_file(etc / c.name, "old");
    ASSERT_EQ(::chmod((etc / c.name).c_str(), c.mode), 0);
    auto cleared = clear_planted_names(etc);
    ASSERT_TRUE(cleared) << cleared.error().description;
    if (c.refused) {
      ASSERT_EQ(cleared->size(), 1u);
      EXPECT_EQ((*cleared)[0].name, c.name);
      EXPECT_EQ(names_in(etc), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(cleared->empty());
      EXPECT_EQ(read_file(etc / c.name), "old");
    }
  }
}

}  // namespace
}  // namespace kt
