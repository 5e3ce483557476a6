#pragma once

#include <string>

namespace kt {

// "No such file or directory (os error 2, ENOENT)": number, kind and message,
// so a report can be searched for and understood without looking anything up.
std::string describe_errno(int err);

}  // namespace kt
