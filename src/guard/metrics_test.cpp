/*
 * Runs the look and the writing against real files in temporary folders, with a fake host in
 * Asterisk's place. Building sets up a host that works; each test then spoils or removes one part
 * and checks the text, the JSON report or what is left on disk. The first test compares whole
 * texts with kept data files, which is why the times are fixed constants. The others cover what a
 * run must leave alone, how the file is replaced, the refusal of a linked folder and the option's
 * parsing.
 */
#include "guard/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "asterisk/file_set.h"
#include "guard/state.h"
#include "support/fake_asterisk.h"
#include "support/report_files.h"
#include "support/temp_dir.h"

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using testing::FakeAsterisk;
using testing::read_file;
using testing::TempDir;

// Fixed, since these seconds appear in the kept texts: the run ended 10,000 seconds before the
// look, and the known-good set is 100,000 seconds old.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kRunEnded = 1'799'990'000;
constexpr int64_t kKnownGood = 1'799'900'000;

// Sets access and modification time alike, to the whole second, and on a link itself rather than
// its target. A failed ASSERT leaves only this helper, not the test that called it.
void set_mtime(const fs::path& path, int64_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A PBX host whose building works: two virtual apartments and a real one,
// a passed run whose mark awaits its acknowledgement, a known-good set and
// the station's record.
struct Building {
  // Declared first and so destroyed last, after the members that work on files inside it.
  TempDir root;
  Options options;
  FakeAsterisk host;
  // The one list behind both the wizard file and the fake's answers, so the two agree until a test
  // parts them.
  std::vector<std::string> rooms = {"kv_12", "kv_15", "kv_7#99"};

  Building() {
    const fs::path etc = root / "asterisk";
    fs::create_directory(etc);
    // The trunk's section comes first. It has no kv_ name and is not counted among the apartments.
    std::string wizard = "[kta_dahua_uid]\ntype = wizard\n";
    for (const std::string& room : rooms) wizard += "\n[" + room + "](kv-template)\n";
    testing::write_file(etc / "pjsip_wizard.conf", wizard);
    testing::write_file(etc / "pjsip.conf", "base");
    testing::write_file(etc / "extensions.conf", "dialplan");
    options.asterisk_dir = etc;
    options.state = root / "state";
    options.lock_dir = root / "lock";
    host.working(rooms);
    // Opened without Missing::absent, unlike in the look, so the folder comes into being here.
    auto state = StateFolder::open(options.state);
    // The checks in this constructor are EXPECT because ASSERT returns from its function, which a
    // constructor does not allow. Testing state first keeps a failed open from being dereferenced.
    EXPECT_TRUE(state && state->write_report(R"({"command": "run", "passed": true})"));
    EXPECT_TRUE(state && state->write_mark(RunMark{"rollout-1", kRunEnded - 60, "ended", "done"}));
    // Read after the three files are written, so the known-good set holds the same three
    // apartments as the installed one.
    auto installed = read_installed_set(etc);
    EXPECT_TRUE(installed && state && state->write_set(kKnownGoodSet, *installed));
    EXPECT_TRUE(state && state->write_station(StationRecord{"DH_1", kKnownGood}));
    // Comes after all the writes, which would move these times again. The look takes the run's end
    // from the report's time and the set's age from its folder's time.
    set_mtime(options.state / "last-run.json", kRunEnded);
    set_mtime(options.state / "sets" / "known-good", kKnownGood);
  }
  // Takes a new look on each call, so it shows whatever a test has changed since.
  std::string text() { return exposition(look_at_health(host, options, kNow)); }
};

// Each building's whole text is kept under tests/data/metrics, which
// promtool and the alert rules' tests read too; `samples` are the lines
// that make the building what it is.
TEST(Metrics, TheTextOfEachBuildingIsPinned) {
  // file names the kept text, make turns a working building into the case's own, and samples are
  // whole lines expected in the result.
  struct Case {
    const char* file;
    std::function<void(Building&)> make;
    std::vector<std::string> samples;
  };
  // Hands the opened folder to a case that writes records of its own. The cases capture it by
  // reference, which holds because it lives as long as their list.
  auto state_of = [](Building& b) {
    auto state = StateFolder::open(b.options.state);
    EXPECT_TRUE(state);
    return std::move(*state);
  };
  const std::vector<Case> cases = {
      {"working",
       [](Building&) {},
       {"kt_dahua_set_working 1", R"(kt_dahua_set_known_good_apartments{kind="virtual"} 2)",
        // A host synced under a release that kept no sync's verdict has its last run's.
        "kt_dahua_set_last_sync_timestamp_seconds 1799990000", "kt_dahua_set_last_sync_passed 1"}},
      {"trunk-rejected",
       [](Building& b) { b.host.registrations["kta_dahua_uid"] = "Rejected"; },
       {"kt_dahua_set_trunk_registered 0", R"(kt_dahua_set_trunk_state{state="Rejected"} 1)",
        "kt_dahua_set_working 0"}},
      {"asterisk-down",
       [](Building& b) { b.host.active = false; },
       {"kt_dahua_set_asterisk_active 0", "kt_dahua_set_asterisk_answers 0",
        R"(kt_dahua_set_apartments_registered{kind="virtual"} 0)", "kt_dahua_set_working 0"}},
      {"asterisk-not-answering",
       [](Building& b) {
         // The service stays active while its console does not answer, so the two gauges must
         // differ here; with asterisk-down both are 0.
         b.host.registrations.erase("kta_dahua_uid");
         b.host.booted = false;
       },
       {"kt_dahua_set_asterisk_active 1", "kt_dahua_set_asterisk_answers 0",
        "kt_dahua_set_trunk_registered 0", "kt_dahua_set_working 0"}},
      {"apartment-lost",
       [](Building& b) {
         // Two apartments fail in two ways, each with its own gauge: the only real one loses its
         // registration, taking that count from 1 to 0, and a virtual one loses its endpoint.
         b.host.registrations["kv_7#99"] = "Unregistered";
         b.host.endpoints.erase("kv_15");
       },
       {R"(kt_dahua_set_apartments_registered{kind="real"} 0)",
        "kt_dahua_set_apartments_without_endpoint 1", "kt_dahua_set_working 0"}},
      // With no section read, "every apartment registered" holds of none.
      {"wizard-removed",
       [](Building& b) { fs::remove(b.options.asterisk_dir / "pjsip_wizard.conf"); },
       {R"(kt_dahua_set_apartments{kind="virtual"} 0)",
        R"(kt_dahua_set_known_good_apartments{kind="virtual"} 2)",
        "kt_dahua_set_wizard_file_readable 1", "kt_dahua_set_working 0"}},
      {"wizard-emptied",
       [](Building& b) { testing::write_file(b.options.asterisk_dir / "pjsip_wizard.conf", ""); },
       {R"(kt_dahua_set_apartments{kind="real"} 0)",
        R"(kt_dahua_set_known_good_apartments{kind="real"} 1)", "kt_dahua_set_working 0"}},
      {"wizard-a-fifo",
       [](Building& b) {
         // Something is still at the name but it is no regular file, so it counts as unreadable.
         // The removed file above is different: it stays "readable" with no apartments, and the
         // known-good set is what denies "working".
         fs::remove(b.options.asterisk_dir / "pjsip_wizard.conf");
         ASSERT_EQ(::mkfifo((b.options.asterisk_dir / "pjsip_wizard.conf").c_str(), 0644), 0);
       },
       {"kt_dahua_set_wizard_file_readable 0", R"(kt_dahua_set_apartments{kind="virtual"} 0)",
        "kt_dahua_set_working 0"}},
      // Another account's 200 sections, more than a building of 3 grows by.
      {"sections-appended",
       [](Building& b) {
         const fs::path wizard = b.options.asterisk_dir / "pjsip_wizard.conf";
         std::string text = read_file(wizard);
         // Adds kv_1000 to kv_1199. With the first three that makes 203 sections, and 97 beyond
         // the bound leaves 106 that are checked.
         for (int n = 0; n < 200; ++n)
           text += "\n[kv_" + std::to_string(1000 + n) + "](kv-template)\n";
         testing::write_file(wizard, text);
       },
       {"kt_dahua_set_apartment_sections_beyond 97", "kt_dahua_set_working 0"}},
      {"run-and-put-back-cut-short",
       [&state_of](Building& b) {
         auto state = state_of(b);
         // The nested "passed" is true and comes last, so a reader that took any key of that name
         // would report a pass.
         ASSERT_TRUE(state.write_report(R"({"passed": false, "look": {"passed": true}})"));
         // Writing the report gave it the present time, which would differ in each run of the test
         // and from the kept text.
         set_mtime(b.options.state / "last-run.json", kRunEnded);
         // Replaces the "ended" mark from Building; the stage "running" is what makes the run
         // unfinished.
         ASSERT_TRUE(state.write_mark(RunMark{"rollout-2", kRunEnded + 10, "running", ""}));
         ASSERT_TRUE(state.write_put_back_mark(PutBackMark{"rollout-2", kRunEnded, "known-good"}));
       },
       {"kt_dahua_set_last_run_passed 0", "kt_dahua_set_last_sync_passed 0",
        "kt_dahua_set_run_unfinished 1", "kt_dahua_set_put_back_unfinished 1"}},
      // The sync's verdict, not the run's: a failed preview, then a mend.
      {"sync-failed",
       [&state_of](Building& b) {
         // 30 seconds before kNow is 1799999970, the time the sample expects. The run's passing
         // report stays in place, so the two verdicts can be told apart.
         ASSERT_TRUE(state_of(b).write_sync(
             SyncRecord{kNow - 30, false, "look", "kt-dahua-set failed (101)"}));
       },
       {"kt_dahua_set_last_sync_timestamp_seconds 1799999970", "kt_dahua_set_last_sync_passed 0",
        "kt_dahua_set_last_run_passed 1"}},
      {"sync-passed-after-a-failed-run",
       [&state_of](Building& b) {
         // The other way round: the run failed and the later sync passed, and neither verdict may
         // colour the other.
         auto state = state_of(b);
         ASSERT_TRUE(state.write_report(R"({"command": "run", "passed": false})"));
         set_mtime(b.options.state / "last-run.json", kRunEnded);
         ASSERT_TRUE(state.write_sync(SyncRecord{kNow - 30, true, "look", ""}));
       },
       {"kt_dahua_set_last_run_passed 0", "kt_dahua_set_last_sync_passed 1"}},
      {"fresh-host",
       [](Building& b) { fs::remove_all(b.options.state); },
       {"kt_dahua_set_last_run_end_timestamp_seconds 0",
        "kt_dahua_set_last_sync_timestamp_seconds 0",
        R"(kt_dahua_set_known_good_apartments{kind="virtual"} 0)",
        "kt_dahua_set_station_recorded 0", "kt_dahua_set_working 1"}},
      {"state-open-to-others",
       [](Building& b) { fs::permissions(b.options.state, fs::perms(0777)); },
       {"kt_dahua_set_state_readable 0", "kt_dahua_set_last_run_passed 0",
        "kt_dahua_set_known_good_timestamp_seconds 0"}},
      {"no-asterisk-files",
       [](Building& b) { fs::remove_all(b.options.asterisk_dir); },
       {"kt_dahua_set_wizard_file_readable 0", R"(kt_dahua_set_apartments{kind="real"} 0)",
        "kt_dahua_set_working 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Made anew for each case, so no change carries over to the next.
    Building b;
    c.make(b);
    const std::string text = b.text();
    testing::expect_data_file(std::string("metrics/") + c.file + ".prom", text,
                              "lint.metrics and the alert rules' tests read it");
    // The newlines on both sides make the match a whole line: a value of 1 cannot be found in 10.
    // The text opens with a HELP line, so a sample has a newline before it even in the first
    // metric.
    for (const std::string& sample : c.samples)
      EXPECT_NE(text.find("\n" + sample + "\n"), std::string::npos) << sample;
  }
}

// Starts with neither state nor lock folder, so that creating either would show. The fake's
// counters do the same for restarts, tool runs and previews.
TEST(Metrics, ALookChangesNothingAndTakesNoLock) {
  Building b;
  fs::remove_all(b.options.state);
  TempDir textfiles;
  Report report = metrics(b.host, b.options, textfiles.path(), kNow);
  EXPECT_TRUE(report.ok) << report.json;
  EXPECT_FALSE(fs::exists(b.options.state));
  EXPECT_FALSE(fs::exists(b.options.lock_dir));
  EXPECT_EQ(b.host.restarts, 0);
  EXPECT_EQ(b.host.tool_runs, 0);
  EXPECT_EQ(b.host.previews, 0);
}

// Uses lstat, so a link would be judged by its own mode, and keeps the permission bits with
// set-user-ID, set-group-ID and sticky.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A set, so the order in which the directory lists its entries does not matter.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(Metrics, TheFileIsReplacedWholeWithMode0644) {
  Building b;
  TempDir textfiles;
  const fs::path file = textfiles / kMetricsFile;
  testing::write_file(file, "old\n");
  // Unlike the wanted 0644, so a mode carried over from the old file would be noticed.
  fs::permissions(file, fs::perms(0600));
  // A reader holding the old file keeps it whole.
  fs::create_hard_link(file, textfiles / "held");
  // This mask would cut a new file's 0644 down to 0600, so the mode has to be set apart from the
  // file's creation. It belongs to the whole process and is put back before anything is checked.
  const mode_t umask_was = ::umask(077);
  Report report = metrics(b.host, b.options, textfiles.path(), kNow);
  ::umask(umask_was);
  EXPECT_TRUE(report.ok) << report.json;
  EXPECT_EQ(report.json, R"({"command": "metrics", "file": ")" + file.string() +
                             R"(", "written": true, "working": true})");
  // A second look at the same kNow gives the same text, as nothing has changed in between.
  EXPECT_EQ(read_file(file), exposition(look_at_health(b.host, b.options, kNow)));
  EXPECT_EQ(mode_of(file), 0644u);
  // The second hard link still leads to the old file; writing in place would have changed its
  // content as well.
  EXPECT_EQ(read_file(textfiles / "held"), "old\n");
  // Also shows that no temporary file is left beside the new one.
  EXPECT_EQ(names_in(textfiles.path()), (std::set<std::string>{kMetricsFile, "held"}));

  // A link at the file's name is replaced, not written through.
  fs::remove(file);
  testing::write_file(textfiles / "target", "theirs");
  fs::create_symlink(textfiles / "target", file);
  EXPECT_TRUE(metrics(b.host, b.options, textfiles.path(), kNow).ok);
  EXPECT_EQ(read_file(textfiles / "target"), "theirs");
  // symlink_status does not follow links, so a link still at the name would fail here even with a
  // regular file behind it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

TEST(Metrics, ALinkPlantedInPlaceOfTheTextfileFolderIsNotFollowed) {
  Building b;
  TempDir root;
  // As Debian lays it out: /var/lib/prometheus is the prometheus account's,
  // which can rename node-exporter and put a link in its place.
  const fs::path parent = root / "prometheus";
  const fs::path dir = parent / "node-exporter";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(dir);
  fs::create_directory(elsewhere);
  // Only root may give folders to another account. Run by anyone else, the test keeps its own
  // ownership and the link must still be refused.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
  }
  // A first run into the real folder succeeds, so the later refusal can be laid to the link alone.
  ASSERT_TRUE(metrics(b.host, b.options, dir, kNow).ok);
  fs::rename(dir, parent / "moved");
  fs::create_directory_symlink(elsewhere, dir);
  if (::geteuid() == 0) {
    // lchown changes the owner of the link itself, not that of the folder it points to.
    ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
  }

  Report report = metrics(b.host, b.options, dir, kNow);
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.json.find(R"("written": false, "error": ")" + dir.string() +
                             " is a symbolic link, which is not followed\""),
            std::string::npos)
      << report.json;
  // The error alone would not prove that nothing was written through the link before it was
  // refused.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Metrics, TheTextfileFolderOptionIsTakenOutOfTheArguments) {
  // left is what the argument list should hold afterwards; it is compared only where a folder is
  // returned.
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> dir;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{}, fs::path(kTextfileDir), {}},
      {{"--state", "/s", "--textfile-dir", "/t", "--id", "x"},
       "/t",
       {"--state", "/s", "--id", "x"}},
      {{"--textfile-dir", "/a", "--textfile-dir", "/b"}, "/b", {}},
      {{"--state", "/s", "--textfile-dir"}, std::nullopt, {"--state", "/s", "--textfile-dir"}},
      {{"--textfile-dir", ""}, std::nullopt, {"--textfile-dir", ""}},
  };
  for (const Case& c : cases) {
    // A copy, because the function removes elements from the list it is given and the cases are
    // const.
    std::vector<std::string> args = c.args;
    EXPECT_EQ(take_textfile_dir(args), c.dir);
    // Without a folder only the missing result is checked, not what became of the list.
    if (c.dir) {
      EXPECT_EQ(args, c.left);
    }
  }
}

}  // namespace
}  // namespace kt::guard
