#include "driver/restart.h"

#include "base/process.h"
#include "base/sys_error.h"

namespace kt {

tl::expected<void, Failure> restart_pbx(const std::vector<std::string>& command) {
  if (command.empty()) return tl::unexpected(Failure{"no restart command"});
  const std::string shown = shown_command(command);
  // Our standard streams are shared (sudo may ask for a password); the
  // command gets SIGPIPE's default handling back and none of our held signals.
  Launch launch;
  launch.argv = command;
  auto pid = start_program(launch);
  if (!pid) {
    return tl::unexpected(Failure{"cannot start " + shown + ": " + describe_errno(pid.error())});
  }
  if (auto ended = wait_for(*pid); !ended) {
    return tl::unexpected(Failure{"waiting for " + shown + " failed: " + ended.error()});
  }
  return {};
}

}  // namespace kt
