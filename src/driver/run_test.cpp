// The whole run as a function of its environment: settings, folders and the
// restart command in a temporary folder, against the simulator. Runs as any
// user.

#include "driver/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/station_process.h"
#include "support/string_console.h"
#include "support/temp_dir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using testing::StationProcess;
using testing::StringConsole;
using testing::TempDir;

// In a raw string "\r\n" stays as typed, so these are JSON escapes that the reader of the JSON
// decodes. The two records give one room for each list: 12 goes to the first and 7#99 to the
// second, as 7.
const std::string kBuilding = R"({"records": ["record.Type=VTH\r\nrecord.VTLongNumber=12\r\n",)"
                              R"( "record.Type=VTH\r\nrecord.VTLongNumber=7#99\r\n"]})";

// Notes whether the restart had run when "Done!" was written.
class DoneWatch : public StringConsole {
 public:
  explicit DoneWatch(fs::path restarted) : restarted_(std::move(restarted)) {}
  tl::expected<void, std::string> write(std::string_view text) override {
    // The comparison needs the closing line to arrive as one whole write; split into pieces it
    // would leave the flag false.
    if (text == "Done!\n") done_after_restart = fs::exists(restarted_);
    return StringConsole::write(text);
  }
  bool done_after_restart = false;

 private:
  fs::path restarted_;
};

// A complete, separate host for one run. Members are initialised in the order they are declared,
// so `root` must stay ahead of the paths built from it, and `restarted` ahead of `out`, which
// takes its value.
struct Host {
  TempDir root;
  fs::path settings = root / "kta_config.json";
  fs::path etc = root / "asterisk";
  fs::path restarted = root / "restarted";
  RunEnvironment env;
  DoneWatch out{restarted};
  StringConsole err;

  explicit Host(const std::string& address) {
    fs::create_directory(root / "cwd");
    fs::create_directory(etc);
    testing::write_file(settings, R"({"kta_uid":"u","kta_pwd":"p","ip_intercom":")" + address +
                                      R"(","password_intercom":"admin-secret"})");
    fs::permissions(settings, fs::perms(0600));
    env.settings = settings;
    env.lock_dir = root / "lock";
    env.pbx = PbxPaths{root / "cwd" / "pjsip_wizard.conf", etc};
    // Stands in for the real restart: the marker file exists only if the command was run.
    env.restart = {"/bin/sh", "-c", "echo restarted > " + restarted.string()};
    // Shorter than the default of 30 seconds, so a station that hangs fails the test soon.
    env.client.timeout = std::chrono::milliseconds(3000);
  }
  int run() { return kt::run(env, out, err); }
};

const std::string kBanner = "Start Dahua config script Version:";
// Room 7 is listed without its "#99", since the list it stands in already tells the kind.
const std::string kLists = "Дилплан виртуальный:\n[12]\nДилплан реальный:\n[7]\n";

TEST(Run, ACompleteRunInstallsRestartsThenSaysDone) {
  StationProcess station(kBuilding);
  Host host(station.address());
  EXPECT_EQ(host.run(), kExitDone) << host.err.text();
  EXPECT_TRUE(host.out.text().starts_with(kBanner)) << host.out.text();
  EXPECT_TRUE(host.out.text().ends_with(kLists + "Done!\n")) << host.out.text();
  // The order cannot be read from the output text alone, so the watch looked for the marker at the
  // moment of writing.
  EXPECT_TRUE(host.out.done_after_restart);
  EXPECT_EQ(host.err.text(), "");
  for (const char* name : {"pjsip_wizard.conf", "pjsip.conf", "extensions.conf"}) {
    EXPECT_TRUE(fs::exists(host.etc / name)) << name;
  }
  // The wizard file is built at a local path first and must be gone once the run is complete.
  EXPECT_FALSE(fs::exists(host.env.pbx.local_wizard));
}

