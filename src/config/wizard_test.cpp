/*
 * Pins down the exact text that build_wizard_text makes from a Config, a RoomPlan and
 * WriterSettings, together with the stored wizard_template it starts from. head_of_file gives the
 * expected text before the rooms, and the tests append the expected room entries and compare the
 * whole result or its two ends. The stored template has CR LF line ends and none after its last
 * line, while the built text has plain LF and a closing one, so the two forms are checked
 * separately.
 */
#include "config/wizard.h"

#include <gtest/gtest.h>

#include "build_info.h"
#include "text/text.h"

namespace kt {
namespace {

const std::string kHost = cloud_sip_host;

// The 43 template lines after the rules, for these settings.
std::string head_of_file(const std::string& uid, const std::string& pwd, const std::string& ip) {
  // The host goes in three times (remote_hosts, outbound_proxy, from_domain), uid and pwd once
  // each, and ip only in the kv-template section. The last line ends in "\n" here, which the
  // stored template lacks, so a builder that merely substituted values would not match.
  return "[kta_dahua_uid]\n"
         "type = wizard\n"
         "transport = transport-udp\n"
         "remote_hosts = " +
         kHost +
         ":5060\n"
         "sends_auth = yes\n"
         "sends_registrations = yes\n"
         "\n"
         "outbound_auth/username = " +
         uid +
         "\n"
         "outbound_auth/password = " +
         pwd +
         "\n"
         "\n"
         "endpoint/outbound_proxy = sip:" +
         kHost +
         ":5060\n"
         "endpoint/from_domain   = " +
         kHost +
         "\n"
         "endpoint/from_user     = ZORBANEK\n"
         "endpoint/contact_user  = ZORBANEK\n"
         "\n"
         "endpoint/allow = !all,ulaw,alaw\n"
         "endpoint/direct_media = false\n"
         "endpoint/allow_subscribe = no\n"
         "endpoint/context = from-vornex\n"
         "\n"
         "; ================================\n"
         "; Шаблон для всех квартир Dahua\n"
         "; ================================\n"
         "[kv-template](!)\n"
         "type = wizard\n"
         "transport = transport-udp\n"
         "remote_hosts = " +
         ip +
         ":5060\n"
         "\n"
         "sends_auth = yes\n"
         "sends_registrations = yes\n"
         "\n"
         "registration/expiration = 300\n"
         "registration/retry_interval = 60\n"
         "registration/forbidden_retry_interval = 600\n"
         "\n"
         "endpoint/context = from-dahua\n"
         "endpoint/allow = !all,ulaw,alaw\n"
         "endpoint/direct_media = false\n"
         "endpoint/allow_subscribe = no\n"
         "\n"
         "endpoint/force_rport = yes\n"
         "endpoint/rewrite_contact = yes\n"
         "endpoint/rtp_symmetric = yes\n";
}

// Given by position: the first two values end up as the outbound_auth pair, the third as the
// station's address, and the fourth is expected nowhere in the output.
const Config kConfig{"cloud-user", "cloud-pass", "10.0.0.5", "door-pass"};

TEST(WizardTemplate, IsStoredWithCrLfAndNoFinalLineEnd) {
  // 43 lines come from 42 line ends, because the last line is not terminated; the next check pins
  // that last line.
  EXPECT_EQ(text::split_lines(wizard_template).size(), 43u);
  EXPECT_TRUE(wizard_template.ends_with("endpoint/rtp_symmetric = yes"));
  EXPECT_TRUE(wizard_template.starts_with("[kta_dahua_uid]\r\ntype = wizard\r\n"));
  EXPECT_NE(wizard_template.find("remote_hosts_kta = " + kHost + ":5060\r\n"), std::string::npos);
  // A literal that the built text must no longer hold; InsertsValuesAsTheyStand looks for it again
  // after the build.
  EXPECT_NE(wizard_template.find("outbound_auth/password = qmtakvu3\r\n"), std::string::npos);
}

TEST(BuildWizardText, WritesTheTemplateThenPlainThenHash99Entries) {
  // The first list gives plain entries and the second gives entries with "#99". 12 stands before 0
  // to show that the given order is kept rather than sorted, and 0 and 65535 are the ends of the
  // 16-bit range.
  const RoomPlan rooms{{12, 0}, {7, 65535}};
  // Only the URI escapes the hash: 7#99 becomes 7%2399, which is "%23" followed by the digits 99.
  // A bare "#" would start a fragment in a URI. The section name, username and contact_user keep
  // "7#99" as it is.
  EXPECT_EQ(build_wizard_text(kConfig, rooms, WriterSettings{}),
            head_of_file("cloud-user", "cloud-pass", "10.0.0.5") +
                "\n"
                "[kv_12](kv-template)\n"
                "outbound_auth/username = 12\n"
                "outbound_auth/password = 480917\n"
                "registration/client_uri   = sip:12@10.0.0.5:5060\n"
                "registration/contact_user = 12\n"
                "\n"
                "[kv_0](kv-template)\n"
                "outbound_auth/username = 0\n"
                "outbound_auth/password = 480917\n"
                "registration/client_uri   = sip:0@10.0.0.5:5060\n"
                "registration/contact_user = 0\n"
                "\n"
                "[kv_7#99](kv-template)\n"
                "outbound_auth/username = 7#99\n"
                "outbound_auth/password = 480917\n"
                "registration/client_uri   = sip:7%2399@10.0.0.5:5060\n"
                "registration/contact_user = 7#99\n"
                "\n"
                "[kv_65535#99](kv-template)\n"
                "outbound_auth/username = 65535#99\n"
                "outbound_auth/password = 480917\n"
                "registration/client_uri   = sip:65535%2399@10.0.0.5:5060\n"
                "registration/contact_user = 65535#99\n");
}

TEST(BuildWizardText, EmptyListsGiveTheTemplateAlone) {
  // The text ends right after the template's last line, so the blank line before a room belongs to
  // that room's entry and not to the head.
  EXPECT_EQ(build_wizard_text(kConfig, RoomPlan{}, WriterSettings{}),
            head_of_file("cloud-user", "cloud-pass", "10.0.0.5"));
}

TEST(BuildWizardText, InsertsValuesAsTheyStand) {
  // Empty values and a line break inside the password show that nothing is checked, quoted or
  // escaped on the way in. The last value is a marker that is searched for below.
  const Config odd{"", "pa\nss", "", "unused"};
  const std::string text =
      build_wizard_text(odd, RoomPlan{{5, 5}, {5}}, WriterSettings{"999", "x"});
  EXPECT_TRUE(text.starts_with(head_of_file("", "pa\nss", ""))) << text;
  // With an empty address the URI shrinks to "sip:5@:5060", and the password is now the first
  // WriterSettings value, 999.
  const std::string entry =
      "\n[kv_5](kv-template)\noutbound_auth/username = 5\noutbound_auth/password = 999\n"
      "registration/client_uri   = sip:5@:5060\nregistration/contact_user = 5\n";
  // Room 5 stands twice in the first list and once in the second. Each occurrence gets its own
  // entry, so duplicates are not merged within a list or across the two.
  EXPECT_TRUE(text.ends_with(entry + entry +
                             "\n[kv_5#99](kv-template)\noutbound_auth/username = 5#99\n"
                             "outbound_auth/password = 999\n"
                             "registration/client_uri   = sip:5%2399@:5060\n"
                             "registration/contact_user = 5#99\n"))
      << text;
  EXPECT_EQ(text.find("unused"), std::string::npos);
  EXPECT_EQ(text.find("qmtakvu3"), std::string::npos);
  // The stored CR LF line ends must not leak into the result, even as a single CR.
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace kt
