#include "preview/preview.h"

#include <gtest/gtest.h>

#include "support/file_sets.h"

namespace kt::preview {
namespace {

using testing::file_set;

std::string wizard(const std::vector<std::string>& apartments) {
  std::string text = "[kta_dahua_uid]\ntype = wizard\n";
  for (const std::string& a : apartments) text += "\n[kv_" + a + "](kv-template)\n";
  return text;
}

const char* const kPrinted =
    "Start Dahua config script Version:0.1.2\n"
    "WWW-Authenticate: Digest realm=\"DH_7\", nonce=\"n\"\n"
    "Дилплан виртуальный:\n[12, 44]\nДилплан реальный:\n[7]\nDone!\n";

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

  const Preview same = judge(written, written, 0, "", kPrinted, "");
  EXPECT_FALSE(same.would_change());
  EXPECT_TRUE(same.added.empty() && same.removed.empty() && same.changed.empty());
}

TEST(Judge, AFailingRunGivesTheToolsOwnWordsAndChangesNothing) {
  const FileSet installed = file_set(wizard({"12"}), "base", "dialplan");
  const Preview p = judge(installed, file_set(std::nullopt, std::nullopt, std::nullopt), 101, "",
                          "Start Dahua config script Version:0.1.2\n",
                          "failed to get contact record 2: the door station answered 500\n");
  EXPECT_FALSE(p.ran());
  EXPECT_FALSE(p.would_change());
  EXPECT_EQ(p.failure, "failed to get contact record 2: the door station answered 500");
  EXPECT_TRUE(p.changed.empty());
}

}  // namespace
}  // namespace kt::preview
