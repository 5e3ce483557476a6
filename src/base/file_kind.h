#pragma once

#include <sys/stat.h>

namespace kt {

// What a file that is not a regular one is, for messages: "a FIFO", "a
// directory", ...
const char* file_kind(mode_t mode);

}  // namespace kt
