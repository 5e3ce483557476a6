#include "asterisk/wizard.h"

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "support/expected_files.h"
#include "text/text.h"

namespace kt {
namespace {

using testing::expected_wizard;
using testing::WizardValues;

const std::string kHost = cloud_sip_host;
const Config kConfig{"cloud-user", "cloud-pass", "10.0.0.5", "door-pass"};
const WizardValues kUsual{"cloud-user", "cloud-pass", "10.0.0.5"};

TEST(WizardTemplate, IsStoredWithCrLfAndNoFinalLineEnd) {
  EXPECT_EQ(text::split_lines(wizard_template).size(), 43u);
  EXPECT_TRUE(wizard_template.ends_with("endpoint/rtp_symmetric = yes"));
  EXPECT_TRUE(wizard_template.starts_with("[kta_dahua_uid]\r\ntype = wizard\r\n"));
  EXPECT_NE(wizard_template.find("remote_hosts_kta = " + kHost + ":5060\r\n"), std::string::npos);
  EXPECT_NE(wizard_template.find("outbound_auth/password = qmtakvu3\r\n"), std::string::npos);
}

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
  EXPECT_NE(text.find("registration/client_uri   = sip:5%2399@:5060\n"), std::string::npos);
  EXPECT_EQ(text.find("unused"), std::string::npos);
  EXPECT_EQ(text.find("qmtakvu3"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(BuildWizardText, EscapesSemicolonsThatAsteriskWouldReadAsComments) {
  const Config config{"us;er", "abc;def\\;", "10.0.0.5", "door;pass"};
  const std::string text = build_wizard_text(config, RoomPlan{{12}, {}}, WriterSettings{";x", "y"});
  EXPECT_EQ(text, expected_wizard({"us\\;er", "abc\\;def\\\\;", "10.0.0.5", "\\;x"}, {12}, {}));
}

TEST(BuildWizardText, AimsSipAtTheDoorStationsHostOnPort5060) {
  const Config with_port{"cloud-user", "cloud-pass", "[fe80::1]:8080", "door-pass"};
  EXPECT_EQ(build_wizard_text(with_port, RoomPlan{{12}, {7}}, WriterSettings{}),
            expected_wizard({"cloud-user", "cloud-pass", "[fe80::1]"}, {12}, {7}));
}

}  // namespace
}  // namespace kt
