#pragma once

// What the guard writes for scripted buildings, kept whole under
// tests/data: its reports (guard-reports), the contract between the guard
// and the role's filter plugin, whose tests read these very files, and its
// metrics (metrics), which promtool and the alert rules' tests read. A key
// renamed on one side then fails the other side's tests too.

#include <filesystem>
#include <string>

namespace kt::testing {

// Compares `json` (a report) with tests/data/guard-reports/<name>.json,
// whole, after the parts that differ from run to run are made plain: the
// test's own folder `root` becomes ROOT, times in seconds since the epoch
// become 0. With KT_REGENERATE=1 in the environment, writes it instead.
void expect_report_file(const std::string& name, const std::string& json,
                        const std::filesystem::path& root);

// Compares `text` with the file tests/data/<relative> whole; with
// KT_REGENERATE=1 in the environment, writes it instead. `whose` says who
// else reads the file, for the message.
void expect_data_file(const std::string& relative, const std::string& text,
                      const std::string& whose);

}  // namespace kt::testing
