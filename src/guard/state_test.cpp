/*
 * Checks StateFolder against real files in a temporary folder. Each test opens a state folder,
 * stores through it or lays files down by hand, then reads back through the same object. Reads
 * have three outcomes that the tests keep apart: an error, nothing there, and a value. Taking
 * value() from a read therefore also asserts that it gave no error. The remaining checks cover
 * what is on disk: modes, leftover names, and whether looking creates anything.
 */
#include "guard/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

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
  // Opening made the folder here, so this is the mode it gives to a new one.
  EXPECT_EQ(fs::status(dir / "state").permissions(), fs::perms(0700));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), std::nullopt);

  // This set lacks its third file and the next one has it, so the replacement must also add a
  // file, not only rewrite those there.
  const FileSet first = file_set("wizard 1", "base 1", std::nullopt);
  ASSERT_TRUE(state->write_set(kKnownGoodSet, first));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), first);
  // Each part differs from the first set, so a mixture of old and new files would compare unequal.
  const FileSet second = file_set("wizard 2", "base 2", "dialplan 2");
  ASSERT_TRUE(state->write_set(kKnownGoodSet, second));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), second);
  // The older contents go in under the other name; known-good must still read as the second set,
  // which shows that the names do not share files.
  ASSERT_TRUE(state->write_set(kBeforeSet, first));
  EXPECT_EQ(state->read_set(kKnownGoodSet).value(), second);
  // No half-made set is left beside them.
  std::vector<std::string> sets;
  for (const auto& entry : fs::directory_iterator(dir / "state" / "sets"))
    sets.push_back(entry.path().filename());
  // A directory iterator gives its entries in no set order, so they are sorted before comparing.
  std::sort(sets.begin(), sets.end());
  EXPECT_EQ(sets, (std::vector<std::string>{"before", "known-good"}));
  EXPECT_EQ(fs::status(dir / "state" / "sets" / "known-good" / "pjsip.conf").permissions(),
            fs::perms(0600));
}

// Every mark and record: written and read back as it was, whatever the
// rollout's id holds, with times past 32 bits; each one a file of its own.
TEST(StateFolder, KeepsEachRecordAsItWasWritten) {
  TempDir dir;
  auto state = StateFolder::open(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->read_mark().value(), std::nullopt);
  EXPECT_EQ(state->read_put_back_mark().value(), std::nullopt);
  EXPECT_EQ(state->read_sync().value(), std::nullopt);
  // The line feed would end the value early in a key=value line, and the quotes need escaping in
  // JSON.
  const std::string id = "rollout\n42 \"é\"";
  // Cut to 32 bits this would come back as 705032704, since 5000000000 less 4294967296 is that.
  constexpr int64_t kLate = 5'000'000'000;  // the year 2128
  ASSERT_TRUE(state->write_mark(RunMark{id, kLate, "ended", "failed; put back, working"}));
  // Each record gets a time of its own, one second apart, so that one read from another's place
  // would show.
  ASSERT_TRUE(state->write_put_back_mark(PutBackMark{id, kLate + 1, "before"}));
  ASSERT_TRUE(state->write_station(StationRecord{"Login to \"VTO\"\n1", kLate + 2}));
  ASSERT_TRUE(state->write_sync(SyncRecord{kLate + 3, false, "look", "kt-dahua-set failed (101)"}));
  const auto mark = state->read_mark().value();
  ASSERT_TRUE(mark);
  EXPECT_EQ(
      (std::tuple(mark->id, mark->started, mark->stage, mark->outcome)),
      (std::tuple(id, kLate, std::string("ended"), std::string("failed; put back, working"))));
  const auto put_back = state->read_put_back_mark().value();
  ASSERT_TRUE(put_back);
  EXPECT_EQ((std::tuple(put_back->id, put_back->started, put_back->from)),
            (std::tuple(id, kLate + 1, std::string("before"))));
  const auto station = state->read_station().value();
  ASSERT_TRUE(station);
  EXPECT_EQ((std::pair(station->realm, station->recorded)),
            (std::pair(std::string("Login to \"VTO\"\n1"), kLate + 2)));
  const auto sync = state->read_sync().value();
  ASSERT_TRUE(sync);
  EXPECT_EQ((std::tuple(sync->looked, sync->passed, sync->by, sync->cause)),
            (std::tuple(kLate + 3, false, std::string("look"),
                        std::string("kt-dahua-set failed (101)"))));
  ASSERT_TRUE(state->remove_mark());
  EXPECT_EQ(state->read_mark().value(), std::nullopt);
  // The run's mark is gone by now, and the put-back mark must have outlived it.
  EXPECT_TRUE(state->read_put_back_mark().value());
  ASSERT_TRUE(state->remove_put_back_mark());
  EXPECT_EQ(state->read_put_back_mark().value(), std::nullopt);
}

