/*
 * Checks the wizard text builder and the reader of its apartment sections. The builder tests
 * compare whole texts with what the expected_wizard helper gives for the same values and
 * apartments, so a change in order, spacing or escaping shows. The reader is run over such a text
 * as well as over hand-made ones, which ties the form written to the form read back.
 */
#include "asterisk/wizard.h"

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "support/expected_files.h"
#include "text/text.h"

namespace kt {
namespace {

using testing::expected_wizard;
using testing::WizardValues;

const Config kConfig{"cloud-user", "cloud-pass", "10.0.0.5", "door-pass"};
const WizardValues kUsual{"cloud-user", "cloud-pass", "10.0.0.5"};

// The lists are deliberately unsorted and hold both ends of the 16-bit range, 0 and 65535, so the
// order given must be the order written.
TEST(BuildWizardText, WritesTheTemplateThenPlainThenHash99Entries) {
  const RoomPlan rooms{{12, 0}, {7, 65535}};
  EXPECT_EQ(build_wizard_text(kConfig, rooms, WriterSettings{}),
            expected_wizard(kUsual, {12, 0}, {7, 65535}));
}

TEST(BuildWizardText, EmptyListsGiveTheTemplateAlone) {
  EXPECT_EQ(build_wizard_text(kConfig, RoomPlan{}, WriterSettings{}),
            expected_wizard(kUsual, {}, {}));
}

TEST(BuildWizardText, InsertsValuesAsTheyStand) {
  const Config odd{"", "pa\nss", "", "unused"};
  const std::string text =
      build_wizard_text(odd, RoomPlan{{5, 5}, {5}}, WriterSettings{"999", "x"});
  EXPECT_EQ(text, expected_wizard({"", "pa\nss", "", "999"}, {5, 5}, {5}));
  // The # of the second kind of entry stands as %23 in a SIP URI, so apartment 5 is written as
  // 5%2399. The empty host leaves nothing between @ and :5060.
  EXPECT_NE(text.find("registration/client_uri   = sip:5%2399@:5060\n"), std::string::npos);
  // The door station's password must not reach the file.
  EXPECT_EQ(text.find("unused"), std::string::npos);
  EXPECT_EQ(text.find("qmtakvu3"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Each semicolon gains one backslash, and a backslash already there is not doubled: the password
// abc;def\; is written as abc\;def\\; with its last semicolon escaped once more.
TEST(BuildWizardText, EscapesSemicolonsThatAsteriskWouldReadAsComments) {
  const Config config{"us;er", "abc;def\\;", "10.0.0.5", "door;pass"};
  const std::string text = build_wizard_text(config, RoomPlan{{12}, {}}, WriterSettings{";x", "y"});
  EXPECT_EQ(text, expected_wizard({"us\\;er", "abc\\;def\\\\;", "10.0.0.5", "\\;x"}, {12}, {}));
}

// The configured port 8080 is dropped, while the colons inside the bracketed IPv6 host are not
// taken for a port.
TEST(BuildWizardText, AimsSipAtTheDoorStationsHostOnPort5060) {
  const Config with_port{"cloud-user", "cloud-pass", "[fe80::1]:8080", "door-pass"};
  EXPECT_EQ(build_wizard_text(with_port, RoomPlan{{12}, {7}}, WriterSettings{}),
            expected_wizard({"cloud-user", "cloud-pass", "[fe80::1]"}, {12}, {7}));
}

// Makes a section for each number from `from` up to but not including `to`, after a trunk section
// that must not be counted.
std::string sections_text(size_t from, size_t to) {
  std::string text = "[kta_dahua_uid]\ntype = wizard\n";
  for (size_t n = from; n < to; ++n) text += "\n[kv_" + std::to_string(n) + "](kv-template)\n";
  return text;
}

TEST(ApartmentSections, KeepsTheBoundAndCountsWhatIsBeyondIt) {
  // With the three bytes of "kv_" in front, these come to 32 bytes, the longest name kept, and to
  // 33, one too many.
  const std::string longest(kMaxSectionName - 3, '9');
  const std::string too_long(kMaxSectionName - 2, '9');
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> first_names;  // the names kept, or the first of them
    size_t kept;
    size_t beyond;
  };
  // A look-alike line is neither kept nor counted: a space before or after it, or another
  // template, rules it out. A CR before the LF, or a last line without LF, does not.
  const std::vector<Case> cases = {
      {"the tool's own file",
       expected_wizard(kUsual, {12, 0}, {7, 65535}),
       {"kv_12", "kv_0", "kv_7#99", "kv_65535#99"},
       4,
       0},
      {"lines that only look like sections",
       "[kv-template](!)\n [kv_1](kv-template)\n[kv_2](kv-template) \n[kv_3](other)\n"
       "[kv_4](kv-template)\r\n[kv_5](kv-template)",
       {"kv_4", "kv_5"},
       2,
       0},
      {"a name of the longest length kept, a longer one counted",
       "[kv_" + too_long + "](kv-template)\n[kv_" + longest + "](kv-template)\n",
       {"kv_" + longest},
       1,
       1},
      {"as many sections as a building may have",
       sections_text(0, kMaxApartmentSections),
       {"kv_0", "kv_1"},
       kMaxApartmentSections,
       0},
      // What the account appends past the bound is counted, never kept.
      {"sections past the bound",
       sections_text(0, kMaxApartmentSections + 7),
       {"kv_0", "kv_1"},
       kMaxApartmentSections,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ApartmentSections found = apartment_sections(c.text);
    ASSERT_EQ(found.names.size(), c.kept);
    EXPECT_EQ(found.beyond, c.beyond);
    // Only the leading names are compared, so the large cases need not list thousands; the size
    // asserted above keeps the iterator within the vector.
    EXPECT_EQ(std::vector<std::string>(
                  found.names.begin(),
                  found.names.begin() + static_cast<std::ptrdiff_t>(c.first_names.size())),
              c.first_names);
    // The last name kept shows that the bound cuts off the end of the file, not its start.
    if (c.kept == kMaxApartmentSections) {
      EXPECT_EQ(found.names.back(), "kv_" + std::to_string(kMaxApartmentSections - 1));
    }
  }
}

}  // namespace
}  // namespace kt
