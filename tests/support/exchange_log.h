#pragma once

#include <string>
#include <string_view>

#include "base/status_text.h"
#include "station/digest_get.h"

namespace kt::testing {

// Writes down what an exchange reports, one line per step ("first: 401
// Unauthorized", "challenge: Digest ...", "second: 200 OK"; "no challenge"
// apart), and can stop it at a chosen step.
class ExchangeLog : public ExchangeObserver {
 public:
  bool first_status(long status) override { return step("first: " + status_text(status)); }
  bool no_challenge() override {
    warnings += "no challenge\n";
    return true;
  }
  bool challenge(std::string_view value) override {
    return step("challenge: " + std::string(value));
  }
  bool second_status(long status) override { return step("second: " + status_text(status)); }

  std::string steps;
  std::string warnings;
  int stop_at = -1;  // the step (0, 1, 2) whose hook says stop

 private:
  bool step(const std::string& line) {
    steps += line + "\n";
    return count_++ != stop_at;
  }
  int count_ = 0;
};

}  // namespace kt::testing
