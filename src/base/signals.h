#pragma once

#include <signal.h>

namespace kt {

// Holds back, for as long as it lives, the signals that end a run from a
// terminal or a service manager (SIGINT, SIGTERM, SIGHUP, SIGQUIT). One that
// comes meanwhile takes effect when the hold ends, so a step that must not
// be cut short (files half installed, a temporary one left with passwords
// inside) finishes first.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_{};
};

}  // namespace kt
