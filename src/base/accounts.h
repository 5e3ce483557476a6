#pragma once

#include <sys/types.h>

#include <string>

namespace kt {

// An account's or a group's name for messages, "uid 1234" or "gid 1234"
// where the system knows none.
std::string account_name(uid_t uid);
std::string group_name(gid_t gid);

}  // namespace kt
