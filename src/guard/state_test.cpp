#include "guard/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file_sets.h"
#include "support/temp_dir.h"

namespace kt::guard {
namespace {

using testing::file_set;

namespace fs = std::filesystem;
using testing::TempDir;

TEST(StateFolder, KeepsSetsWholeAndReplacesThemAtOnce) {
  TempDir dir;
  auto state = StateFolder::open(dir / "state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(fs::status(dir / "state").permissions(), fs::perms(0700));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), std::nullopt);

  const FileSet first = file_set("wizard 1", "base 1", std::nullopt);
  ASSERT_TRUE(state->write_set(kKnownGoodSet, first));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), first);
  const FileSet second = file_set("wizard 2", "base 2", "dialplan 2");
  ASSERT_TRUE(state->write_set(kKnownGoodSet, second));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), second);
  ASSERT_TRUE(state->write_set(kBeforeSet, first));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), second);
  // No half-made set is left beside them.
  std::vector<std::string> sets;
  for (const auto& entry : fs::directory_iterator(dir / "state" / "sets"))
    sets.push_back(entry.path().filename());
  std::sort(sets.begin(), sets.end());
  EXPECT_EQ(sets, (std::vector<std::string>{"before", "known-good"}));
  EXPECT_EQ(fs::status(dir / "state" / "sets" / "known-good" / "pjsip.conf").permissions(),
            fs::perms(0600));
}

TEST(StateFolder, MarksARunAndLocksTheHost) {
  TempDir dir;
  auto state = StateFolder::open(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->read_mark().value(), std::nullopt);
  ASSERT_TRUE(state->write_mark(RunMark{"rollout\n42", 1760000000, "running", ""}));
  auto mark = state->read_mark().value();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->id, "rollout 42");
  EXPECT_EQ(mark->started, 1760000000);
  EXPECT_EQ(mark->stage, "running");
  ASSERT_TRUE(state->remove_mark());
  EXPECT_EQ(state->read_mark().value(), std::nullopt);
}

TEST(StateFolder, MarksAPutBackUntilItsFilesAreInPlace) {
  TempDir dir;
  auto state = StateFolder::open(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->read_put_back_mark().value(), std::nullopt);
  ASSERT_TRUE(state->write_put_back_mark(PutBackMark{"rollout\n7", 1760000000, "before"}));
  auto mark = state->read_put_back_mark().value();
  ASSERT_TRUE(mark);
  EXPECT_EQ((std::vector<std::string>{mark->id, std::to_string(mark->started), mark->from}),
            (std::vector<std::string>{"rollout 7", "1760000000", "before"}));
  // A run's mark is another.
  EXPECT_EQ(state->read_mark().value(), std::nullopt);
  ASSERT_TRUE(state->remove_put_back_mark());
  EXPECT_EQ(state->read_put_back_mark().value(), std::nullopt);
}

// The commands that only look make nothing, neither the folder nor
// anything in it: a host without one has had no run yet.
TEST(StateFolder, LooksIntoAMissingFolderWithoutMakingIt) {
  TempDir dir;
  auto missing = StateFolder::open(dir / "state", StateFolder::Missing::absent);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->read_mark().value(), std::nullopt);
  EXPECT_EQ(missing->read_put_back_mark().value(), std::nullopt);
  EXPECT_EQ(missing->read_set(kKnownGoodSet).value(), std::nullopt);
  EXPECT_EQ(missing->read_report().value(), std::nullopt);
  EXPECT_FALSE(missing->read_station().value());
  EXPECT_FALSE(missing->write_station(StationRecord{"R", 1}));
  EXPECT_FALSE(missing->run_dir());
  EXPECT_FALSE(fs::exists(dir / "state"));

  auto empty = StateFolder::open(dir / "state");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->read_set(kKnownGoodSet).value(), std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir / "state"));
  // One that is there is judged as ever.
  fs::permissions(dir / "state", fs::perms(0777));
  EXPECT_FALSE(StateFolder::open(dir / "state", StateFolder::Missing::absent));
}

TEST(StateFolder, RefusesAFolderOthersCanChange) {
  TempDir dir;
  fs::create_directory(dir / "state");
  fs::permissions(dir / "state", fs::perms(0777));
  auto state = StateFolder::open(dir / "state");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), (dir / "state").string() +
                               " is not root's alone (mode 0777, owner uid " +
                               std::to_string(::geteuid()) + "); make it root's with mode 0700");
}

}  // namespace
}  // namespace kt::guard
