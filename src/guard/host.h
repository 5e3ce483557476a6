#pragma once

// The host as the guard meets it: commands to run and a clock. The real one
// starts programs; tests give one that answers from a script.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "asterisk/files.h"
#include "base/process.h"
#include "preview/preview.h"

namespace kt::guard {

struct Outcome {
  std::optional<int> status;  // the exit status; none when it did not end by itself
  std::string output;         // standard output and error as they came (bounded)
  std::string failure;        // why there is no status, for messages
  bool ok() const { return status && *status == 0; }
};

struct ToolOutcome {
  std::optional<int> status;  // none: killed by a signal, or never started
  std::string out;            // its standard output
  std::string err;            // its standard error (bounded)
  std::string failure;        // "killed by signal 15", "did not end within 900 s", ...
};

class Host {
 public:
  virtual ~Host() = default;
  // Runs a command, its output captured; it is killed after `limit`.
  virtual Outcome command(const std::vector<std::string>& argv, std::chrono::seconds limit) = 0;
  // Asks Asterisk's console (`asterisk -rx <command>`). Its client reads
  // the configuration in Asterisk's folder, which the daemon's account
  // owns, so it runs with that account's rights; what it says is that
  // account's word.
  virtual Outcome console(const std::string& command, std::chrono::seconds limit) = 0;
  // Runs the tool in the folder `workdir` (a descriptor) with its output
  // going to files there, so that it goes on whatever becomes of us; ended
  // after `limit`. It gets the host's lock that we hold (`lock_fd`), which
  // it would otherwise find taken.
  virtual ToolOutcome tool(const std::filesystem::path& program, int workdir,
                           std::chrono::seconds limit, int lock_fd) = 0;
  // What a run would change, found by the real tool where it can change
  // nothing (kt-dahua-set-preview's way).
  virtual tl::expected<preview::Preview, std::string> preview(const preview::Options& options) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void pause(std::chrono::milliseconds time) = 0;
};

// Whom to ask Asterisk as: the owner of its folder, with that account's
// primary group (the folder's group where the system knows no such
// account). None when root owns the folder: root's own configuration.
tl::expected<std::optional<Account>, std::string> asterisk_account(
    const std::filesystem::path& asterisk_dir);

// The machine itself.
class RealHost : public Host {
 public:
  explicit RealHost(std::filesystem::path asterisk_dir = kAsteriskDir)
      : asterisk_dir_(std::move(asterisk_dir)) {}
  Outcome command(const std::vector<std::string>& argv, std::chrono::seconds limit) override;
  // The same, run as `account` where one is given.
  Outcome command_as(const std::optional<Account>& account, const std::vector<std::string>& argv,
                     std::chrono::seconds limit);
  Outcome console(const std::string& command, std::chrono::seconds limit) override;
  ToolOutcome tool(const std::filesystem::path& program, int workdir, std::chrono::seconds limit,
                   int lock_fd) override;
  tl::expected<preview::Preview, std::string> preview(const preview::Options& options) override;
  std::chrono::steady_clock::time_point now() override;
  void pause(std::chrono::milliseconds time) override;

 private:
  std::filesystem::path asterisk_dir_;
};

}  // namespace kt::guard
