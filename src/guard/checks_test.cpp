/*
 * Runs the wait against a fake Asterisk whose registrations, endpoints and service state each test
 * sets. A hook called on the looks counts them and can change the answers in between, which shows
 * both that the wait lasts long enough and that it stops once waiting is pointless. The table
 * pairs each kind of trouble with its exact fault texts and a ceiling on looks.
 */
#include "guard/checks.h"

#include <gtest/gtest.h>

#include "support/fake_asterisk.h"

namespace kt::guard {
namespace {

using testing::FakeAsterisk;

const ApartmentSections kSections{{"kv_12", "kv_7#99"}, 0};
// Neither a read failure nor an expected count is set, so the files raise no fault unless a case
// changes them.
const Installed kInstalled{kSections, {}, {}};

TEST(WaitUntilWorking, WaitsForEveryRegistrationAndEndpoint) {
  FakeAsterisk host;
  host.working(kSections.names);
  int looks = 0;
  // Unregistered for the first looks, as after a restart.
  host.on_look = [&looks](FakeAsterisk& h) {
    // Looks 1 to 3 see "Unregistered" and look 4 sees "Registered", hence the count of 4 below.
    const bool later = ++looks > 3;
    for (auto& [name, state] : h.registrations) state = later ? "Registered" : "Unregistered";
  };
  const BuildingLook seen = wait_until_working(host, kInstalled, Limits{});
  EXPECT_TRUE(seen.working()) << seen.json().text();
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(seen.json().text(),
            R"({"active": true, "answers": true, "trunk": "Registered", "apartments": {"kv_12": )"
            R"("Registered", "kv_7#99": "Registered"}, "missing_endpoints": [], "working": true, )"
            R"("faults": []})");
}

TEST(WaitUntilWorking, GivesUpAsSoonAsNothingIsOnItsWayOrTheTimeIsUp) {
  struct Case {
    std::string what;
    std::function<void(FakeAsterisk&)> set_up;
    std::vector<std::string> faults;
    // With 60 seconds and a look each second, a wait that runs out makes one look at the start and
    // 60 more, 61 in all; 62 leaves one to spare. A settled building gets a single look.
    int max_looks;
    // By default the installed files stay as they are.
    std::function<void(Installed&)> files = [](Installed&) {};
  };
  const std::vector<Case> cases = {
      {"a trunk the cloud refused",
       [](FakeAsterisk& h) { h.registrations["kta_dahua_uid"] = "Rejected"; },
       {"the trunk to the cloud is Rejected"},
       1},
      {"an apartment still registering",
       [](FakeAsterisk& h) { h.registrations["kv_12"] = "Unregistered"; },
       {"kv_12 is Unregistered"},
       62},
      {"an apartment without registration or endpoint",
       [](FakeAsterisk& h) {
         // A registration that is gone leaves the state empty, which does not count as settled, so
         // the wait uses its whole time.
         h.registrations.erase("kv_7#99");
         h.endpoints.erase("kv_7#99");
       },
       {"kv_7#99 is not registering", "kv_7#99 has no endpoint"},
       62},
      // Every listed one registered: the rest cannot be vouched for.
      {"sections beyond what is checked",
       [](FakeAsterisk&) {},
       {"3 apartment sections of the wizard file are not checked: beyond the first 2 or"
        " with names over 32 bytes"},
       1,
       [](Installed& i) {
         // Both sections are registered, so the first look is settled; only the unchecked sections
         // keep the building from working.
         i.sections.beyond = 3;
         i.sections.limit = 2;
       }},
      // With no section read, every apartment registered holds of none.
      {"files that cannot be read",
       [](FakeAsterisk&) {},
       {"cannot read /etc/asterisk/pjsip.conf: it is a symbolic link"},
       1,
       [](Installed& i) {
         // Without sections the registered trunk is enough to settle the look, and the read
         // failure alone makes it a fault.
         i.sections = {};
         i.unreadable = "cannot read /etc/asterisk/pjsip.conf: it is a symbolic link";
       }},
      {"fewer sections than the building holds, Asterisk down too",
       [](FakeAsterisk& h) { h.active = false; },
       {"3 apartments expected, 2 installed", "Asterisk is not active"},
       62,
       [](Installed& i) { i.expected = 3; }},
      {"an empty wizard file where one apartment was",
       [](FakeAsterisk&) {},
       {"1 apartment expected, 0 installed"},
       1,
       [](Installed& i) {
         // The file was read but holds nothing, so the fault is the shortage, 0 of 1, and not a
         // read failure.
         i.sections = {};
         i.expected = 1;
       }},
      {"Asterisk down", [](FakeAsterisk& h) { h.active = false; }, {"Asterisk is not active"}, 62},
      {"Asterisk not answering",
       [](FakeAsterisk& h) { h.booted = false; },
       {"Asterisk does not answer on its console"},
       62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAsterisk host;
    host.working(kSections.names);
    c.set_up(host);
    int looks = 0;
    host.on_look = [&looks](FakeAsterisk&) { ++looks; };
    // A copy for each case, so that changes to the files do not reach the next one.
    Installed installed = kInstalled;
    c.files(installed);
    const BuildingLook seen = wait_until_working(host, installed, Limits{});
    EXPECT_FALSE(seen.working());
    // Compares the order too: faults of the files come before those of Asterisk.
    EXPECT_EQ(seen.faults(), c.faults);
    EXPECT_LE(looks, c.max_looks);
    // Both limits of 60 seconds and one interval more, on the fake's clock.
    EXPECT_LE(host.now().time_since_epoch(), std::chrono::seconds(121));
  }
}

}  // namespace
}  // namespace kt::guard
