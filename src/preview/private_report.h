#pragma once

// What the preview's private run hands back through its pipe: why it could
// not run the tool, or how the tool ended, what it printed and the files it
// wrote. Length-prefixed fields, read back checked: a report cut short or
// with a field it does not know is never judged.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "asterisk/file_set.h"

namespace kt::preview {

struct PrivateRun {
  std::optional<int> status;  // the tool's exit status; none when it did not end by itself
  std::string failure;        // why there is none
  std::string out;
  std::string err;
  FileSet written;  // the Asterisk files, by the tool's own names

  bool operator==(const PrivateRun&) const = default;
};

std::string run_report(const PrivateRun& run);
std::string failure_report(std::string_view why);

// The run, or why there is none: the private run's own words, or that its
// report is incomplete.
tl::expected<PrivateRun, std::string> read_report(std::string_view report);

}  // namespace kt::preview
