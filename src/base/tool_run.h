#pragma once

// The tool's run under the guard and under the preview alike: started in a
// folder of its own by descriptor, its output going to files there (so that
// it goes on whatever becomes of us), handed the host's lock we hold, given
// a time to end by itself and then ended as end_program does.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace kt {

struct ToolJob {
  std::vector<std::string> argv;  // as Launch's
  std::string program;            // where to start it from instead, as Launch's
  // Where it runs, and where its output files "out" and "err" are made
  // (emptied when there); a folder that only we can change.
  int workdir = -1;
  int lock_fd = -1;  // the host's lock, handed to it; -1: none
  // Whole seconds as its callers give it; less only where a test needs to
  // see it pass.
  std::chrono::milliseconds limit{std::chrono::seconds(900)};
  std::chrono::milliseconds grace{std::chrono::seconds(10)};  // from SIGTERM to SIGKILL
  // What each of its outputs may hold; more, or less than it wrote, is
  // never judged as if it were all it said.
  size_t output_limit = 128 << 20;
  std::string too_large = "it is larger than 128 MiB";  // what is said of more
};

struct ToolEnd {
  std::optional<int> status;  // its exit status, when it ended by itself
  bool ended_by_us = false;   // none: it had not ended within the limit
  int signal = 0;             // the signal that ended it, ours or another's
  std::chrono::milliseconds limit{0};
  std::string out;  // its standard output and error, read back whole
  std::string err;

  // Why there is no status, for messages: "did not finish within 900 s"
  // (a limit of less than whole seconds in milliseconds), "killed by
  // signal 9"; empty when there is one.
  std::string ending() const;
};

// Runs the job. The error is why it did not run, or why what it wrote
// cannot be read back whole ("cannot start ...", "cannot read back the
// tool's standard output: ...").
tl::expected<ToolEnd, std::string> run_tool(const ToolJob& job);

}  // namespace kt
