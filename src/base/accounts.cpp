/*
 * Turns numeric user and group ids into names through the system's account database, falling back
 * to the number.
 */
#include "base/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <array>

namespace kt {

std::string account_name(uid_t uid) {
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An unknown id is reported as success with a null result, so both are checked; a failed lookup
  // also gives the number.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::array<char, 4096> buf{};
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return "gid " + std::to_string(gid);
}

}  // namespace kt
