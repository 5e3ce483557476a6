#pragma once

#include <string>

namespace kt {

// "200 OK", "401 Unauthorized", "299 <unknown status code>": the code and
// our own reason phrase, whatever phrase the server sent.
std::string status_text(long code);

}  // namespace kt
