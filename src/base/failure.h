#pragma once

#include <string>

namespace kt {

// A failure that ends the run at once (exit status 101). `message` names the
// step that could not go on, `cause` is the underlying error's description.
struct Stop {
  std::string message;
  std::string cause;
};

// A failure handed back to the driver, which reports it and exits with 1.
struct Failure {
  std::string description;
};

}  // namespace kt
