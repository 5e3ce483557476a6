#pragma once

// A host whose Asterisk the test plays: the service manager's and the
// console's answers as Asterisk 22 gives them, and a clock that moves only
// when the guard pauses.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guard/host.h"

namespace kt::testing {

// "pjsip show registrations" as Asterisk prints it.
std::string registration_table(const std::map<std::string, std::string>& states);
// "pjsip show endpoints", the endpoints' names alone mattering.
std::string endpoint_table(const std::set<std::string>& names);

class FakeAsterisk : public guard::Host {
 public:
  bool active = true;
  bool booted = true;
  std::map<std::string, std::string> registrations;  // by section
  std::set<std::string> endpoints;
  // Called on each look at the registrations, to let them move on.
  std::function<void(FakeAsterisk&)> on_look;
  // Called on "systemctl restart asterisk"; the status it gives.
  std::function<int(FakeAsterisk&)> on_restart = [](FakeAsterisk&) { return 0; };
  // Any other command: its outcome, or nothing for "no such command here".
  std::function<std::optional<guard::Outcome>(const std::string& call)> on_other;
  // The tool's run: gets its working folder's descriptor.
  std::function<guard::ToolOutcome(int workdir)> on_tool;

  std::vector<std::string> calls;  // each command as one string
  int restarts = 0;
  // What a preview finds; none scripted, it fails.
  std::function<tl::expected<preview::Preview, std::string>(const preview::Options&)> on_preview;
  int previews = 0;
  int tool_runs = 0;
  int tool_lock_fd = -1;  // the lock the last tool run was handed

  // Every section of `names` registered, with an endpoint.
  void working(const std::vector<std::string>& names);

  guard::Outcome command(const std::vector<std::string>& argv, std::chrono::seconds limit) override;
  // "asterisk -rx <command>", answered as `command` answers it.
  guard::Outcome console(const std::string& command, std::chrono::seconds limit) override;
  guard::ToolOutcome tool(const std::filesystem::path& program, int workdir,
                          std::chrono::seconds limit, int lock_fd) override;
  tl::expected<preview::Preview, std::string> preview(const preview::Options& options) override;
  std::chrono::steady_clock::time_point now() override { return now_; }
  void pause(std::chrono::milliseconds time) override { now_ += time; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace kt::testing
