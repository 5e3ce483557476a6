#pragma once

#include <string>
#include <string_view>

#include "base/console.h"

namespace kt::testing {

// Collects everything written, so a test can compare it byte for byte.
class StringConsole : public Console {
 public:
  tl::expected<void, std::string> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fails every write, as standard output does when its reader has gone.
class BrokenConsole : public Console {
 public:
  tl::expected<void, std::string> write(std::string_view /*text*/) override {
    return tl::unexpected(std::string("Broken pipe (os error 32, EPIPE)"));
  }
};

}  // namespace kt::testing
