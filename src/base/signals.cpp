/*
 * Blocks the four signals for the calling thread, then restores the mask it had before, so that
 * holds can nest.
 */
#include "base/signals.h"

#include <pthread.h>

#include <initializer_list>

namespace kt {

HeldSignals::HeldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace kt
