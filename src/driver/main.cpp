// kt-dahua-set: makes this Asterisk host the SIP bridge between the
// building's Dahua door station and the cloud intercom service, in one run.

#include <csignal>

#include "base/console.h"
#include "driver/run.h"

int main() {
  // A vanished reader of our output must be a failed write, not a killing signal.
  std::signal(SIGPIPE, SIG_IGN);
  kt::FdConsole out(1);
  kt::FdConsole err(2);
  // The shipped paths and commands: the settings file, /etc/asterisk, sudo.
  return kt::run(kt::RunEnvironment{}, out, err);
}
