/*
 * Feeds judge() and the report functions with made-up file sets and printed text, so no tool,
 * namespace or door station is needed. The Judge tests build an installed and a written set from
 * lists of apartment names, then look at the differences, the counts past the bound and the JSON.
 * The report test sends a PrivateRun through run_report() and read_report(), then builds damaged
 * reports by hand to see them refused with the right words.
 */
#include "preview/preview.h"

#include <gtest/gtest.h>

#include "asterisk/wizard.h"
#include "preview/private_report.h"
#include "support/file_sets.h"

namespace kt::preview {
namespace {

using testing::file_set;

// Gives one section that is no apartment, then a kv_ section per name in the order given. The
// order matters where a bound cuts the file, since the sections kept are the first ones.
std::string wizard(const std::vector<std::string>& apartments) {
  std::string text = "[kta_dahua_uid]\ntype = wizard\n";
  for (const std::string& a : apartments) text += "\n[kv_" + a + "](kv-template)\n";
  return text;
}

// Its lists and realm go into the JSON as printed. The added and removed apartments come from the
// wizard files instead, so one text serves tests with quite different files.
const char* const kPrinted =
    "Start Dahua config script Version:0.1.2\n"
    "WWW-Authenticate: Digest realm=\"DH_7\", nonce=\"n\"\n"
    "Дилплан виртуальный:\n[12, 44]\nДилплан реальный:\n[7]\nDone!\n";

// Apartment 42 gives way to 44, while 12 and 7#99 stand in both files and so appear in neither
// list. The dialplan is absent before and present after, which counts as a change, and the equal
// "base" texts leave pjsip.conf unchanged.
TEST(Judge, NamesTheApartmentsAndFilesARunWouldChange) {
  const FileSet installed = file_set(wizard({"12", "42", "7#99"}), "base", std::nullopt);
  const FileSet written = file_set(wizard({"12", "44", "7#99"}), "base", "dialplan");
  const Preview p = judge(installed, written, 0, "", kPrinted, "");
  EXPECT_TRUE(p.would_change());
  EXPECT_EQ(p.added, std::vector<std::string>{"44"});
  EXPECT_EQ(p.removed, std::vector<std::string>{"42"});
  EXPECT_EQ(p.changed, (std::vector<std::string>{"pjsip_wizard.conf", "extensions.conf"}));
  EXPECT_EQ(p.unchanged, std::vector<std::string>{"pjsip.conf"});
  EXPECT_EQ(p.realm, "DH_7");
  EXPECT_EQ(p.json().text(),
            R"({"status": 0, "virtual": [12, 44], "real": [7], "realm": "DH_7", "added": ["44"], )"
            R"("removed": ["42"], "changed": ["pjsip_wizard.conf", "extensions.conf"], )"
            R"("unchanged": ["pjsip.conf"], "would_change": true})");

  // The same set on both sides gives empty lists even though the tool printed its apartments.
  const Preview same = judge(written, written, 0, "", kPrinted, "");
  EXPECT_FALSE(same.would_change());
  EXPECT_TRUE(same.added.empty() && same.removed.empty() && same.changed.empty());
}

TEST(Judge, AFailingRunGivesTheToolsOwnWordsAndChangesNothing) {
  const FileSet installed = file_set(wizard({"12"}), "base", "dialplan");
  // The written set is empty, so a plain comparison would report the installed files as changed.
  // Status 101 must keep that from happening. With no failure text passed in, the words are taken
  // from the error output, without its line end.
  const Preview p = judge(installed, file_set(std::nullopt, std::nullopt, std::nullopt), 101, "",
                          "Start Dahua config script Version:0.1.2\n",
                          "failed to get contact record 2: the door station answered 500\n");
  EXPECT_FALSE(p.ran());
  EXPECT_FALSE(p.would_change());
  EXPECT_EQ(p.failure, "failed to get contact record 2: the door station answered 500");
  EXPECT_TRUE(p.changed.empty());
}

TEST(Judge, ComparesNoMoreSectionsThanABuildingHasAndCountsTheRest) {
  // In place of kMaxApartmentSections, so that no file of 100,000 sections
  // is made to pass it.
  constexpr size_t kBound = 20;
  // Holds 24 apartments: 0 to 22 and one name of the greatest length. With a bound of 20, the last
  // four are left out.
  std::vector<std::string> swollen;
  for (size_t n = 0; n < kBound + 3; ++n) swollen.push_back(std::to_string(n));
  swollen.push_back(std::string(kMaxSectionName, '1'));
  std::vector<std::string> ten;
  for (size_t n = 0; n < 10; ++n) ten.push_back(std::to_string(n));
  struct Case {
    std::string what;
    std::vector<std::string> installed;
    std::vector<std::string> written;
    size_t removed;
    size_t installed_beyond;
    size_t written_beyond;
    std::string json_part;
    std::optional<size_t> known = std::nullopt;  // what the caller knows the building holds
  };
  // In the first case 20 of 24 sections are kept and 12 is among them, so 19 are removed and 4 lie
  // beyond. With 3 known and one written, 3 of ten are kept and 7 lie beyond; with five written, 5
  // are kept and 5 lie beyond. In the last case the bound falls on the written file, and nothing
  // is removed because its first 20 sections include 12.
  const std::vector<Case> cases = {
      {"a wizard file another account swelled",
       swollen,
       {"12"},
       kBound - 1,
       4,
       0,
       R"("installed_sections_beyond": 4, "changed")"},
      // The guard knows the building holds 3: no more of the installed
      // file is kept than that, or than the station's records where more.
      {"another account's sections in a building known to hold 3",
       ten,
       {"12"},
       3,
       7,
       0,
       R"("removed": ["0", "1", "2"], "installed_sections_beyond": 7)",
       3},
      {"the same, the station holding more than was known",
       ten,
       {"12", "13", "14", "15", "16"},
       5,
       5,
       0,
       R"("removed": ["0", "1", "2", "3", "4"], "installed_sections_beyond": 5)",
       3},
      {"a run that would write past the bound",
       {"12"},
       swollen,
       0,
       0,
       4,
       R"("written_sections_beyond": 4, "changed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Preview p = judge(file_set(wizard(c.installed), "base", "dialplan"),
                            file_set(wizard(c.written), "base", "dialplan"), 0, "", kPrinted, "",
                            c.known, kBound);
    EXPECT_EQ(p.removed.size(), c.removed);
    // The exact number added differs by case, so just the bound is checked: the last case adds 19,
    // the others fewer.
    EXPECT_LE(p.added.size(), kBound);
    EXPECT_EQ(p.installed_beyond, c.installed_beyond);
    EXPECT_EQ(p.written_beyond, c.written_beyond);
    EXPECT_NE(p.json().text().find(c.json_part), std::string::npos);
  }
}

// The private run's report is read back whole and checked, field by
// field: anything else is no run to judge by.
TEST(PrivateReport, IsReadBackWholeOrNotAtAll) {
  PrivateRun run;
  run.status = 101;
  run.failure = "";
  run.out = kPrinted;
  run.err = "failed\n";
  // Has present files and an absent one, so both kinds go through the round trip.
  run.written = file_set(wizard({"12"}), "p", std::nullopt);
  const std::string whole = run_report(run);
  EXPECT_EQ(read_report(whole), run);
  PrivateRun ended;  // ended by us: no status
  ended.failure = "kt-dahua-set did not finish within 1 s";
  // An absent file is read back as an entry holding nothing, so the expected set names its three
  // files as absent instead of being left default.
  ended.written = file_set(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(read_report(run_report(ended)), ended);
  EXPECT_EQ(read_report(failure_report("cannot mount a private /tmp")),
            tl::unexpected(std::string("cannot mount a private /tmp")));

  // Fields as the parent would get them from a child gone wrong.
  const auto field = [](std::string_view text) {
    const uint64_t n = text.size();
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + std::string(text);
  };
  const std::string files =
      field("present") + field("x") + field("absent") + field("") + field("absent") + field("");
  // What follows the kind and the status in a sound report: failure, output, error output, then a
  // presence and a contents field per file.
  const std::string tail = field("") + field("out") + field("err") + files;
  // Each entry spoils one thing in an otherwise readable report. For the unknown presence word,
  // the file fields are cut off the tail and put back with the first pair replaced, so the field
  // count stays right.
  const struct {
    const char* what;
    std::string report;
    std::string error;
  } damaged[] = {
      {"nothing", "", "the preview ended without a report"},
      {"cut short", whole.substr(0, whole.size() - 1), "the preview's report is incomplete"},
      {"more than a report", whole + field(""), "the preview's report is incomplete"},
      {"a kind it does not know", field("okay") + field("0") + tail,
       "the preview's report is incomplete"},
      {"a status that is no number", field("ok") + field("0x1") + tail,
       "the preview's report is incomplete"},
      {"a status beyond any exit", field("ok") + field("256") + tail,
       "the preview's report is incomplete"},
      {"a file neither present nor absent",
       field("ok") + field("0") + tail.substr(0, tail.size() - files.size()) + field("gone") +
           field("x") + files.substr(field("present").size() + field("x").size()),
       "the preview's report is incomplete"},
      {"an error without its words", field("error"), "the preview failed without saying why"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    auto read = read_report(c.report);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // The same hand-built pieces, undamaged, are accepted. This shows that the refusals above come
  // from the damage and not from how the fields were built.
  EXPECT_TRUE(read_report(field("ok") + field("0") + tail));
}

}  // namespace
}  // namespace kt::preview
