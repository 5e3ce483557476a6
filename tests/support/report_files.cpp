/*
 * Compares a test's output with a file under TEST_DATA_DIR or, when KT_REGENERATE is 1, rewrites
 * that file. Reports are made plain first, then take the same path as other text.
 */
#include "support/report_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/temp_dir.h"

namespace kt::testing {

void expect_report_file(const std::string& name, const std::string& json,
                        const std::filesystem::path& root) {
  // With root /tmp/kt-test-a1, "/tmp/kt-test-a1/etc" becomes "ROOT/etc", and "started": 1700000000
  // becomes "started": 0.
  std::string plain = json;
  for (size_t at; (at = plain.find(root.string())) != std::string::npos;)
    plain.replace(at, root.string().size(), "ROOT");
  // Seconds since the epoch: ten digits, in the keys that hold them.
  plain = std::regex_replace(plain, std::regex(R"#("(started|recorded|looked)": [0-9]+)#"),
                             "\"$1\": 0");
  plain += "\n";
  expect_data_file("guard-reports/" + name + ".json", plain, "the role reads it");
}

void expect_data_file(const std::string& relative, const std::string& text,
                      const std::string& whose) {
  const std::filesystem::path file = std::filesystem::path(TEST_DATA_DIR) / relative;
  const char* regenerate = std::getenv("KT_REGENERATE");
  // Any value other than 1 still compares. The early return skips both expectations below, so a
  // writing run reports no difference.
  if (regenerate != nullptr && std::string(regenerate) == "1") {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text);
    return;
  }
  // A failed ASSERT leaves this function at once, so read_file, which throws when it cannot open a
  // file, is not reached.
  ASSERT_TRUE(std::filesystem::exists(file))
      << file << " is missing: run the test with KT_REGENERATE=1 to write it";
  EXPECT_EQ(text, read_file(file)) << relative << " changed: " << whose
                                   << "; run with KT_REGENERATE=1 to write it anew, then see"
                                      " that their tests pass";
}

}  // namespace kt::testing
