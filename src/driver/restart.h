#pragma once

#include <tl/expected.hpp>

#include "base/failure.h"

namespace kt {

// Runs `sudo systemctl restart asterisk` through PATH, sharing our standard
// streams (sudo may ask for a password), and waits for it. Its exit status is
// not ours to judge; only a command that cannot be started or waited for fails.
tl::expected<void, Failure> restart_pbx();

}  // namespace kt
