#include "guard/guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "asterisk/wizard.h"
#include "base/fd.h"
#include "guard/command.h"
#include "support/fake_asterisk.h"
#include "support/json_tree.h"
#include "support/report_files.h"
#include "support/temp_dir.h"

namespace {

// Whether fsync skips the disk: while a Building of these tests stands.
std::atomic<int> buildings_standing{0};

}  // namespace

// fsync of this test binary, in place of the C library's. The guard's tests
// write the state folder and the Asterisk files dozens of times each, and
// waiting for the disk took most of their time; that every write is flushed
// is for the writers' own tests to hold (whole_file_test, state_test,
// file_set_test, install_test, metrics_test) and the end-to-end suites,
// whose binaries have the C library's fsync.
extern "C" int fsync(int fd) {
  if (buildings_standing.load() > 0) return 0;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kt::guard {
namespace {

namespace fs = std::filesystem;
using testing::FakeAsterisk;
using testing::Json;
using testing::read_file;
using testing::strings;
using testing::TempDir;

std::string wizard_for(const std::vector<std::string>& sections) {
  std::string text = "[kta_dahua_uid]\ntype = wizard\n";
  for (const std::string& s : sections) text += "\n[" + s + "](kv-template)\n";
  return text;
}

std::string printed(const std::string& realm, const std::string& virtual_list) {
  return "Start Dahua config script Version:0.1.2\nWWW-Authenticate: Digest realm=\"" + realm +
         "\", nonce=\"n\", qop=\"auth\"\nДилплан виртуальный:\n" + virtual_list +
         "\nДилплан реальный:\n[]\nDone!\n";
}

// A PBX host: its Asterisk folder, the guard's folder, and an Asterisk the
// test plays, working on the files it starts with.
struct Building {
  TempDir root;
  fs::path etc = root / "asterisk";
  Options options;
  FakeAsterisk host;

  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;
  ~Building() { --buildings_standing; }
  Building() {
    ++buildings_standing;
    fs::create_directory(etc);
    put("pjsip_wizard.conf", wizard_for({"kv_12"}));
    put("pjsip.conf", "old base");
    put("extensions.conf", "old dialplan");
    options.state = root / "state";
    options.lock_dir = root / "lock";
    options.asterisk_dir = etc;
    options.id = "rollout-1";
    host.working({"kv_12"});
  }
  void put(const std::string& name, const std::string& bytes) const {
    testing::write_file(etc / name, bytes);
    fs::permissions(etc / name, fs::perms(0640));
  }
  // The tool's run: it writes these files and prints these lists.
  void tool_writes(const std::vector<std::string>& sections, const std::string& realm = "DH_1",
                   const std::function<void(FakeAsterisk&)>& then = {}) {
    host.on_tool = [this, sections, realm, then](int) {
      put("pjsip_wizard.conf", wizard_for(sections));
      put("pjsip.conf", "new base");
      put("extensions.conf", "new dialplan");
      host.working(sections);
      if (then) then(host);
      std::string list = "[";
      for (const std::string& s : sections) list += (list.size() > 1 ? ", " : "") + s.substr(3);
      return ToolOutcome{0, printed(realm, list + "]"), "", ""};
    };
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"pjsip_wizard.conf", "pjsip.conf", "extensions.conf"})
      out[name] = read_file(etc / name);
    return out;
  }
};

unsigned stat_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

Json parsed(const Report& report) { return Json::parse(report.json); }

// Integers as a JSON array, for the apartment lists.
Json numbers(std::initializer_list<int> values) {
  Json::Array items;
  for (const int v : values) items.emplace_back(v);
  return Json(std::move(items));
}

TEST(GuardRun, AWorkingRunBecomesKnownGoodAndAFailingOneGetsItBack) {
  Building b;
  b.tool_writes({"kv_12", "kv_15"});
  const Json first = parsed(run(b.host, b.options));
  EXPECT_EQ(first["passed"], Json(true));
  EXPECT_EQ(first["known_good_record"], Json("updated"));
  EXPECT_EQ(first["tool"]["virtual"], numbers({12, 15}));
  EXPECT_EQ(first["tool"]["realm"], Json("DH_1"));
  const auto good = b.files();

  // The cloud refuses the next run's account; its files must go again.
  b.tool_writes({"kv_12", "kv_15", "kv_16"}, "DH_1",
                [](FakeAsterisk& h) { h.registrations["kta_dahua_uid"] = "Rejected"; });
  b.host.on_restart = [](FakeAsterisk& h) {
    h.working({"kv_12", "kv_15"});
    return 0;
  };
  const Json second = parsed(run(b.host, b.options));
  EXPECT_EQ(second["passed"], Json(false));
  EXPECT_EQ(second["look"]["faults"], strings({"the trunk to the cloud is Rejected"}));
  EXPECT_EQ(second["put_back"]["from"], Json("known-good"));
  EXPECT_EQ(second["put_back"]["done"], Json(true));
  EXPECT_EQ(b.files(), good);
  EXPECT_EQ(b.host.restarts, 1);
  EXPECT_EQ(stat_mode(b.etc / "pjsip.conf"), 0640u);
}

TEST(GuardRun, AFailedRunThatChangedNothingIsOnlyReported) {
  Building b;
  const auto before = b.files();
  b.host.on_tool = [](int) {
    return ToolOutcome{101, "Start Dahua config script Version:0.1.2\n",
                       "failed to get contact record 2: the door station answered 500\n", ""};
  };
  const Json report = parsed(run(b.host, b.options));
  EXPECT_EQ(report["changed"], Json(false));
  EXPECT_EQ(report["tool"]["status"], Json(101));
  EXPECT_EQ(report["tool"]["stderr"],
            Json("failed to get contact record 2: the door station answered 500\n"));
  EXPECT_FALSE(report.mentions("put_back")) << report.text();
  EXPECT_EQ(b.host.restarts, 0);
  EXPECT_EQ(b.files(), before);
}

// Nothing changed, but Asterisk is down after the run: the files it had are
// put back and it is started on them, rather than left down. The mark tells
// whether that brought the building back.
TEST(GuardRun, AFailedRunThatChangedNothingButLeftAsteriskDownPutsBack) {
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "it comes back" : "it stays down");
    Building b;
    const auto before = b.files();
    b.host.on_tool = [](int) {
      return ToolOutcome{101, "Start Dahua config script Version:0.1.2\n", "restart failed\n", ""};
    };
    b.host.active = false;
    b.host.on_restart = [comes_back](FakeAsterisk& h) {
      h.active = comes_back;
      if (comes_back) h.working({"kv_12"});
      return comes_back ? 0 : 1;
    };
    const Json report = parsed(run(b.host, b.options));
    EXPECT_EQ(report["changed"], Json(false));
    EXPECT_EQ(report["put_back"]["from"], Json("before"));
    EXPECT_EQ(report["put_back"]["done"], Json(true));
    EXPECT_EQ(b.host.restarts, 1);
    EXPECT_EQ(b.files(), before);
    EXPECT_EQ(parsed(status(b.host, b.options))["unfinished"]["outcome"],
              Json(comes_back ? "failed; put back, working" : "failed; put back, not working"));
  }
}

