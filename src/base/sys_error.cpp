/*
 * Turns an errno value into a message, with the symbolic name left out where there is none.
 */
#include "base/sys_error.h"

#include <cstring>

namespace kt {

std::string describe_errno(int err) {
  const char* name = strerrorname_np(err);
  std::string text = strerror(err);
  text += " (os error " + std::to_string(err);
  if (name != nullptr) {
    text += ", ";
    text += name;
  }
  text += ")";
  return text;
}

}  // namespace kt
