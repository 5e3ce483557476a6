#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/failure.h"

namespace kt {

// Where progress texts go. Every write reaches its destination before write()
// returns, so the console is flushed at every line end by construction.
class Console {
 public:
  virtual ~Console() = default;
  // Writes all of `text`; the error is the system error's description.
  virtual tl::expected<void, std::string> write(std::string_view text) = 0;
};

// An unbuffered console on a file descriptor (standard output or error).
class FdConsole : public Console {
 public:
  explicit FdConsole(int fd) : fd_(fd) {}
  tl::expected<void, std::string> write(std::string_view text) override;

 private:
  int fd_;
};

// The fatal stop for a failed write to standard output.
Stop output_stop(const std::string& cause);

}  // namespace kt