TEST(GuardRun, WhatTheInventoryKnowsOfTheBuildingDecides) {
  Building b;
  const auto before = b.files();
  b.options.expect.realm = "DH_ours";
  b.options.expect.virtual_rooms = std::vector<uint16_t>{12};
  b.tool_writes({"kv_31", "kv_32"}, "DH_neighbour");
  const Json report = parsed(run(b.host, b.options));
  EXPECT_EQ(report["expectation_faults"],
            strings({"the door station's realm is \"DH_neighbour\", not \"DH_ours\" as the "
                     "inventory says",
                     "the virtual apartments are [31, 32], not [12] as the inventory says"}));
  // No known-good set yet: the files from before the run go back.
  EXPECT_EQ(report["put_back"]["from"], Json("before"));
  EXPECT_EQ(report["put_back"]["done"], Json(true));
  EXPECT_EQ(b.files(), before);
}

TEST(GuardRun, PutsNothingBackThroughALinkPlantedMeanwhile) {
  Building b;
  testing::write_file(b.root / "victim", "precious");
  b.tool_writes({"kv_12"}, "DH_1", [&b](FakeAsterisk& h) {
    fs::remove(b.etc / "pjsip.conf");
    fs::create_symlink(b.root / "victim", b.etc / "pjsip.conf");
    h.active = false;
  });
  const Json report = parsed(run(b.host, b.options));
  // Refused, whoever owns the folder: the link could lead anywhere.
  const Json& put = report["put_back"];
  EXPECT_EQ(put["from"], Json("before"));
  EXPECT_EQ(put["done"], Json(false));
  EXPECT_TRUE(put["error"].str().starts_with("cannot put back " + (b.etc / "pjsip.conf").string() +
                                             ": it is a symbolic link"))
      << put["error"].str();
  // Cut short before any restart, it tells of none.
  EXPECT_FALSE(report.mentions("restarted")) << report.text();
  EXPECT_EQ(read_file(b.root / "victim"), "precious");
  EXPECT_EQ(b.host.restarts, 0);
  EXPECT_EQ(parsed(status(b.host, b.options))["unfinished"]["outcome"],
            Json("failed; put back cut short"));
}

TEST(GuardRun, WaitsForNoOneElsesRunAndMendsFirstWhenAsked) {
  Building b;
  b.tool_writes({"kv_12"});
  ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
  EXPECT_NE(b.host.tool_lock_fd, -1);  // the tool gets the lock we hold
  const auto good = b.files();
  {
    // Another holder of the host's lock: a run by hand, the preview.
    auto held = take_host_lock(std::chrono::milliseconds(0), b.options.lock_dir);
    ASSERT_TRUE(held);
    b.options.lock_wait = std::chrono::seconds(0);
    for (const Report& busy :
         {run(b.host, b.options), put_back(b.host, b.options), acknowledge(b.options),
          look_over(b.host, b.options, LookOptions{})}) {
      EXPECT_FALSE(busy.ok);
      const Json seen = parsed(busy);
      EXPECT_EQ(seen["lock"], Json("busy"));
      EXPECT_TRUE(seen["error"].str().starts_with(
          "this host is busy: " + (b.options.lock_dir / "lock").string() + " is held by"))
          << busy.json;
    }
    EXPECT_EQ(b.host.tool_runs, 1);
    // A look that changes nothing does not wait, and says who is at work.
    EXPECT_EQ(parsed(status(b.host, b.options))["lock"], Json("held"));
  }
  // Someone's files and a dead Asterisk: the known-good set first, then the run.
  b.put("pjsip.conf", "broken by hand");
  b.host.active = false;
  b.host.on_restart = [](FakeAsterisk& h) {
    h.active = true;
    h.working({"kv_12"});
    return 0;
  };
  b.options.mend_first = true;
  b.tool_writes({"kv_12"});
  const Json mended = parsed(run(b.host, b.options));
  EXPECT_EQ(mended["mended"]["from"], Json("known-good"));
  EXPECT_EQ(mended["mended"]["done"], Json(true));
  EXPECT_EQ(mended["passed"], Json(true));
  EXPECT_EQ(b.host.tool_runs, 2);
  EXPECT_EQ(b.host.calls.front(), "systemctl is-active asterisk");
}

