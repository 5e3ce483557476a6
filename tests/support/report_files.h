#pragma once

// The guard's reports of scripted buildings, kept whole under
// tests/data/guard-reports: the contract between the guard and the role's
// filter plugin, whose tests read these very files. A key renamed on one
// side then fails the other side's tests too.

#include <filesystem>
#include <string>

namespace kt::testing {

// Compares `json` (a report) with tests/data/guard-reports/<name>.json,
// whole, after the parts that differ from run to run are made plain: the
// test's own folder `root` becomes ROOT, times in seconds since the epoch
// become 0. With KT_REGENERATE=1 in the environment, writes it instead.
void expect_report_file(const std::string& name, const std::string& json,
                        const std::filesystem::path& root);

}  // namespace kt::testing
