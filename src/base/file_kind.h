#pragma once

#include <sys/stat.h>

#include <string>

namespace kt {

// What a file that is not a regular one is, for messages: "a FIFO", "a
// directory", ...
const char* file_kind(mode_t mode);

// A file's permission bits as chmod takes them, "0640", for messages of the
// rooms that the text room's octal_mode is out of reach of.
std::string permission_text(mode_t mode);

}  // namespace kt
