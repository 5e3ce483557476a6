#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/failure.h"

namespace kt {

// The command that restarts the PBX on a Debian host.
inline const std::vector<std::string> kRestartCommand = {"sudo", "systemctl", "restart",
                                                         "asterisk"};

// Runs `command` (its program found through the absolute entries of PATH),
// sharing our standard streams (sudo may ask for a password), and waits for
// it. Its exit status is not ours to judge; only a command that cannot be
// started or waited for fails.
tl::expected<void, Failure> restart_pbx(const std::vector<std::string>& command = kRestartCommand);

}  // namespace kt