TEST(Run, AFailedWriteEndsWithOneAndNoRestart) {
  StationProcess station(kBuilding);
  Host host(station.address());
  // A directory under the name of a target file makes the installation fail for any user, root
  // included, where taking away write permission would not stop root.
  fs::create_directory(host.etc / "pjsip.conf");
  EXPECT_EQ(host.run(), kExitFailure);
  EXPECT_EQ(host.err.text(), "error: cannot install " + (host.etc / "pjsip.conf").string() +
                                 ": it is not a regular file but a directory\n");
  // The lists are the last output: they are printed before the installation, and no closing line
  // follows.
  EXPECT_TRUE(host.out.text().ends_with(kLists)) << host.out.text();
  EXPECT_FALSE(fs::exists(host.restarted));
}

TEST(Run, ARestartThatCannotStartEndsWithOneAndNoDone) {
  StationProcess station(kBuilding);
  Host host(station.address());
  // An absolute path to nothing fails at the start of the program, whatever PATH holds.
  host.env.restart = {(host.root / "no-such-command").string(), "restart"};
  EXPECT_EQ(host.run(), kExitFailure);
  EXPECT_EQ(host.err.text(), "error: cannot start " + (host.root / "no-such-command").string() +
                                 " restart: No such file or directory (os error 2, ENOENT)\n");
  EXPECT_TRUE(host.out.text().ends_with(kLists)) << host.out.text();
  // The installed files stay in place when the restart fails; nothing is rolled back.
  EXPECT_TRUE(fs::exists(host.etc / "pjsip_wizard.conf"));
}

TEST(Run, FatalStopsEndWithOneHundredAndOneBeforeAnyFile) {
  // One station for the cases that must ask it nothing.
  StationProcess station(kBuilding);
  {
    // Another run holds the host: nothing is read, asked or written.
    Host host(station.address());
    // Held until the end of this block, so the run below meets a lock that is taken.
    auto other = take_run_lock(host.env.lock_dir);
    ASSERT_TRUE(other);
    EXPECT_EQ(host.run(), kExitFatal);
    EXPECT_EQ(host.err.text(), "another run is in progress: " + host.env.lock_dir.string() +
                                   "/lock is held by kt-dahua-set, kt-dahua-set-guard or"
                                   " kt-dahua-set-preview at work on this host; start again once"
                                   " it has ended\n");
    // The lock is taken before the station is asked, so the simulator must have seen no request at
    // all.
    EXPECT_EQ(station.log_lines().size(), 0u);
    EXPECT_TRUE(fs::is_empty(host.etc));
  }
  {
    // With the settings file removed the address plays no part: the run has to stop before it
    // would connect.
    Host host(testing::closed_address());
    fs::remove(host.settings);
    EXPECT_EQ(host.run(), kExitFatal);
    EXPECT_TRUE(host.out.text().starts_with(kBanner));
    // The first line break is also the last character, so exactly one line was printed.
    EXPECT_EQ(host.out.text().find('\n'), host.out.text().size() - 1);  // the banner alone
    EXPECT_EQ(host.err.text(),
              "file kta_config.json not found: No such file or directory (os error 2, ENOENT)\n");
  }
  {
    // Valid settings but nobody listening: the first request fails, which is still ahead of any
    // file or restart.
    Host host(testing::closed_address());
    EXPECT_EQ(host.run(), kExitFatal);
    // Only the start is compared, because the rest holds the address and the HTTP client's own
    // wording.
    EXPECT_TRUE(host.err.text().starts_with(
        "failed to get the number of contact records: Сервер по адресу http://"))
        << host.err.text();
    EXPECT_TRUE(fs::is_empty(host.etc));
    EXPECT_FALSE(fs::exists(host.restarted));
  }
  {
    Host host(station.address());
    // Already the banner cannot be written, so the run ends before the lock, the settings and the
    // station. The reason still reaches the user, as `err` is a separate console.
    testing::BrokenConsole out;
    EXPECT_EQ(kt::run(host.env, out, host.err), kExitFatal);
    EXPECT_EQ(host.err.text(),
              "printing to standard output failed: Broken pipe (os error 32, EPIPE)\n");
    // The simulator is shared by the whole test, so this also confirms that no earlier block sent
    // it a request.
    EXPECT_EQ(station.log_lines().size(), 0u);
  }
}

}  // namespace
}  // namespace kt
