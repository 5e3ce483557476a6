#pragma once

// Starting other programs as root: the PBX's restart command, and the
// guard's tool run, service manager and Asterisk console.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace kt {

// Where a program is looked for: `name` itself when it holds a "/", else in
// the absolute entries of PATH. An empty or relative entry (".") names
// whatever folder we were started in, which may be one that another account
// can write, so it is passed over, as Go's os/exec does.
std::vector<std::string> program_candidates(const std::string& name);

// A user and group id to run as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Account&) const = default;
};

struct Launch {
  std::vector<std::string> argv;  // argv[0] is looked for as above
  // Where to start it from instead, argv[0] left as it is for the program.
  std::string program;
  // Descriptors for the child's standard streams; -1 keeps ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string cwd;  // empty: ours
  // A descriptor handed to the program, open across exec, and the variable
  // of its environment that names its number there (the host's lock).
  int handed_fd = -1;
  std::string handed_fd_variable;
  // A folder to start it in, by descriptor: no name of it is looked up
  // again, whoever can rename what lies above it. -1: `cwd`.
  int cwd_fd = -1;
  // The account to run it as, rights dropped in the child before the exec
  // (no supplementary groups); none: ours.
  std::optional<Account> account;
};

// Starts the program with SIGPIPE's default handling and no signal held,
// whatever we ignore or hold. The first candidate that starts wins; one that
// is missing or not fit is passed over as execvp does. The error is errno's.
tl::expected<pid_t, int> start_program(const Launch& launch);

// The command line as messages show it.
std::string shown_command(const std::vector<std::string>& argv);

// Waits for the child's end and gives its wait status.
tl::expected<int, std::string> wait_for(pid_t pid);

// Waits until `deadline` at most: the wait status, or nothing while it runs.
tl::expected<std::optional<int>, std::string> wait_until(
    pid_t pid, std::chrono::steady_clock::time_point deadline);

// Ends a child that has had its time: SIGTERM, so that it can leave things
// whole (the tool holds signals while it installs), then SIGKILL if it has
// not ended within `grace`. Gives its wait status.
int end_program(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace kt