// A host upgraded from a release that wrote key=value lines keeps its
// marks and its station's record; a record that is not whole is no record.
TEST(StateFolder, ReadsTheRecordsOfTheReleaseBeforeAndRefusesDamagedOnes) {
  TempDir dir;
  auto state = StateFolder::open(dir.path());
  ASSERT_TRUE(state);
  // Written past StateFolder on purpose, as its own writers are not what is tested here.
  testing::write_file(dir / "run.mark",
                      "id=rollout-1\nstarted=1760000000\nstage=ended\noutcome=done\n");
  testing::write_file(dir / "put-back.mark", "id=rollout-2\nstarted=1760000001\nfrom=known-good\n");
  testing::write_file(dir / "station", "realm=Login to VTO1\nrecorded=1760000002\n");
  const auto mark = state->read_mark().value();
  ASSERT_TRUE(mark);
  EXPECT_EQ((std::tuple(mark->id, mark->started, mark->stage, mark->outcome)),
            (std::tuple(std::string("rollout-1"), int64_t{1760000000}, std::string("ended"),
                        std::string("done"))));
  const auto put_back = state->read_put_back_mark().value();
  ASSERT_TRUE(put_back);
  EXPECT_EQ((std::tuple(put_back->id, put_back->started, put_back->from)),
            (std::tuple(std::string("rollout-2"), int64_t{1760000001}, std::string("known-good"))));
  const auto station = state->read_station().value();
  ASSERT_TRUE(station);
  EXPECT_EQ((std::pair(station->realm, station->recorded)),
            (std::pair(std::string("Login to VTO1"), int64_t{1760000002})));

  // 99999999999999999999 has twenty digits, while the largest signed 64-bit number,
  // 9223372036854775807, has nineteen.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"cut short", R"({"realm": "Login to VTO1", "recor)"},
      {"not an object", R"(["realm"])"},
      {"bytes after it", R"({"realm": "R", "recorded": 1} {})"},
      {"a time past 63 bits", R"({"realm": "R", "recorded": 99999999999999999999})"},
      {"a key=value record with no realm", "recorded=1\n"},
  };
  for (const auto& [what, text] : damaged) {
    SCOPED_TRACE(what);
    testing::write_file(dir / "station", text);
    // The result itself is tested, without value(): a damaged record must be an error, where a
    // missing one would be a good result holding nothing.
    EXPECT_FALSE(state->read_station());
  }
}

// The commands that only look make nothing, neither the folder nor
// anything in it: a host without one has had no run yet.
TEST(StateFolder, LooksIntoAMissingFolderWithoutMakingIt) {
  TempDir dir;
  // With Missing::absent the open succeeds although there is no folder, and the reads below find
  // nothing instead of failing.
  auto missing = StateFolder::open(dir / "state", StateFolder::Missing::absent);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->read_mark().value(), std::nullopt);
  EXPECT_EQ(missing->read_put_back_mark().value(), std::nullopt);
  EXPECT_EQ(missing->read_set(kKnownGoodSet).value(), std::nullopt);
  EXPECT_EQ(missing->read_report().value(), std::nullopt);
  EXPECT_FALSE(missing->read_station().value());
  // Storing needs a folder, so on an absent one it fails and does not make it.
  EXPECT_FALSE(missing->write_station(StationRecord{"R", 1}));
  EXPECT_FALSE(missing->run_dir());
  // Checked after all the calls above, so it covers the refused write and run_dir too.
  EXPECT_FALSE(fs::exists(dir / "state"));

  // The default open does make the folder, but reading a set from it must leave it empty.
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
  // Set apart from the creation, because the umask would take bits away from the mode asked for
  // there.
  fs::permissions(dir / "state", fs::perms(0777));
  auto state = StateFolder::open(dir / "state");
  ASSERT_FALSE(state);
  // The owner is the account that runs the test, so the expected text is built from its uid.
  EXPECT_EQ(state.error(), (dir / "state").string() +
                               " is not root's alone (mode 0777, owner uid " +
                               std::to_string(::geteuid()) + "); make it root's with mode 0700");
}

}  // namespace
}  // namespace kt::guard
