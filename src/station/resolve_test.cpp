// The bounded look-up against a getaddrinfo of the test's own: this binary
// defines it, so the look-up thread calls it in place of the system's and no
// name server is asked. Nothing else is in this binary.

#include "station/resolve.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_delay_ms{0};   // how long the stand-in takes to answer
std::atomic<bool> g_held{false};  // whether its thread held the signals that end a run

bool holds_run_ending_signals() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&mask, sig) != 1) return false;
  }
  return true;
}

}  // namespace

// Knows no name.
extern "C" int getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                           addrinfo** res) {
  g_held = holds_run_ending_signals();
  std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms.load()));
  *res = nullptr;
  return EAI_NONAME;
}

namespace kt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ResolveHost, LooksUpOnAThreadThatHoldsTheSignalsThatEndARun) {
  // A signal sent to the process goes to a thread that does not hold it: a
  // look-up thread must not take one while the run holds them back.
  ASSERT_FALSE(holds_run_ending_signals());
  auto found = resolve_host("door.example", Clock::now() + 5s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text,
            "Could not resolve host: door.example (" + std::string(gai_strerror(EAI_NONAME)) + ")");
  EXPECT_FALSE(found.error().timed_out);
  EXPECT_TRUE(g_held);
  EXPECT_FALSE(holds_run_ending_signals());  // the caller's own mask is as it was
}

TEST(ResolveHost, GivesUpAtTheDeadlineAndLeavesTheLookUpBehind) {
  g_delay_ms = 3000;
  const Clock::time_point start = Clock::now();
  auto found = resolve_host("door.example", start + 200ms);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "the name door.example was not resolved in time");
  EXPECT_TRUE(found.error().timed_out);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1500ms);
}

}  // namespace
}  // namespace kt