TEST(GuardRun, AfterWaitingForTheLockPreviewsAgainAndRunsOnlyWhereSomethingIsLeft) {
  Building b;
  b.tool_writes({"kv_12"});
  b.options.lock_wait = std::chrono::seconds(30);
  struct Case {
    const char* what;
    std::vector<std::string> would_change;
    bool force;
    bool runs;
    bool broken = false;  // the building does not work on what it has
  };
  const std::vector<Case> cases = {
      {"the other holder did it all", {}, false, false},
      {"something is left", {"pjsip_wizard.conf"}, false, true},
      {"asked to run all the same", {}, true, true},
      // A building that does not work is never "nothing left".
      {"nothing to change on a building that does not work", {}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b.host.on_preview = [&c](const preview::Options& p) {
      EXPECT_NE(p.lock_fd, -1);  // under the lock it waited for
      preview::Preview seen;
      seen.status = 0;
      seen.changed = c.would_change;
      return seen;
    };
    auto other = take_host_lock(std::chrono::milliseconds(0), b.options.lock_dir);
    ASSERT_TRUE(other);
    // Let go once the run has seen the lock held: its look at the lock file
    // (read-only) has closed it, so the run waits, and no sleep has to
    // guess how long it takes to get there.
    Fd looked(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(
        ::inotify_add_watch(looked.get(), (b.options.lock_dir / "lock").c_str(), IN_CLOSE_NOWRITE),
        0);
    std::thread holder([held = std::move(*other), &looked]() mutable {
      pollfd seen{looked.get(), POLLIN, 0};
      ::poll(&seen, 1, 30'000);
      const HostLock released = std::move(held);  // let go here
    });
    const int runs = b.host.tool_runs;
    b.options.force = c.force;
    if (c.broken) b.host.registrations["kv_12"] = "Rejected";
    Report report = run(b.host, b.options);
    holder.join();
    EXPECT_EQ(b.host.tool_runs - runs, c.runs ? 1 : 0) << report.json;
    if (!c.runs) {
      const Json seen = parsed(report);
      EXPECT_EQ(seen["ran"], Json(false));
      EXPECT_EQ(seen["nothing_left"], Json(true));
    }
  }
  // Without a wait nothing is previewed again.
  const int previews = b.host.previews;
  b.options.force = false;
  run(b.host, b.options);
  EXPECT_EQ(b.host.previews, previews);
}

// A run's files must hold every apartment the tool printed.
TEST(GuardRun, FilesThatHoldFewerApartmentsThanPrintedDoNotPass) {
  Building b;
  b.tool_writes({"kv_12"});
  b.host.on_tool = [write = b.host.on_tool](int fd) {
    ToolOutcome done = write(fd);
    done.out = printed("DH_1", "[12, 15]");  // kv_15 was never written
    return done;
  };
  const Json report = Json::parse(run(b.host, b.options).json);
  EXPECT_EQ(report["passed"], Json(false));
  EXPECT_EQ(report["look"]["faults"], strings({"2 apartments expected, 1 installed"}));
  EXPECT_EQ(report["put_back"]["from"], Json("before"));
}

// Each sync leaves its verdict in the state folder, whether it ran the tool
// or not; a look that leaves the verdict to a run that follows, or that only
// says what would be done, writes none.
TEST(GuardSync, EachSyncLeavesItsVerdict) {
  auto preview_of = [](std::optional<int> status, const std::vector<std::string>& changed,
                       const std::string& realm) {
    return [status, changed,
            realm](const preview::Options&) -> tl::expected<preview::Preview, std::string> {
      preview::Preview seen;
      seen.status = status;
      seen.failure = status == 0 ? "" : "failed to get contact record 2";
      seen.changed = changed;
      seen.realm = realm;
      return seen;
    };
  };
  struct Case {
    const char* what;
    std::function<void(Building&)> make;
    std::optional<Json> sync;  // {passed, by, cause}; none: the verdict before stays
  };
  const std::vector<Case> cases = {
      {"nothing to change on a working building",
       [&](Building& b) { b.host.on_preview = preview_of(0, {}, "DH_1"); },
       Json(Json::Object{{"passed", true}, {"by", "look"}})},
      {"something to change: the run will say",
       [&](Building& b) { b.host.on_preview = preview_of(0, {"pjsip_wizard.conf"}, "DH_1"); },
       {}},
      {"nothing to change, but the apartments are gone: the mending run will say",
       [&](Building& b) {
         b.host.on_preview = preview_of(0, {}, "DH_1");
         b.put("pjsip_wizard.conf", "");
       },
       {}},
      {"the station answers 500",
       [&](Building& b) { b.host.on_preview = preview_of(101, {}, "DH_1"); },
       Json(Json::Object{{"passed", false},
                         {"by", "look"},
                         {"cause", "kt-dahua-set failed (101): failed to get contact record 2"}})},
      {"no preview could be made",
       [](Building& b) {
         b.host.on_preview =
             [](const preview::Options&) -> tl::expected<preview::Preview, std::string> {
           return tl::unexpected(std::string("no room"));
         };
       },
       Json(Json::Object{
           {"passed", false}, {"by", "look"}, {"cause", "no run could be previewed: no room"}})},
      {"another building's station",
       [&](Building& b) { b.host.on_preview = preview_of(0, {}, "DH_5"); },
       Json(Json::Object{{"passed", false},
                         {"by", "look"},
                         {"cause",
                          "the door station is not the building's: its realm is \"DH_5\", where "
                          "\"DH_1\" was recorded as this building's; to accept it, run with "
                          "--accept-station (the role's kt_dahua_set_accept_station) or name its "
                          "realm in the inventory"}})},
      {"a run that fails",
       [](Building& b) {
         b.host.on_tool = [](int) { return ToolOutcome{101, "", "failed\nand more\n", ""}; };
         run(b.host, b.options);
       },
       Json(Json::Object{
           {"passed", false}, {"by", "run"}, {"cause", "kt-dahua-set failed (101): failed"}})},
      {"a run that passes after one that failed",
       [](Building& b) {
         b.host.on_tool = [](int) { return ToolOutcome{101, "", "failed\n", ""}; };
         run(b.host, b.options);
         b.tool_writes({"kv_12"});
         run(b.host, b.options);
       },
       Json(Json::Object{{"passed", true}, {"by", "run"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Building b;
    b.tool_writes({"kv_12"});
    ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
    // What the sync before left, for the cases that leave it.
    ASSERT_TRUE(StateFolder::open(b.options.state)->write_sync(SyncRecord{1, false, "run", "old"}));
    c.make(b);
    LookOptions asked;
    asked.preview = true;
    if (b.host.on_preview) look_over(b.host, b.options, asked);
    // Neither a dry run nor a look asked for no preview says anything.
    asked.dry_run = true;
    look_over(b.host, b.options, asked);
    look_over(b.host, b.options, LookOptions{});
    Json sync = Json::parse(status(b.host, b.options).json)["last_sync"];
    EXPECT_TRUE(sync.has("looked"));
    Json::Object kept;
    for (const std::string& key : sync.keys()) {
      if (key != "looked") kept.emplace(key, sync[key]);
    }
    EXPECT_EQ(
        Json(kept),
        c.sync.value_or(Json(Json::Object{{"passed", false}, {"by", "run"}, {"cause", "old"}})));
  }
}

// With no section read, every apartment registered holds of none: a
// building is held to the apartments of its known-good set, whatever the
// asterisk account does to the installed files.
TEST(GuardStatus, HoldsTheBuildingToItsKnownGoodApartments) {
  const std::string shown = "cannot read ROOT/asterisk/";
  struct Case {
    const char* what;
    std::function<void(Building&)> make;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"as it was", [](Building&) {}, {}},
      {"the wizard file removed",
       [](Building& b) { fs::remove(b.etc / "pjsip_wizard.conf"); },
       {"2 apartments expected, 0 installed"}},
      {"the wizard file emptied",
       [](Building& b) { b.put("pjsip_wizard.conf", ""); },
       {"2 apartments expected, 0 installed"}},
      // A run by hand, or one stopped before its checks, may have added a flat.
      {"one apartment more, registered",
       [](Building& b) {
         b.put("pjsip_wizard.conf", wizard_for({"kv_12", "kv_15", "kv_16"}));
         b.host.working({"kv_12", "kv_15", "kv_16"});
       },
       {}},
      {"one apartment gone",
       [](Building& b) { b.put("pjsip_wizard.conf", wizard_for({"kv_12"})); },
       {"2 apartments expected, 1 installed"}},
      {"the wizard file a FIFO",
       [](Building& b) {
         fs::remove(b.etc / "pjsip_wizard.conf");
         ASSERT_EQ(::mkfifo((b.etc / "pjsip_wizard.conf").c_str(), 0640), 0);
       },
       {shown + "pjsip_wizard.conf: it is not a regular file but a FIFO"}},
      {"the wizard file with a second name",
       [](Building& b) { fs::create_hard_link(b.etc / "pjsip_wizard.conf", b.root / "other"); },
       {shown + "pjsip_wizard.conf: it has other hard links"}},
      {"pjsip.conf a link",
       [](Building& b) {
         fs::rename(b.etc / "pjsip.conf", b.root / "real");
         fs::create_symlink(b.root / "real", b.etc / "pjsip.conf");
       },
       {shown + "pjsip.conf: it is a symbolic link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Building b;
    b.tool_writes({"kv_12", "kv_15"});
    ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
    c.make(b);
    std::string text = status(b.host, b.options).json;
    for (size_t at; (at = text.find(b.root.path().string())) != std::string::npos;)
      text.replace(at, b.root.path().string().size(), "ROOT");
    const Json look = Json::parse(text)["look"];
    EXPECT_EQ(look["working"], Json(c.faults.empty()));
    // Each fault as it begins: a link's refusal goes on to say why.
    ASSERT_EQ(look["faults"].size(), c.faults.size()) << look["faults"].text();
    for (size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_TRUE(look["faults"][i].str().starts_with(c.faults[i])) << look["faults"][i].str();
    }
  }
}

TEST(GuardRun, TheFirstPassingRunRecordsTheStationAndAnotherIsRefusedUntilAccepted) {
  Building b;
  b.tool_writes({"kv_12"}, "DH_1");
  EXPECT_EQ(parsed(run(b.host, b.options))["station_record"], Json("recorded"));
  const auto good = b.files();
  // The one fault, as it begins.
  const auto refuses = [](const Json& faults) {
    return faults.size() == 1 &&
           faults[0].str().starts_with(
               R"(its realm is "DH_5", where "DH_1" was recorded as this building's; to accept)"
               R"( it, run with --accept-station)");
  };
  // A neighbour's station: not the building's, whatever its run printed.
  b.tool_writes({"kv_51"}, "DH_5");
  const Json neighbour = parsed(run(b.host, b.options));
  EXPECT_TRUE(refuses(neighbour["expectation_faults"])) << neighbour.text();
  EXPECT_EQ(neighbour["passed"], Json(false));
  EXPECT_EQ(b.files(), good);
  // Before any run, the look refuses it too and keeps the settings.
  LookOptions asked;
  asked.settings_path = b.root / "kt-dahua-set" / "kta_config.json";
  asked.settings = R"({"kta_uid":"u","kta_pwd":"p","ip_intercom":"10.0.0.5",)"
                   R"("password_intercom":"s"})";
  asked.preview = true;
  b.host.on_preview = [](const preview::Options&) {
    preview::Preview seen;
    seen.status = 0;
    seen.realm = "DH_5";
    return seen;
  };
  const Json look = parsed(look_over(b.host, b.options, asked));
  EXPECT_TRUE(refuses(look["preview"]["expectation_faults"])) << look.text();
  EXPECT_EQ(look["settings"]["withheld"], Json("the door station is not the building's"));
  EXPECT_FALSE(fs::exists(asked.settings_path));
  // A look asked for no preview still finds out whose station new settings name.
  asked.preview = false;
  const int previews = b.host.previews;
  EXPECT_EQ(parsed(look_over(b.host, b.options, asked))["settings"]["withheld"],
            Json("the door station is not the building's"));
  EXPECT_EQ(b.host.previews, previews + 1);
  EXPECT_FALSE(fs::exists(asked.settings_path));
  // Accepted on purpose by a look: recorded, whether a run follows or not.
  asked.preview = true;
  b.options.accept_station = true;
  EXPECT_EQ(parsed(look_over(b.host, b.options, asked))["station_record"], Json("accepted"));
  EXPECT_EQ(StateFolder::open(b.options.state)->read_station().value()->realm, "DH_5");
  // Accepted on purpose by a run, or named by the inventory: recorded.
  for (bool accept : {true, false}) {
    b.options.accept_station = accept;
    b.options.expect.realm = accept ? std::nullopt : std::optional<std::string>("DH_6");
    const std::string realm = accept ? "DH_5" : "DH_6";
    b.tool_writes({"kv_51"}, realm);
    EXPECT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
    EXPECT_EQ(StateFolder::open(b.options.state)->read_station().value()->realm, realm);
  }
  b.options.accept_station = false;
  b.options.expect.realm.reset();
  const Json station = parsed(status(b.host, b.options))["station"];
  EXPECT_EQ(station["realm"], Json("DH_6"));
  EXPECT_TRUE(station.has("recorded")) << station.text();
}

// The fleet's register, on the controller, gives each building its
// station: the station must show that realm and the host's own record, where
// there is one, must agree; a re-imaged host gets its record back from it.
TEST(GuardRun, TheRegistersRealmDecidesAndRestoresTheHostsRecord) {
  struct Case {
    const char* what;
    std::optional<std::string> own;  // the host's record before
    std::string station;
    std::vector<std::string> sections;  // what the station holds
    bool accept;
    std::vector<std::string> faults;
    std::string station_record;  // after a run that passed
    std::vector<std::string> accepted_realms = {};
  };
  const std::string to_accept =
      "; to accept it, run with --accept-station (the role's kt_dahua_set_accept_station) or "
      "name its realm in the inventory";
  const std::vector<Case> cases = {
      {"as recorded everywhere", "R", "R", {"kv_12"}, false, {}, "kept"},
      {"a re-imaged host", std::nullopt, "R", {"kv_12"}, false, {}, "restored"},
      {"a re-imaged host given a wrong station",
       std::nullopt,
       "X",
       {"kv_51"},
       false,
       {"its realm is \"X\", where the fleet's register gives this building \"R\"" + to_accept +
        "; none of its 1 apartments is the building's (it had 1)"},
       ""},
      {"a firmware update that renamed the station",
       "R",
       "R2",
       {"kv_12"},
       false,
       {"its realm is \"R2\", where the fleet's register gives this building \"R\"" + to_accept +
        "; its 1 apartments are the building's own"},
       ""},
      {"a host whose record the register does not hold",
       "S",
       "R",
       {"kv_12"},
       false,
       {"this host recorded \"S\" as the building's door station, where the fleet's register "
        "gives it \"R\"" +
        to_accept},
       ""},
      {"a replaced station, accepted", "R", "R2", {"kv_12", "kv_13"}, true, {}, "recorded"},
      {"a replaced station, accepted by its realm",
       "R",
       "R2",
       {"kv_12"},
       false,
       {},
       "recorded",
       {"R2"}},
      {"another realm accepted than the station shows",
       "R",
       "R3",
       {"kv_12"},
       false,
       {"its realm is \"R3\", where the fleet's register gives this building \"R\"" + to_accept +
        "; its 1 apartments are the building's own"},
       "",
       {"R2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Building b;
    b.tool_writes({"kv_12"}, c.own.value_or("R"));
    ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
    if (c.own) {
      ASSERT_TRUE(StateFolder::open(b.options.state)->write_station(StationRecord{*c.own, 1}));
    } else {
      fs::remove(b.options.state / "station");
    }
    b.options.expect.registered_realm = "R";
    b.options.accept_station = c.accept;
    b.options.expect.accepted_realms = c.accepted_realms;
    b.tool_writes(c.sections, c.station);
    const Json report = Json::parse(run(b.host, b.options).json);
    EXPECT_EQ(report["expectation_faults"], strings(c.faults));
    EXPECT_EQ(report["passed"], Json(c.faults.empty()));
    if (c.faults.empty()) {
      EXPECT_EQ(report["station_record"], Json(c.station_record));
      EXPECT_EQ(StateFolder::open(b.options.state)->read_station().value()->realm, c.station);
    }
  }
}

// A re-imaged host whose files are the building's: nothing to change, and
// the sync that passed on the register's station gives it its record back.
TEST(GuardLook, ASyncThatPassesOnTheRegistersStationRestoresTheRecord) {
  Building b;
  b.tool_writes({"kv_12"}, "R");
  ASSERT_EQ(Json::parse(run(b.host, b.options).json)["passed"], Json(true));
  // Its guard's folder gone with the rest of the host.
  fs::remove_all(b.options.state);
  b.options.expect.registered_realm = "R";
  b.host.on_preview = [](const preview::Options&) {
    preview::Preview seen;
    seen.status = 0;
    seen.realm = "R";
    return seen;
  };
  LookOptions asked;
  asked.preview = true;
  asked.dry_run = true;  // a dry run restores nothing
  EXPECT_FALSE(Json::parse(look_over(b.host, b.options, asked).json).has("station_record"));
  EXPECT_FALSE(fs::exists(b.options.state));
  asked.dry_run = false;
  EXPECT_EQ(Json::parse(look_over(b.host, b.options, asked).json)["station_record"],
            Json("restored"));
  EXPECT_EQ(StateFolder::open(b.options.state)->read_station().value()->realm, "R");
}

// Sections another account appends are counted, not kept: a report holds
// no more of them than the building has (its known-good set), or a small
// bound before any run has passed.
TEST(GuardStatus, KeepsNoMoreSectionsThanTheBuildingHolds) {
  constexpr size_t kAppended = 3000;
  std::string appended;
  for (size_t n = 0; n < kAppended; ++n)
    appended += "[kv_" + std::to_string(n + 100) + "](kv-template)\n";
  struct Case {
    const char* what;
    bool known_good;
    size_t kept;
  };
  for (const Case& c : {Case{"the known-good set has two", true, sections_to_keep(2)},
                        Case{"no run has passed yet", false, kSectionsOfAnUnknownBuilding}}) {
    SCOPED_TRACE(c.what);
    Building b;
    if (c.known_good) {
      b.tool_writes({"kv_12", "kv_15"});
      ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
    } else {
      b.put("pjsip_wizard.conf", wizard_for({"kv_12", "kv_15"}));
    }
    b.put("pjsip_wizard.conf", read_file(b.etc / "pjsip_wizard.conf") + appended);
    Report seen = status(b.host, b.options);
    ASSERT_TRUE(seen.ok) << seen.json.substr(0, 1000);
    const Json look = parsed(seen)["look"];
    EXPECT_EQ(look["sections_beyond"], Json(static_cast<int64_t>(kAppended + 2 - c.kept)))
        << seen.json.substr(0, 1000);
    EXPECT_EQ(look["working"], Json(false));
    EXPECT_LT(seen.json.size(), 100 * c.kept + 4096);
  }
}

// A put-back is killed between its renames: one file of the set it put back,
// the others of the failed run's.
TEST(GuardPutBack, OneCutShortIsShownAndFinishedBeforeTheNextRun) {
  Building b;
  b.tool_writes({"kv_12"});
  ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
  const auto good = b.files();
  b.put("pjsip_wizard.conf", wizard_for({"kv_12", "kv_40"}));
  b.put("extensions.conf", "failed run's dialplan");
  {
    auto state = StateFolder::open(b.options.state);
    ASSERT_TRUE(state->write_put_back_mark(PutBackMark{"rollout-2", 1760000000, "known-good"}));
  }
  EXPECT_EQ(
      parsed(status(b.host, b.options))["unfinished_put_back"],
      Json(Json::Object{{"id", "rollout-2"}, {"started", 1760000000}, {"from", "known-good"}}));

  b.options.id = "rollout-3";
  const int restarts = b.host.restarts;
  b.host.on_tool = [&b, &good](int) {
    // The run starts from the known-good files, and keeps them as "before".
    EXPECT_EQ(b.files(), good);
    return ToolOutcome{101, "", "failed\n", ""};
  };
  const Json next = parsed(run(b.host, b.options));
  EXPECT_EQ(next["put_back_redone"]["from"], Json("known-good"));
  EXPECT_EQ(next["put_back_redone"]["done"], Json(true));
  EXPECT_EQ(next["put_back_redone"]["restarted"], Json(true));
  EXPECT_EQ(next["ran"], Json(true));
  EXPECT_EQ(b.host.restarts, restarts + 1);
  EXPECT_EQ(b.files(), good);
  auto state = StateFolder::open(b.options.state);
  EXPECT_EQ(state->read_put_back_mark().value(), std::nullopt);
  EXPECT_EQ(state->read_set(kBeforeSet).value(), state->read_set(kKnownGoodSet).value());
}

// One that cannot be finished keeps its mark: no run starts on mixed
// files, and a put-back does it again once it can.
TEST(GuardPutBack, OneThatCannotBeFinishedStopsTheNextRunUntilItIsDone) {
  Building b;
  const auto before = b.files();
  b.tool_writes({"kv_12"}, "DH_1", [&b](FakeAsterisk& h) {
    fs::remove(b.etc / "pjsip.conf");
    fs::create_symlink(b.root / "elsewhere", b.etc / "pjsip.conf");
    h.active = false;
  });
  const Json failed = parsed(run(b.host, b.options));
  ASSERT_EQ(failed["put_back"]["from"], Json("before"));
  ASSERT_EQ(failed["put_back"]["done"], Json(false));
  EXPECT_EQ(parsed(status(b.host, b.options))["unfinished_put_back"]["from"], Json("before"));

  const Json refused = parsed(run(b.host, b.options));
  EXPECT_EQ(refused["ran"], Json(false));
  EXPECT_EQ(refused["reason"],
            Json("a put-back of the before set was cut short and cannot be finished"));
  EXPECT_EQ(b.host.tool_runs, 1);

  fs::remove(b.etc / "pjsip.conf");
  const Json redone = parsed(put_back(b.host, b.options));
  EXPECT_EQ(redone["put_back"]["from"], Json("before"));
  EXPECT_EQ(redone["put_back"]["done"], Json(true));
  EXPECT_EQ(b.files(), before);
  EXPECT_EQ(StateFolder::open(b.options.state)->read_put_back_mark().value(), std::nullopt);
}

TEST(GuardStatus, MakesNoStateFolderOnAHostWithNoRunYet) {
  Building b;
  Report report = status(b.host, b.options);
  EXPECT_TRUE(report.ok) << report.json;
  const Json seen = parsed(report);
  EXPECT_EQ(seen["lock"], Json("free"));
  EXPECT_EQ(seen["known_good"], Json(false));
  EXPECT_EQ(seen["look"]["active"], Json(true));
  EXPECT_FALSE(seen.mentions("last_run")) << report.json;
  EXPECT_FALSE(fs::exists(b.options.state));
  EXPECT_TRUE(look_over(b.host, b.options, LookOptions{}).ok);
  EXPECT_FALSE(fs::exists(b.options.state));
}

TEST(GuardPutBack, ReplacesWhatWasPlantedOnlyWhenAskedAndFollowsNothing) {
  Building b;
  b.tool_writes({"kv_12"});
  ASSERT_EQ(parsed(run(b.host, b.options))["passed"], Json(true));
  const auto good = b.files();
  testing::write_file(b.root / "victim", "precious");
  auto plant = [&b] {
    fs::remove(b.etc / "pjsip.conf");
    fs::create_symlink(b.root / "victim", b.etc / "pjsip.conf");
    fs::remove(b.etc / "extensions.conf");
    ASSERT_EQ(::mkfifo((b.etc / "extensions.conf").c_str(), 0644), 0);
    fs::remove(b.etc / "pjsip_wizard.conf");
    fs::create_directory(b.etc / "pjsip_wizard.conf");
    testing::write_file(b.etc / "pjsip_wizard.conf" / "theirs", "theirs");
  };
  plant();
  const Json refused = parsed(put_back(b.host, b.options));
  EXPECT_EQ(refused["put_back"]["done"], Json(false));
  EXPECT_FALSE(refused.mentions("cleared")) << refused.text();
  b.options.replace_planted = true;
  const Json replaced = parsed(put_back(b.host, b.options));
  const Json& cleared = replaced["cleared"];
  EXPECT_EQ(cleared.keys(),
            (std::vector<std::string>{"extensions.conf", "pjsip.conf", "pjsip_wizard.conf"}));
  EXPECT_EQ(cleared["pjsip_wizard.conf"], Json("it is not a regular file but a directory"));
  EXPECT_TRUE(cleared["pjsip.conf"].str().starts_with("it is a symbolic link")) << cleared.text();
  EXPECT_EQ(cleared["extensions.conf"], Json("it is not a regular file but a FIFO"));
  EXPECT_EQ(replaced["working"], Json(true));
  EXPECT_EQ(b.files(), good);
  EXPECT_EQ(read_file(b.root / "victim"), "precious");
  // The account's folder is set aside with what it holds, not deleted.
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(b.etc)) {
    if (entry.path().filename().string().starts_with(".pjsip_wizard.conf.planted-")) {
      EXPECT_EQ(read_file(entry.path() / "theirs"), "theirs");
      ++aside;
    }
  }
  EXPECT_EQ(aside, 1u);
}

// Each command's report for the buildings the role must tell apart, kept
// whole as files that the role's own tests read (tests/fleet).
TEST(GuardReports, AreKeptWholeForTheRole) {
  Building b;
  const fs::path root = b.root.path();
  testing::expect_report_file("status-fresh", status(b.host, b.options).json, root);
  b.tool_writes({"kv_12", "kv_15"});
  testing::expect_report_file("run-done", run(b.host, b.options).json, root);
  testing::expect_report_file("status-working", status(b.host, b.options).json, root);

  b.tool_writes({"kv_12", "kv_15", "kv_16"}, "DH_1",
                [](FakeAsterisk& h) { h.registrations["kta_dahua_uid"] = "Rejected"; });
  b.host.on_restart = [](FakeAsterisk& h) {
    h.working({"kv_12", "kv_15"});
    return 0;
  };
  testing::expect_report_file("run-put-back", run(b.host, b.options).json, root);

  b.host.on_tool = [](int) {
    return ToolOutcome{101, "Start Dahua config script Version:0.1.2\n",
                       "failed to get contact record 2: the door station answered 500\n", ""};
  };
  testing::expect_report_file("run-failed-unchanged", run(b.host, b.options).json, root);

  b.host.on_preview = [](const preview::Options&) {
    preview::Preview seen;
    seen.status = 0;
    seen.lists.virtual_rooms = std::vector<uint16_t>{12, 15, 16};
    seen.lists.real_rooms = std::vector<uint16_t>{};
    seen.realm = "DH_1";
    seen.added = {"16"};
    seen.changed = {"pjsip_wizard.conf"};
    seen.unchanged = {"pjsip.conf", "extensions.conf"};
    return seen;
  };
  LookOptions asked;
  asked.preview = true;
  testing::expect_report_file("look-would-change", look_over(b.host, b.options, asked).json, root);
  testing::expect_report_file("put-back-working", put_back(b.host, b.options).json, root);
  {
    auto held = take_host_lock(std::chrono::milliseconds(0), b.options.lock_dir);
    ASSERT_TRUE(held);
    b.options.lock_wait = std::chrono::seconds(0);
    testing::expect_report_file("look-busy", look_over(b.host, b.options, asked).json, root);
  }
}

TEST(GuardAcknowledge, RemovesOnlyTheMarkOfItsOwnRun) {
  Building b;
  b.tool_writes({"kv_12"});
  run(b.host, b.options);
  auto state = StateFolder::open(b.options.state);
  ASSERT_EQ(state->read_mark().value()->stage, "ended");
  Options other = b.options;
  other.id = "rollout-2";
  EXPECT_FALSE(acknowledge(other).ok);
  EXPECT_TRUE(state->read_mark().value());
  EXPECT_TRUE(acknowledge(b.options).ok);
  EXPECT_FALSE(state->read_mark().value());
  const Json seen = parsed(status(b.host, b.options));
  EXPECT_EQ(seen["known_good"], Json(true));
  EXPECT_EQ(seen["last_run"]["command"], Json("run"));
  EXPECT_EQ(seen["last_run"]["id"], Json("rollout-1"));
  EXPECT_FALSE(seen.mentions("unfinished")) << seen.text();
}

}  // namespace
}  // namespace kt::guard

namespace kt::guard {
namespace {

TEST(GuardLook, TellsThePackageAndWritesTheSettingsOnlyWhenTheyDiffer) {
  Building b;
  std::string installed = "0.1.2+sip.example ii";
  b.host.on_other = [&installed](const std::string& call) -> std::optional<Outcome> {
    if (call == "dpkg-query -W -f ${Version} ${db:Status-Abbrev} kt-dahua-set")
      return Outcome{0, installed, ""};
    if (call == "dpkg --compare-versions 0.1.1 lt 0.1.2+sip.example") return Outcome{0, "", ""};
    if (call.starts_with("dpkg --compare-versions")) return Outcome{1, "", ""};
    return std::nullopt;
  };
  ASSERT_TRUE(StateFolder::open(b.options.state));
  testing::write_file(b.options.state / "kt.deb", "the package");
  const std::string sha = "ab326f16dec533ba65139949246581c016b9d4c77d0de0046e65f48e575372a3";
  struct Case {
    std::string version;
    std::string sha256;
    Json::Object members;  // of the report's package, each there (null too)
    std::string file = "kt.deb";
  };
  const std::vector<Case> cases = {
      {"0.1.2+sip.example",
       sha,
       {{"wanted", "0.1.2+sip.example"}, {"order", "same"}, {"same_build", true}}},
      {"0.1.2+sip.example", std::string(64, '0'), {{"order", "same"}, {"same_build", false}}},
      // No kept copy: whether it is the same build cannot be told.
      {"0.1.2+sip.example", sha, {{"order", "same"}, {"same_build", Json()}}, "gone.deb"},
      {"0.1.3", sha, {{"order", "newer"}}},
      {"0.1.1", sha, {{"order", "older"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.file);
    LookOptions asked;
    asked.package_version = c.version;
    asked.package_sha256 = c.sha256;
    asked.package_file = c.file;
    const Json package = parsed(look_over(b.host, b.options, asked))["package"];
    for (const auto& [key, value] : c.members) {
      EXPECT_TRUE(package.has(key)) << key << " in " << package.text();
      EXPECT_EQ(package[key], value) << key;
    }
  }
  installed = "";
  const Json none = parsed(look_over(b.host, b.options, LookOptions{}))["package"];
  EXPECT_TRUE(none.has("installed") && none["installed"].is_null()) << none.text();

  LookOptions asked;
  asked.settings_path = b.root / "kt-dahua-set" / "kta_config.json";
  asked.settings = R"({"kta_uid":"u","kta_pwd":"Secret-1","ip_intercom":"10.0.0.5",)"
                   R"("password_intercom":"Secret-2"})";
  EXPECT_EQ(
      parsed(look_over(b.host, b.options, asked))["settings"],
      Json(Json::Object{{"changed", true},
                        {"before", Json::Object{}},
                        {"after", Json::Object{{"kta_uid", "u"}, {"ip_intercom", "10.0.0.5"}}},
                        {"written", true}}));
  EXPECT_EQ(read_file(asked.settings_path), *asked.settings);
  EXPECT_EQ(fs::status(asked.settings_path).permissions(), fs::perms(0600));
  EXPECT_EQ(parsed(look_over(b.host, b.options, asked))["settings"],
            Json(Json::Object{{"changed", false}}));
  // In check mode: what would change, and nothing written; never a password.
  asked.dry_run = true;
  const std::string before = *asked.settings;
  asked.settings = R"({"kta_uid":"u","kta_pwd":"Secret-3","ip_intercom":"10.0.0.6",)"
                   R"("password_intercom":"Secret-2"})";
  const Json dry = parsed(look_over(b.host, b.options, asked));
  EXPECT_EQ(dry["settings"]["before"],
            Json(Json::Object{{"kta_uid", "u"}, {"ip_intercom", "10.0.0.5"}}));
  EXPECT_EQ(dry["settings"]["after"],
            Json(Json::Object{{"kta_uid", "u"}, {"ip_intercom", "10.0.0.6"}}));
  EXPECT_FALSE(dry.mentions("Secret")) << dry.text();
  EXPECT_EQ(read_file(asked.settings_path), before);
}

TEST(GuardLook, WritesSettingsOnlyUnderTheLockAndOnlyWhatARunWouldRead) {
  Building b;
  LookOptions asked;
  asked.settings_path = b.root / "kt-dahua-set" / "kta_config.json";
  const std::string good = R"({"kta_uid":"u","kta_pwd":"Secret-1","ip_intercom":"10.0.0.5",)"
                           R"("password_intercom":"Secret-2"})";
  asked.settings = good;
  ASSERT_EQ(parsed(look_over(b.host, b.options, asked))["settings"]["written"], Json(true));
  struct Case {
    const char* what;
    std::string settings;
    std::string withheld;  // as it begins
  };
  const std::vector<Case> cases = {
      {"not JSON", "kta_uid=u", "they are not a settings "},
      {"a password as a number",
       R"({"kta_uid":"u","kta_pwd":73310842,"ip_intercom":"10.0.0.5","password_intercom":"p"})",
       "they are not a settings document (invalid type: integer, expected a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asked.settings = c.settings;
    const Json seen = parsed(look_over(b.host, b.options, asked));
    EXPECT_EQ(seen["settings"]["written"], Json(false));
    EXPECT_TRUE(seen["settings"]["withheld"].str().starts_with(c.withheld)) << seen.text();
    EXPECT_FALSE(seen.mentions("73310842")) << seen.text();
    EXPECT_EQ(read_file(asked.settings_path), good);
  }
  // Right content, but open to others: every run would refuse it, so it is
  // written anew, root's alone; into a folder another account owns, never.
  asked.settings = good;
  fs::permissions(asked.settings_path, fs::perms(0644));
  const Json reopened = parsed(look_over(b.host, b.options, asked))["settings"];
  EXPECT_EQ(reopened["changed"], Json(true));
  EXPECT_EQ(reopened["access"], Json("not root's alone"));
  EXPECT_EQ(fs::status(asked.settings_path).permissions(), fs::perms(0600));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(asked.settings_path.parent_path().c_str(), 65534, 65534), 0);
    fs::permissions(asked.settings_path, fs::perms(0644));
    const Json refused = parsed(look_over(b.host, b.options, asked))["settings"];
    EXPECT_EQ(refused["written"], Json(false));
    EXPECT_TRUE(refused["error"].str().starts_with("not written: ")) << refused.text();
    EXPECT_EQ(fs::status(asked.settings_path).permissions(), fs::perms(0644));
    ASSERT_EQ(::chown(asked.settings_path.parent_path().c_str(), 0, 0), 0);
  }
  // Another holder of the host's lock: nothing is looked at or written.
  auto held = take_host_lock(std::chrono::milliseconds(0), b.options.lock_dir);
  ASSERT_TRUE(held);
  b.options.lock_wait = std::chrono::seconds(0);
  asked.settings = R"({"kta_uid":"u2","kta_pwd":"Secret-1","ip_intercom":"10.0.0.5",)"
                   R"("password_intercom":"Secret-2"})";
  Report busy = look_over(b.host, b.options, asked);
  EXPECT_FALSE(busy.ok);
  EXPECT_FALSE(parsed(busy).mentions("settings")) << busy.json;
  EXPECT_EQ(read_file(asked.settings_path), good);
}

}  // namespace
}  // namespace kt::guard
